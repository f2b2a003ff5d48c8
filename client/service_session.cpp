/*
 * Carries out one parsed command against the fingerprint service over D-Bus. run dispatches to one
 * method per action, and each method waits for its calls through answered, which spins a local
 * event loop and maps D-Bus errors to exit codes. Enroll and verify then wait in awaitTaskEnd for
 * a final status report, a timeout, the service leaving the bus, or an interruption; endTask keeps
 * only the first of these. When a started task or an accepted claim is left behind, tidy-up calls
 * stop it, and once interrupted they wait at most a second past the interruption.
 */
#include "service_session.h"

#include "interrupt_watch.h"
#include "progress_display.h"
#include "service_contract.h"

#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>

using namespace qfm::service;

namespace {

// Shared by both final-report tables for the service's no-device codes.
const char kNoDevice[] = "no fingerprint device: the service could not open the module";

// How long, after an interruption, the client still waits for the answers that tidy up
// after it: a stalled service must not keep it.
constexpr qint64 kTidyUpAfterInterruptionMs = 1000;

Outcome interruption()
{
    return {ExitCode::Interrupted, QStringLiteral("interrupted")};
}

// Maps a failed call to an exit code: for example ServiceUnknown gives 3, AccessDenied gives 4,
// and InvalidArgs, which the service uses for refused ids and names, gives 2.
Outcome failureOf(const QDBusError &error)
{
    switch (error.type()) {
    case QDBusError::ServiceUnknown:
    case QDBusError::NoServer:
    case QDBusError::Disconnected:
        return {ExitCode::ServiceNotRunning,
                QStringLiteral("the fingerprint service is not running (%1)").arg(error.message())};
    case QDBusError::AccessDenied:
        return {ExitCode::AccessDenied,
                QStringLiteral("access denied: the fingerprint service serves root only (%1)")
                    .arg(error.message())};
    case QDBusError::InvalidArgs:
        return {ExitCode::BadArguments,
                QStringLiteral("the fingerprint service refused the request: %1").arg(error.message())};
    // Any kind of missing reply counts as a plain failure, exit code 8.
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    case QDBusError::TimedOut:
        return {ExitCode::Failed, QStringLiteral("the fingerprint service did not answer")};
    default:
        // Activation failures have no type of their own in Qt.
        if (error.name().startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn.")))
            return {ExitCode::ServiceNotRunning,
                    QStringLiteral("the fingerprint service could not be started (%1)").arg(error.message())};
        return {ExitCode::Failed,
                QStringLiteral("the fingerprint service failed: %1 (%2)").arg(error.message(), error.name())};
    }
}

// The store compares finger names without regard to the case of ASCII letters.
bool sameFingerName(const QString &a, const QString &b)
{
    // Only A to Z are folded, so "Thumb" equals "thumb" but accented letters must match exactly.
    const auto asciiLower = [](QChar c) {
        return c >= QLatin1Char('A') && c <= QLatin1Char('Z') ? QChar(c.unicode() + ('a' - 'A')) : c;
    };
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(),
                      [&](QChar x, QChar y) { return asciiLower(x) == asciiLower(y); });
}

// Gives -1 when msg is not a JSON object, lacks the key or holds no number there; -1 matches none
// of the display's progress or subcode values.
int jsonNumber(const QString &msg, const char *key)
{
    return QJsonDocument::fromJson(msg.toUtf8()).object().value(QLatin1String(key)).toInt(-1);
}

// The text with %user and %finger filled in, in one pass, so that a value that itself
// holds such a word is not filled in again.
QString filledIn(const char *text, const QString &user, const QString &finger)
{
    // With a finger enrolled as "%user" for alice, the text reads Enrolled finger "%user" for
    // alice., because the inserted value is never scanned again.
    const QString format = QString::fromUtf8(text);
    const QLatin1String userWord("%user");
    const QLatin1String fingerWord("%finger");
    QString result;
    for (int i = 0; i < format.size();) {
        if (format.midRef(i).startsWith(userWord)) {
            result += user;
            i += userWord.size();
        } else if (format.midRef(i).startsWith(fingerWord)) {
            result += finger;
            i += fingerWord.size();
        } else {
            result += format[i++];
        }
    }
    return result;
}

// A task this client stops waiting for while the service still runs it.
bool abandoned(const Outcome &outcome)
{
    // Timeout and interruption leave the service's task running, so enroll and verify send a stop
    // afterwards.
    return outcome.code == ExitCode::TimedOut || outcome.code == ExitCode::Interrupted;
}

// The service answered the call with success, whether or not the client still waited.
bool accepted(const QDBusPendingCall &call)
{
    // An unfinished call counts as not accepted, so no stop or release is sent for a task not
    // known to have started.
    return call.isFinished() && !call.isError();
}


} // namespace

