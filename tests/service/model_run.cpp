/*
 * Runs a ModelSequence against a live service in a ServiceWorld and has a ServiceModel predict
 * what each step should do. After every step, check() compares the store on disk and each new
 * status report with the model, and fail() keeps only the first mismatch. reset() starts every run
 * from an empty, unclaimed, idle service, and builds a new world first if the old service ended.
 * Enroll calls that are not awaited are held in m_pending and resolved in call order. settle()
 * drives any standing request to its end, stops the worker and samples descriptors, and m_totals
 * gathers counts across runs.
 */
#include "model_run.h"

#include "model_cast.h"
#include "store_contents.h"
#include "wait_until.h"

#include <QDBusError>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>

namespace {

// The stranger plus 4 users times 3 fingers, 13 identities, so readStoreContents can tell whose
// template each stored one is.
QList<int> castFingers()
{
    QList<int> identities{ModelCast::kStranger};
    for (int user = 0; user < ModelCast::kUsers; ++user)
        for (int finger = 0; finger < ModelCast::kFingers; ++finger)
            identities << ModelCast::identity(user, finger);
    return identities;
}

// Strings are quoted and other values are printed bare, so {"alice", true} reads "alice", true in
// a failure message.
QString argumentsText(const QVariantList &args)
{
    QStringList words;
    for (const QVariant &arg : args)
        words << (arg.type() == QVariant::String ? QLatin1Char('"') + arg.toString() + QLatin1Char('"') : arg.toString());
    return words.join(QStringLiteral(", "));
}

// What the process's descriptors refer to.
QString openFiles(qint64 pid)
{
    // Entries under /proc/<pid>/fd are symlinks, and targets such as sockets are not real paths;
    // QDir::System is what keeps those broken links in the listing. Each entry is written as
    // descriptor>target.
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    QStringList targets;
    for (const QString &fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        targets << fd + QLatin1Char('>') + QFile::symLinkTarget(fds.filePath(fd));
    return targets.join(QStringLiteral(", "));
}

} // namespace

// Setting QFM_MODEL_TRACE turns on printing of each step, press and report.
ModelRun::ModelRun()
    : m_trace(qEnvironmentVariableIsSet("QFM_MODEL_TRACE"))
{
    m_clock.start();
    startWorld();
}

ModelRun::~ModelRun() = default;

QString ModelRun::problem() const
{
    return m_world->problem();
}

QString ModelRun::unavailable() const
{
    return m_world->unavailable();
}

void ModelRun::startWorld()
{
    // One world at a time: the old service, bus and emulator end first.
    m_world.reset();
    m_world = std::make_unique<ServiceWorld>();
    // -1 means no sample yet; a new service process has its own descriptor count, so the bounds
    // start again with each world.
    m_totals.fewestDescriptors = m_totals.mostDescriptors = -1;
}

// Only the first failure is kept, and an empty text leaves m_failure empty, so the model's check
// functions signal a pass by returning an empty string.
void ModelRun::fail(const QString &what)
{
    if (m_failure.isEmpty())
        m_failure = what;
}

bool ModelRun::reset()
{
    m_failure.clear();
    m_pending.clear();
    m_model = std::make_unique<ServiceModel>();
    // A new world is built only when the service ended or the world reports a problem; the printed
    // reason is the service's output or that problem.
    if (!m_world->service().isRunning() || !m_world->problem().isEmpty()) {
        std::printf("model: a new world: the service %s\n",
            m_world->problem().isEmpty() ? qPrintable(QStringLiteral("ended:\n") + m_world->service().output())
                                         : qPrintable(m_world->problem()));
        startWorld();
    }
    if (!m_world->problem().isEmpty()) {
        fail(QStringLiteral("crash: the service's world did not come up again: %1").arg(m_world->problem()));
        return false;
    }
    // The module is calmed first so that no held answer or armed fault delays the StopEnroll and
    // deletions that follow.
    calmModule();
    call(QStringLiteral("StopEnroll"), {});
    if (!m_world->waitUntilWorkerIdle())
        fail(QStringLiteral("hang: the worker did not end after StopEnroll"));
    for (int user = 0; user < ModelCast::kUsers; ++user)
        call(QStringLiteral("DeleteAllFingers"), {ModelCast::user(user)});
    // An empty id with false unclaims, which matches a fresh model's state.
    call(QStringLiteral("Claim"), {QString(), false});
    call(QStringLiteral("ListFingers"), {ModelCast::user(0)});
    m_model->listed(0);
    m_world->barrier();
    // The mark is taken after the barrier, so reports caused by the reset calls are never checked
    // against the new model.
    m_seen = m_world->reports().mark();
    check();
    return m_failure.isEmpty();
}

std::optional<ModelRun::Failure> ModelRun::run(const ModelSequence &steps)
{
    // Step -1 marks a failure before any step ran.
    if (!reset())
        return Failure{-1, m_failure};
    std::optional<Failure> failure;
    for (size_t i = 0; i < steps.size() && !failure; ++i) {
        // Calls right behind an unanswered Enroll are served during its wait; anything
        // else comes after it.
        const bool duringTheWait = steps[i].onlyCalls() && i > 0 && steps[i - 1].kind == ModelStep::EnrollNoWait;
        if (!m_pending.empty() && !duringTheWait)
            awaitPendingEnrolls();
        if (m_trace)
            std::printf("model: step %zu: %s (at %.1f s)\n", i + 1, qPrintable(steps[i].text()),
                double(m_clock.elapsed()) / 1000);
        // After a failure, execute is skipped, and check returns at once, so the loop ends at the
        // failing step.
        if (m_failure.isEmpty())
            execute(steps[i]);

        check();
        ++m_totals.steps;
        if (!m_failure.isEmpty())
            failure = Failure{int(i), m_failure};
    }
    if (!failure && !m_pending.empty()) {
        awaitPendingEnrolls();
        check();
        if (!m_failure.isEmpty())
            failure = Failure{int(steps.size()) - 1, m_failure};
    }
    m_totals.answered += m_model->answered();
    m_totals.matches += m_model->matches();
    m_totals.stored += m_model->stored();
    return failure;
}

void ModelRun::execute(const ModelStep &step)
{
    // A negative index stands for no user or no finger and becomes an empty string in the call.
    const QString id = step.user >= 0 ? ModelCast::user(step.user) : QString();
    const QString finger = step.finger >= 0 ? ModelCast::fingerName(step.finger) : QString();
    ServiceModel &model = *m_model;
    switch (step.kind) {
    case ModelStep::Claim:
        call(QStringLiteral("Claim"), {id, true});
        model.claim(step.user);
        break;
    case ModelStep::Unclaim:
        call(QStringLiteral("Claim"), {QString(), false});
        model.claim(-1);
        break;
    case ModelStep::List: {
        const QStringList names = call(QStringLiteral("ListFingers"), {id}).arguments().value(0).toStringList();
        model.listed(step.user);
        // Reports before the listing are checked first, and the listing is judged only if nothing
        // failed already.
        check();
        if (m_failure.isEmpty())
            fail(model.checkListing(step.user, names));
        break;
    }
    case ModelStep::Enroll:
        handOver(QStringLiteral("Enroll"), {id, finger},
            [&](bool held) { model.enrolHandedOver(step.user, step.finger, held); });
        break;
    case ModelStep::EnrollNoWait:
        // Whether an answer was held is recorded now and combined with the state after the reply
        // in awaitPendingEnrolls.
        m_pending.push_back({m_world->callAsync(QStringLiteral("Enroll"), {id, finger}), step.user, step.finger, held()});
        break;
    case ModelStep::Verify:
        handOver(QStringLiteral("Verify"), {QStringLiteral("any")}, [&](bool held) { model.verifyHandedOver(held); });
        break;
    case ModelStep::StopEnroll:
    case ModelStep::StopVerify:
        handOver(QLatin1String(step.kind == ModelStep::StopEnroll ? "StopEnroll" : "StopVerify"), {},
            [&](bool held) { model.stopHandedOver(held); });
        break;
    case ModelStep::Delete:
        call(QStringLiteral("DeleteFinger"), {id, finger});
        model.deleted(step.user, step.finger);
        break;
    case ModelStep::DeleteAll:
        call(QStringLiteral("DeleteAllFingers"), {id});
        model.deletedAll(step.user);
        break;
    case ModelStep::Rename:
        call(QStringLiteral("RenameFinger"), {id, finger, ModelCast::fingerName(step.other)});
        model.renamed(step.user, step.finger, step.other);
        break;
    case ModelStep::Press:
        press(ModelCast::identity(step.user, step.finger));
        break;
    case ModelStep::Lift:
        m_world->emulator().ok(QStringLiteral("lift"));
        break;
    case ModelStep::Fault:
    case ModelStep::Hold: {
        const QString command = step.text();
        // A refused Fault or Hold command is a harness failure; the results of Lift and Replug are
        // ignored.
        if (!m_world->emulator().ok(command))
            fail(QStringLiteral("harness: the emulator refused %1").arg(command));
        break;
    }
    case ModelStep::Release:
        releaseAnswers();
        break;
    case ModelStep::Replug:
        m_world->emulator().ok(step.text());
        break;
    case ModelStep::Settle:
        settle();
        break;
    }
}

QDBusMessage ModelRun::call(const QString &method, const QVariantList &args)
{
    const QDBusMessage reply = m_world->call(method, args);
    // A NoReply error is classed as a hang and any other error as a failed call; the reply is
    // still returned, and its arguments are then empty.
    if (reply.type() != QDBusMessage::ReplyMessage)
        fail(QStringLiteral("%1: %2(%3) answered %4: %5")
                 .arg(QLatin1String(reply.errorName() == QDBusError::errorString(QDBusError::NoReply) ? "hang" : "call-failed"),
                     method, argumentsText(args), reply.errorName(), reply.errorMessage()));
    return reply;
}

template <typename HandOver>
void ModelRun::handOver(const QString &method, const QVariantList &args, HandOver model)
{
    const bool before = held();
    call(method, args);
    // The model is told the answer was held only if the emulator held one both before and after
    // the call.
    model(before && held());
}

void ModelRun::awaitPendingEnrolls()
{
    // In the order they were called: the later caller's enrolment is the one that stands.
    for (PendingEnroll &pending : m_pending) {
        pending.call.waitForFinished();
        if (pending.call.isError())
            fail(QStringLiteral("call-failed: Enroll(\"%1\", \"%2\") answered %3: %4")
                     .arg(ModelCast::user(pending.user), ModelCast::fingerName(pending.finger),
                         pending.call.error().name(), pending.call.error().message()));
        // The model is told of every enrolment, including one that returned an error.
        m_model->enrolHandedOver(pending.user, pending.finger, pending.heldBefore && held());
    }
    m_pending.clear();
}

bool ModelRun::held() const
{
    return m_world->emulator().stateNumber(QStringLiteral("held")) > 0;
}

void ModelRun::letCapture(int count, const std::function<bool()> &done)
{
    // A request that still owes its report has a worker that captures, even in the
    // moment before its thread shows: only without one (reports taken in first) does an
    // idle worker end the wait.
    const auto idle = [&] {
        check();
        const ServiceModel::Request *standing = m_model->standing();
        // Idle holds when a failure is already known, or when no standing request still owes a
        // report and no worker thread runs.
        return !m_failure.isEmpty() || ((!standing || !m_model->owed(*standing)) && !m_world->workerRunning());
    };
    if (idle())
        return;
    m_world->waitForCaptures(count, [&] {
        if (done && done())
            return true;
        const QMap<QString, QString> state = m_world->emulator().state();
        // The wait also ends as soon as the emulator holds an answer or the module is not plugged,
        // since no capture would come then.
        return state.value(QStringLiteral("held")).toInt() > 0 || state.value(QStringLiteral("plugged")) != QLatin1String("1")
            || idle();
    });
}

void ModelRun::press(int identity)
{
    // Three captures without an image make the next one a new press.
    m_world->emulator().ok(QStringLiteral("lift"));
    letCapture(3);
    m_world->emulator().ok(QStringLiteral("press %1").arg(identity));
    m_model->pressed(identity);
    if (m_trace)
        std::printf("model:   finger %d down, worker %s\n", identity, m_world->workerRunning() ? "running" : "idle");
    letCapture(3);
}

// The store is compared before the reports. m_seen advances one report at a time, so each report
// is checked once and the checking stops at the first failure.
void ModelRun::check()
{
    if (!m_failure.isEmpty())
        return;
    if (!m_world->service().isRunning()) {
        fail(QStringLiteral("crash: the service ended:\n%1").arg(m_world->service().output()));
        return;
    }
    m_world->barrier();
    // Built once and shared by every check.
    static const QList<int> identities = castFingers();
    fail(m_model->checkStore(readStoreContents(m_world->service().storeDirectory(), identities)));
    const QVector<StatusReport> reports = m_world->reports().since(m_seen);
    for (const StatusReport &report : reports) {
        if (!m_failure.isEmpty())
            return;
        ++m_seen;
        if (m_trace)
            std::printf("model:   %s\n", ::testing::PrintToString(report).c_str());
        fail(m_model->checkReport(report));
    }
}

void ModelRun::calmModule()
{
    // Holds and faults go first: a hold taken between a release and the clearing of
    // the armed ones would keep its answer back until the exchange times out.
    m_world->emulator().ok(QStringLiteral("clear"));
    releaseAnswers();
    for (const char *command : {"replug", "lift"})
        m_world->emulator().ok(QString::fromLatin1(command));
}

void ModelRun::releaseAnswers()
{
    // The emulator lets a held answer go from its own loop, a moment after the release.
    m_world->emulator().ok(QStringLiteral("release"));
    // Fails if the held state does not clear within kPatienceMs.
    if (!waitUntil([this] { return !held(); }, kPatienceMs))
        fail(QStringLiteral("harness: the emulator kept an answer held after its release"));
}

void ModelRun::settle()
{
    awaitPendingEnrolls();
    calmModule();
    check();
    if (const ServiceModel::Request *standing = m_model->standing(); standing && m_failure.isEmpty()) {
        // The request is copied because check can change what standing() points to; a changed or
        // missing request number means it ended.
        const ServiceModel::Request request = *standing;
        const auto ended = [&] {
            check();
            const ServiceModel::Request *now = m_model->standing();
            return !m_failure.isEmpty() || !now || now->number != request.number;
        };
        // A person presses what can end the request, as often as the module asks.
        for (const int finger : m_model->candidateFingers(request))
            for (int i = 0; i < (request.enrolment ? ModelCast::kEnrolPresses : 1) && !ended(); ++i) {
                press(finger);
                letCapture(4, ended);
            }
        // A request owing a report gets kPatienceMs / 3 more to end before it counts as lost.
        if (m_model->owed(request) && !waitUntil(ended, kPatienceMs / 3))
            fail(QStringLiteral("lost-request: %1 got no final report, though nothing replaced it%2")
                     .arg(m_model->describe(request),
                         m_world->workerRunning() ? QStringLiteral(" (the worker still runs)")
                                                  : QStringLiteral(" (the worker is idle)")));
    }
    // A worker still running after that is stopped, and the model is told whether an answer was
    // held.
    if (m_failure.isEmpty() && m_world->workerRunning())
        handOver(QStringLiteral("StopEnroll"), {}, [&](bool held) { m_model->stopHandedOver(held); });
    if (m_failure.isEmpty() && !m_world->waitUntilWorkerIdle())
        fail(QStringLiteral("hang: the worker did not end after StopEnroll"));
    check();
    // Closes every request the model still holds as open.
    m_model->closeAll();
    if (m_failure.isEmpty())
        sampleDescriptors();
    ++m_totals.settles;
}

void ModelRun::sampleDescriptors()
{
    // Only with the module closed: an enrolment leaves it open, which under umockdev
    // costs the node's descriptor and the preload's socket.
    if (m_world->emulator().stateNumber(QStringLiteral("open")) != 0)
        return;
    const int count = m_world->openDescriptors();
    // The first sample sets the fewest count. With samples of 12, 12 and then 13, the third fails
    // against the fewest of 12; a later 11 lowers the fewest and passes. The largest count is
    // recorded only for the totals.
    if (m_totals.fewestDescriptors < 0)
        m_totals.fewestDescriptors = count;
    m_totals.fewestDescriptors = std::min(m_totals.fewestDescriptors, count);
    m_totals.mostDescriptors = std::max(m_totals.mostDescriptors, count);
    if (count != m_totals.fewestDescriptors)
        fail(QStringLiteral("descriptors: the idle service holds %1 descriptors with the module closed, %2 at "
                            "its fewest: %3")
                 .arg(count)
                 .arg(m_totals.fewestDescriptors)
                 .arg(openFiles(m_world->servicePid())));
}
