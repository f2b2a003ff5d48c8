/*
 * Sets up and drives the service's test world. The constructor checks the machine, starts a
 * private bus, a status recorder on that bus's connection and then the service, and stops at the
 * first problem it records. Calls and property reads go over the bus connection with kPatienceMs
 * as their timeout. Process facts (descriptors, memory, threads) come from /proc, using the pid
 * the bus reports for the service's name. The enrolment and verification helpers mix emulator
 * commands with the recorder's reports, and take a mark before each request so that only that
 * request's reports are read.
 */
#include "service_world.h"

#include "service_contract.h"
#include "wait_until.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <algorithm>

#include <csignal>

#include <fcntl.h>
#include <unistd.h>

using namespace qfm::service;

namespace {
// The number of presses the emulator is told to want at start ("presses 3"); enrol expects
// progress 99 exactly this many times.
const int kEnrolPresses = 3;
} // namespace

ServiceWorld::ServiceWorld(const ServiceProcess::Options &options)
    : m_options(options)
{
    // Nothing else is created when this check fails, so m_bus, m_recorder and m_service stay null
    // and only unavailable() may be used.
    m_unavailable = ServiceProcess::overlayProblem();
    if (!m_unavailable.isEmpty())
        return;
    m_bus = std::make_unique<PrivateBus>(directory(), options.busConfig);
    m_problem = m_bus->problem();
    if (!m_problem.isEmpty())
        return;
    // Connected before the service starts, so no signal of the first instance can arrive
    // unrecorded.
    m_recorder = std::make_unique<StatusRecorder>(m_bus->connection());
    startService();
}

bool ServiceWorld::startService()
{
    // A restart builds a new object with the same directory and options, so it finds the same
    // upper directory and store.
    m_service = std::make_unique<ServiceProcess>(
        *m_bus, directory() + QStringLiteral("/service"), m_options);
    // The presses command is sent only when the control socket answers; a replay or an
    // uncontrolled launch skips it.
    if (!m_service->waitUntilServing(kPatienceMs))
        m_problem = QStringLiteral("the service did not come up:\n%1").arg(m_service->output());
    else if (m_service->controlled() && !emulator().ok(QStringLiteral("presses %1").arg(kEnrolPresses)))
        m_problem = QStringLiteral("the emulator does not take commands");
    // m_problem is never cleared here, so a problem recorded earlier keeps this false even after a
    // good restart.
    return m_problem.isEmpty();
}

bool ServiceWorld::killAndRestartService()
{
    // servicePid is -1 when the bus knows no owner of the name; nothing is killed then.
    const qint64 pid = servicePid();
    if (pid <= 0 || ::kill(pid_t(pid), SIGKILL) != 0)
        return false;
    // The launcher ends with its program; the bus forgets the name's owner soon after,
    // and the new instance must not be mistaken for the old one.
    m_service.reset();
    // servicePid turns negative once the bus's owner query fails; this waits for that, up to
    // kPatienceMs.
    if (!waitUntil([this] { return servicePid() < 0; }, kPatienceMs))
        return false;
    return startService();
}

QDBusMessage ServiceWorld::methodCall(const QString &method, const QVariantList &args)
{
    // Every call goes to the contract's bus name, object path and interface, with args passed in
    // order.
    QDBusMessage message = QDBusMessage::createMethodCall(kBusName, kObjectPath, kInterfaceName, method);
    message.setArguments(args);
    return message;
}