// The enroll reports that end the command, with their exit code and text; any other code, such as
// progress, lets the wait go on.
const ServiceSession::FinalReport ServiceSession::kEnrollEnds[] = {
    {EnrollStored, ExitCode::Ok, "Enrolled finger \"%finger\" for %user."},
    {EnrollNotDone, ExitCode::Failed,
     "the service could not enrol the finger: its device library is missing, or the finger could not be stored"},
    {EnrollNoDevice, ExitCode::NoDevice, kNoDevice},
};

const ServiceSession::FinalReport ServiceSession::kVerifyEnds[] = {
    {VerifyMatch, ExitCode::Ok, "The finger matched one of %user's fingers."},
    {VerifyNoMatch, ExitCode::NoMatch, "The finger did not match any of %user's fingers."},
    {VerifyNoDevice, ExitCode::NoDevice, kNoDevice},
};

// The unregistration watcher ends a waited task with ServiceNotRunning when the service's bus name
// goes away.
ServiceSession::ServiceSession(const QDBusConnection &bus, ProgressDisplay &display,
                               InterruptWatch &interrupts)
    : m_bus(bus),
      m_device(QString::fromLatin1(kBusName), QString::fromLatin1(kObjectPath), m_bus),
      m_departure(QString::fromLatin1(kBusName), m_bus, QDBusServiceWatcher::WatchForUnregistration),
      m_display(display),
      m_interrupts(interrupts)
{
    connect(&interrupts, &InterruptWatch::interrupted, this, &ServiceSession::onInterrupted);
    connect(&m_departure, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
        endTask({ExitCode::ServiceNotRunning, QStringLiteral("the fingerprint service stopped")});
    });
}

Outcome ServiceSession::run(const Command &command)
{
    // Checked before any call is sent, so an unreachable bus is reported with the connection's own
    // error.
    if (!m_bus.isConnected())
        return {ExitCode::ServiceNotRunning,
                QStringLiteral("cannot reach the system bus: %1").arg(m_bus.lastError().message())};
    // Incoming reports are filtered by m_user, and the final texts are filled in with m_user and
    // m_finger.
    m_user = command.user;
    m_finger = command.finger;
    const Outcome outcome = carryOut(command);
    // However far the command got, an interruption is how it ended.
    return m_interrupted ? interruption() : outcome;
}

Outcome ServiceSession::carryOut(const Command &command)
{
    switch (command.action) {
    case Command::List:
        return list(command.user);
    case Command::Enroll:
        return enroll(command.user, command.finger, command.timeoutSeconds);
    case Command::Verify:
        return verify(command.user, command.timeoutSeconds);
    case Command::Delete:
        return remove(command.user, command.finger);
    case Command::DeleteAll:
        return removeAll(command.user);
    case Command::Rename:
        return rename(command.user, command.finger, command.newName);
    case Command::Help:
        break;
    }
    return {ExitCode::BadArguments, QStringLiteral("no command given")};
}

Outcome ServiceSession::list(const QString &user)
{
    QStringList names;
    Outcome failure;
    if (!fingers(user, names, failure))
        return failure;
    if (names.isEmpty())
        return {ExitCode::Ok, QString()};
    return {ExitCode::Ok, names.join(QLatin1Char('\n'))};
}

Outcome ServiceSession::enroll(const QString &user, const QString &finger, int timeoutSeconds)
{
    // Clears any end recorded earlier, so only this task's end counts; the report connection is
    // made before the Enroll call so reports arriving with its answer are not missed.
    m_taskEnd.reset();
    const QMetaObject::Connection reports =
        connect(&m_device, &FingerDeviceProxy::EnrollStatus, this, &ServiceSession::onEnrollStatus);
    const QDBusPendingCall start = m_device.Enroll(user, finger);
    Outcome outcome;
    // If the start call failed, its failure is the outcome and no wait for reports happens.
    if (answered(start, outcome))
        outcome = awaitTaskEnd(timeoutSeconds);
    // The task may have started just as an interruption ended the wait for its answer.
    if (abandoned(outcome) && accepted(start))
        tidyUp(m_device.StopEnroll());
    // Disconnected so later enroll reports no longer reach the display.
    disconnect(reports);
    return outcome;
}

Outcome ServiceSession::verify(const QString &user, int timeoutSeconds)
{
    QStringList names;
    Outcome failure;
    if (!fingers(user, names, failure))
        return failure;
    // Refused on the client with exit code 7 before the device is claimed.
    if (names.isEmpty())
        return {ExitCode::FingerConflict, QStringLiteral("%1 has no enrolled fingers").arg(user)};

    // Verification reports carry the claimed user; the listing above loaded that
    // user's fingers for the match.
    const QDBusPendingCall claim = m_device.Claim(user, true);
    Outcome outcome;
    if (answered(claim, outcome)) {
        m_taskEnd.reset();
        const QMetaObject::Connection reports =
            connect(&m_device, &FingerDeviceProxy::VerifyStatus, this, &ServiceSession::onVerifyStatus);
        const QDBusPendingCall start = m_device.Verify(QString());
        if (answered(start, outcome)) {
            m_display.verificationStarted();
            outcome = awaitTaskEnd(timeoutSeconds);
        }
        // The task may have started just as an interruption ended the wait for its answer.
        if (abandoned(outcome) && accepted(start))
            tidyUp(m_device.StopVerify());
        disconnect(reports);
    }
    // Released whenever the service accepted the claim, whether verification matched, failed,
    // timed out or was interrupted.
    if (accepted(claim))
        tidyUp(m_device.Claim(user, false));
    return outcome;
}

Outcome ServiceSession::remove(const QString &user, const QString &finger)
{
    QStringList names;
    int stored = -1;
    Outcome failure;
    // Deletion names the finger in its stored spelling, so "THUMB" deletes a finger stored as
    // "thumb".
    if (!findFinger(user, finger, names, stored, failure)
        || !answered(m_device.DeleteFinger(user, names[stored]), failure))
        return failure;
    return {ExitCode::Ok, QStringLiteral("Deleted finger \"%1\" of %2.").arg(names[stored], user)};
}

Outcome ServiceSession::removeAll(const QString &user)
{
    Outcome failure;
    if (!answered(m_device.DeleteAllFingers(user), failure))
        return failure;
    return {ExitCode::Ok, QStringLiteral("Deleted all fingers of %1.").arg(user)};
}

Outcome ServiceSession::rename(const QString &user, const QString &finger, const QString &newName)
{
    QStringList names;
    int stored = -1;
    Outcome failure;
    if (!findFinger(user, finger, names, stored, failure))
        return failure;
    // Renaming onto another finger's name would overwrite that finger.
    for (int i = 0; i < names.size(); ++i) {
        // Skipping the finger itself allows a change of case alone, e.g. "thumb" to "Thumb".
        if (i != stored && sameFingerName(names[i], newName))
            return {ExitCode::FingerConflict,
                    QStringLiteral("%1 already has a finger named \"%2\"").arg(user, names[i])};
    }
    if (!answered(m_device.RenameFinger(user, names[stored], newName), failure))
        return failure;
    return {ExitCode::Ok,
            QStringLiteral("Renamed finger \"%1\" of %2 to \"%3\".").arg(names[stored], user, newName)};
}

bool ServiceSession::fingers(const QString &user, QStringList &names, Outcome &failure)
{
    QDBusPendingReply<QStringList> reply = m_device.ListFingers(user);
    if (!answered(reply, failure))
        return false;
    names = reply.value();
    return true;
}

bool ServiceSession::findFinger(const QString &user, const QString &finger, QStringList &names,
                                int &index, Outcome &failure)
{
    if (!fingers(user, names, failure))
        return false;
    // The first case-insensitive match in the listing is the finger acted on.
    const auto stored = std::find_if(names.cbegin(), names.cend(),
                                     [&](const QString &name) { return sameFingerName(name, finger); });
    if (stored == names.cend()) {
        failure = {ExitCode::FingerConflict, QStringLiteral("%1 has no finger named \"%2\"").arg(user, finger)};
        return false;
    }
    index = int(stored - names.cbegin());
    return true;
}