QDBusMessage ServiceWorld::propertyGet(const QString &name)
{
    QDBusMessage message = QDBusMessage::createMethodCall(
        kBusName, kObjectPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    // Properties.Get takes the interface name first, then the property; the reply's one argument
    // is a variant that property() unwraps.
    message.setArguments({QString::fromLatin1(kInterfaceName), name});
    return message;
}

QDBusMessage ServiceWorld::call(const QString &method, const QVariantList &args)
{
    // Blocks for up to kPatienceMs; an error or timeout comes back as an ErrorMessage, so callers
    // check type().
    return m_bus->connection().call(methodCall(method, args), QDBus::Block, kPatienceMs);
}

QDBusPendingCall ServiceWorld::callAsync(const QString &method, const QVariantList &args)
{
    return m_bus->connection().asyncCall(methodCall(method, args), kPatienceMs);
}

QVariant ServiceWorld::property(const QString &name)
{
    const QDBusMessage reply = m_bus->connection().call(propertyGet(name), QDBus::Block, kPatienceMs);
    // An error reply, or one without arguments, gives an invalid QVariant.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return QVariant();
    return reply.arguments().first().value<QDBusVariant>().variant();
}

QStringList ServiceWorld::fingers(const QString &id)
{
    // On an error reply the first argument is missing, so value(0) is invalid and the list is
    // empty.
    return call(QStringLiteral("ListFingers"), {id}).arguments().value(0).toStringList();
}

void ServiceWorld::barrier()
{
    // The blocking Get is a full round trip. Signals the service sent earlier are queued on the
    // connection before the reply, and processEvents hands them to the recorder.
    property(QStringLiteral("Name"));
    QCoreApplication::processEvents();
}

bool ServiceWorld::inServiceMounts(const QString &script)
{
    QProcess shell;
    shell.setProcessChannelMode(QProcess::ForwardedChannels);
    // nsenter joins only the mount namespace of the service's pid, and sh -ec stops at the first
    // failing command. "sh" becomes $0, and the store directory minus its last character becomes
    // $1.
    shell.start(QStringLiteral("nsenter"),
        {QStringLiteral("--target"), QString::number(servicePid()), QStringLiteral("--mount"), QStringLiteral("--"),
            QStringLiteral("sh"), QStringLiteral("-ec"), script, QStringLiteral("sh"),
            QString::fromLatin1(kStoreDirectory).chopped(1)});
    // Success needs the script to finish within kPatienceMs, exit normally and return code 0.
    // Output is forwarded to the test's own channels.
    return shell.waitForFinished(kPatienceMs) && shell.exitStatus() == QProcess::NormalExit
        && shell.exitCode() == 0;
}

QByteArray ServiceWorld::storePath(const QString &id) const
{
    // The id is joined as bytes, so its Latin-1 form is never re-encoded by the locale's codec.
    return QFile::encodeName(m_service->storeDirectory()) + id.toLatin1();
}

bool ServiceWorld::writeStoreFile(const QString &id, const QByteArray &content)
{
    // O_TRUNC replaces any old content; mode 0600 applies only when the file is created. O_CLOEXEC
    // keeps the descriptor out of processes started later.
    const int fd = ::open(storePath(id).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // A short write counts as failure. close is called first in the expression below, so the
    // descriptor is closed either way.
    const bool written = ::write(fd, content.constData(), size_t(content.size())) == content.size();
    return ::close(fd) == 0 && written;
}

ReadOnlyStore::ReadOnlyStore(ServiceWorld &world)
    : m_world(world)
    , m_applied(world.inServiceMounts(QStringLiteral("mount -o remount,bind,ro /usr/share")))
{ }

ReadOnlyStore::~ReadOnlyStore()
{
    if (m_applied)
        m_world.inServiceMounts(QStringLiteral("mount -o remount,bind,rw /usr/share"));
}

qint64 ServiceWorld::servicePid() const
{
    // Asks the bus daemon which process owns the name; with no owner the reply is invalid and the
    // result is -1.
    const QDBusReply<uint> pid = m_bus->connection().interface()->servicePid(kBusName);
    return pid.isValid() ? qint64(pid.value()) : -1;
}

int ServiceWorld::openDescriptors() const
{
    // Each entry of /proc/<pid>/fd is one open descriptor. With no owner the path is /proc/-1/fd,
    // which lists nothing, giving 0.
    return QDir(QStringLiteral("/proc/%1/fd").arg(servicePid()))
        .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
        .size();
}

long ServiceWorld::residentKiB() const
{
    QFile status(QStringLiteral("/proc/%1/status").arg(servicePid()));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // A line reads like "VmRSS:   12345 kB". After the 6-character label is cut and the rest
    // trimmed, the first space-separated field is 12345.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

bool ServiceWorld::workerRunning() const
{
    const QString tasks = QStringLiteral("/proc/%1/task").arg(servicePid());
    // Each thread of the process has a directory under task, and its name is in comm; one named
    // MyThread means the worker exists.
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + QLatin1Char('/') + task + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "MyThread")
            return true;
    }
    return false;
}

bool ServiceWorld::waitUntilWorkerIdle()
{
    return waitUntil([this] { return !workerRunning(); }, kPatienceMs);
}

bool ServiceWorld::waitForCaptures(int count, const std::function<bool()> &done)
{
    // One more than asked: an attempt already under way when counting starts may
    // still see what lay on the sensor before.
    const int target = emulator().stateNumber(QStringLiteral("commands")) + count + 1;
    return waitUntil(
        [&] {
            // done is checked first, so an outcome ends the wait early and it still returns true.
            return (done && done())
                || emulator().stateNumber(QStringLiteral("commands")) >= target;
        },
        kPatienceMs);
}

bool ServiceWorld::hasOutcome(int from, const QString &signal) const
{
    // Progress (enrolment) and prompts (verification) are the only reports that do not end a request.
    const int ongoing = signal == QLatin1String("EnrollStatus") ? 2 : 3;
    return from >= 0
        && m_recorder->find(from,
               [&](const StatusReport &r) { return r.signal == signal && r.code != ongoing; })
        >= 0;
}

bool ServiceWorld::pressForEnrolment(int identity, int outcomeFrom)
{
    const auto ended = [&] { return hasOutcome(outcomeFrom, QStringLiteral("EnrollStatus")); };
    // Three failed captures in a row on the empty sensor make the next image a new
    // press. Waiting for their reports also lets any report of an earlier capture of
    // the finger arrive first, so the progress 99 below belongs to this press.
    const int lifted = m_recorder->mark();
    if (!emulator().ok(QStringLiteral("lift")))
        return false;
    // A message {"progress":30} gives 30: mid(12) skips the 12-character prefix and chopped(1)
    // drops the closing brace. Anything below 50 counts as an empty capture.
    const auto emptyCapture = [](const StatusReport &r) {
        return r.signal == QLatin1String("EnrollStatus") && r.code == 2
            && r.msg.startsWith(QLatin1String("{\"progress\":"))
            && r.msg.mid(12).chopped(1).toInt() < 50;
    };
    int from = lifted;
    // Each round searches past the previous match, so the three must be distinct reports; an
    // outcome at any point gives false.
    for (int empty = 0; empty < 3; ++empty) {
        if (!waitUntil([&] { return ended() || m_recorder->find(from, emptyCapture) >= 0; },
                kPatienceMs)
            || ended())
            return false;
        from = m_recorder->find(from, emptyCapture) + 1;
    }
    // Marked after the empty captures, so a progress 99 reported before this press cannot count
    // for it.
    const int pressed = m_recorder->mark();
    const auto taken = [&] {
        return m_recorder->find(pressed, [](const StatusReport &r) {
            return r.is(QStringLiteral("EnrollStatus"), 2, QStringLiteral("{\"progress\":99}"));
        }) >= 0;
    };
    // The finger is lifted again only when the press was taken; on failure it may still lie on the
    // sensor.
    return emulator().ok(QStringLiteral("press %1").arg(identity))
        && waitUntil([&] { return taken() || ended(); }, kPatienceMs) && taken()
        && emulator().ok(QStringLiteral("lift"));
}

::testing::AssertionResult ServiceWorld::enrol(
    const QString &id, const QString &finger, int identity)
{
    const QVector<StatusReport> reports = enrolPresses(id, finger, identity, kEnrolPresses);
    // Counts progress 99 in any report of the request, whatever its signal or code.
    const int taken = int(std::count_if(reports.begin(), reports.end(), [](const StatusReport &r) {
        return r.msg == QLatin1String("{\"progress\":99}");
    }));
    // Two taken presses, for example, give "press 3 was not taken".
    if (taken < kEnrolPresses)
        return ::testing::AssertionFailure() << "press " << taken + 1 << " was not taken";
    // The request must end with EnrollStatus code 0 and an empty message.
    if (reports.isEmpty() || !reports.last().is(QStringLiteral("EnrollStatus"), 0, QString()))
        return ::testing::AssertionFailure() << "no EnrollStatus code 0 for " << id.toStdString();
    return ::testing::AssertionSuccess();
}

QVector<StatusReport> ServiceWorld::enrolPresses(
    const QString &id, const QString &finger, int identity, int presses)
{
    // Marked before the call, so reports the service sends at once are included.
    const int from = m_recorder->mark();
    const auto ended = [&] { return hasOutcome(from, QStringLiteral("EnrollStatus")); };
    const QDBusMessage reply = call(QStringLiteral("Enroll"), {id, finger});
    // Pressing stops when the call failed, when an outcome arrived, or after `presses` rounds; a
    // press that was not taken still uses up its round.
    for (int press = 1; press <= presses && reply.type() == QDBusMessage::ReplyMessage && !ended();
         ++press) {
        if (!pressForEnrolment(identity, from))
            continue;
        // The press was the last one the module wanted when the outcome follows before
        // the worker captures again.
        waitForCaptures(3, ended);
    }
    // The worker must be idle and the barrier passed before since(), or late reports of this
    // request would be missing.
    if (!ended())
        call(QStringLiteral("StopEnroll"));
    waitUntilWorkerIdle();
    barrier();
    return m_recorder->since(from);
}

QVector<StatusReport> ServiceWorld::verifyPress(int identity, int presses)
{
    const int from = m_recorder->mark();
    const auto ended = [&] { return hasOutcome(from, QStringLiteral("VerifyStatus")); };
    // Lifted before Verify so the verification starts on an empty sensor.
    emulator().ok(QStringLiteral("lift"));
    call(QStringLiteral("Verify"), {QStringLiteral("any")});
    for (int press = 1; press <= presses && !ended(); ++press) {
        emulator().ok(QStringLiteral("lift"));
        // Three captures on the empty sensor before each press, so its image is a new one.
        waitForCaptures(3, ended);
        if (ended())
            break;
        emulator().ok(QStringLiteral("press %1").arg(identity));
        // The last press waits for the outcome; an earlier one only until the worker
        // has gone on capturing without deciding.
        if (press == presses)
            waitUntil(ended, kPatienceMs);
        else
            waitForCaptures(6, ended);
    }
    // Stopped only when no outcome arrived, then lifted, so the next test finds an empty sensor.
    if (!ended())
        call(QStringLiteral("StopVerify"));
    emulator().ok(QStringLiteral("lift"));
    waitUntilWorkerIdle();
    barrier();
    return m_recorder->since(from);
}