// Waits with no grace limit unless interrupted; the interruption is checked before the call's
// error, so an interrupted wait reports Interrupted even if the call also failed.
bool ServiceSession::answered(QDBusPendingCall call, Outcome &failure)
{
    waitFor(call, 0);
    if (m_interrupted) {
        failure = interruption();
        return false;
    }
    if (!call.isError())
        return true;
    failure = failureOf(call.error());
    return false;
}

void ServiceSession::tidyUp(QDBusPendingCall call)
{
    // The grace limit counts only from an interruption; without one, the wait lasts until the call
    // is answered or fails.
    waitFor(call, kTidyUpAfterInterruptionMs);
}

// Spins a local loop until the call finishes or, once interrupted, until graceMs after the first
// interruption. With 1000 ms grace and an interruption 300 ms ago, the timer runs 700 ms; past the
// grace it is started at 0 and the loop quits at once.
void ServiceSession::waitFor(const QDBusPendingCall &call, qint64 graceMs)
{
    if (call.isFinished())
        return;
    QDBusPendingCallWatcher watcher(call);
    QEventLoop loop;
    QTimer grace;
    grace.setSingleShot(true);
    connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
    connect(&grace, &QTimer::timeout, &loop, &QEventLoop::quit);
    const auto startGrace = [&] {
        grace.start(int(std::max<qint64>(0, graceMs - m_sinceInterruption.elapsed())));
    };
    // An interruption that arrives during the wait starts the grace timer then.
    connect(&m_interrupts, &InterruptWatch::interrupted, &grace, startGrace);
    if (m_interrupted)
        startGrace();
    loop.exec();
}

Outcome ServiceSession::awaitTaskEnd(int timeoutSeconds)
{
    // An interruption that came before the wait ends the task at once.
    if (m_interrupted)
        endTask(interruption());
    // The report that ends the task may have come with the answer that started it.
    if (m_taskEnd)
        return *m_taskEnd;

    QEventLoop loop;
    m_taskLoop = &loop;
    QTimer timer;
    timer.setSingleShot(true);
    // For a 30 s timeout the timer runs 30000 ms; the parser's one-day ceiling keeps this within
    // an int.
    connect(&timer, &QTimer::timeout, this, [&] {
        endTask({ExitCode::TimedOut,
                 QStringLiteral("timed out after %1 s waiting for the finger").arg(timeoutSeconds)});
    });
    timer.start(timeoutSeconds * 1000);
    loop.exec();
    m_taskLoop = nullptr;
    // The loop is quit only from endTask, which sets m_taskEnd before quitting.
    return *m_taskEnd;
}

void ServiceSession::endTask(const Outcome &outcome)
{
    // The first end wins: a stored report arriving after a timeout is ignored.
    if (m_taskEnd)
        return;
    m_taskEnd = outcome;
    if (m_taskLoop)
        m_taskLoop->quit();
}

void ServiceSession::onEnrollStatus(const QString &id, int code, const QString &msg)
{
    // Reports for any other user are ignored.
    if (id != m_user)
        return;
    if (code == EnrollProgress)
        m_display.enrolmentProgress(jsonNumber(msg, "progress"));
    else if (code == EnrollStored)
        m_display.enrolmentComplete();
    // Every report is checked against the table; codes not listed there do not end the task.
    endOnFinalReport(kEnrollEnds, code);
}

void ServiceSession::onVerifyStatus(const QString &id, int code, const QString &msg)
{
    if (id != m_user)
        return;
    if (code == VerifyRetry)
        m_display.verificationRetry(jsonNumber(msg, "subcode"));
    endOnFinalReport(kVerifyEnds, code);
}

// Ends the task for each table entry whose code matches the report's code.
template <std::size_t N>
void ServiceSession::endOnFinalReport(const FinalReport (&ends)[N], int code)
{
    for (const FinalReport &end : ends) {
        if (end.code == code)
            endTask({end.exitCode, filledIn(end.text, m_user, m_finger)});
    }
}

void ServiceSession::onInterrupted()
{
    // Grace is measured from the first interruption only, so a second one does not extend the
    // wait.
    if (!m_interrupted)
        m_sinceInterruption.start();
    m_interrupted = true;
    endTask(interruption());
}
