#include "service_world.h"

#include "service_contract.h"
#include "wait_until.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDir>
#include <QFile>

using namespace qfm::service;

namespace {
const int kEnrolPresses = 3;
} // namespace

ServiceWorld::ServiceWorld(const ServiceProcess::Options &options)
{
    m_unavailable = ServiceProcess::overlayProblem();
    if (!m_unavailable.isEmpty())
        return;
    m_bus = std::make_unique<PrivateBus>(m_dir.path());
    m_problem = m_bus->problem();
    if (!m_problem.isEmpty())
        return;
    m_recorder = std::make_unique<StatusRecorder>(m_bus->connection());
    m_service = std::make_unique<ServiceProcess>(
        *m_bus, m_dir.path() + QStringLiteral("/service"), options);
    if (!m_service->waitUntilServing(kPatienceMs))
        m_problem = QStringLiteral("the service did not come up:\n%1").arg(m_service->output());
    else if (options.emulated && !emulator().ok(QStringLiteral("presses %1").arg(kEnrolPresses)))
        m_problem = QStringLiteral("the emulator does not take commands");
}

QDBusMessage ServiceWorld::call(const QString &method, const QVariantList &args)
{
    QDBusMessage message = QDBusMessage::createMethodCall(kBusName, kObjectPath, kInterfaceName, method);
    message.setArguments(args);
    return m_bus->connection().call(message, QDBus::Block, kPatienceMs);
}

QDBusPendingCall ServiceWorld::callAsync(const QString &method, const QVariantList &args)
{
    QDBusMessage message = QDBusMessage::createMethodCall(kBusName, kObjectPath, kInterfaceName, method);
    message.setArguments(args);
    return m_bus->connection().asyncCall(message, kPatienceMs);
}

QVariant ServiceWorld::property(const QString &name)
{
    QDBusMessage message = QDBusMessage::createMethodCall(
        kBusName, kObjectPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    message.setArguments({QString::fromLatin1(kInterfaceName), name});
    const QDBusMessage reply = m_bus->connection().call(message, QDBus::Block, kPatienceMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return QVariant();
    return reply.arguments().first().value<QDBusVariant>().variant();
}

QStringList ServiceWorld::fingers(const QString &id)
{
    return call(QStringLiteral("ListFingers"), {id}).arguments().value(0).toStringList();
}

void ServiceWorld::barrier()
{
    property(QStringLiteral("Name"));
    QCoreApplication::processEvents();
}

qint64 ServiceWorld::servicePid() const
{
    const QDBusReply<uint> pid = m_bus->connection().interface()->servicePid(kBusName);
    return pid.isValid() ? qint64(pid.value()) : -1;
}

int ServiceWorld::openDescriptors() const
{
    return QDir(QStringLiteral("/proc/%1/fd").arg(servicePid()))
        .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
        .size();
}

bool ServiceWorld::workerRunning() const
{
    const QString tasks = QStringLiteral("/proc/%1/task").arg(servicePid());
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

bool ServiceWorld::waitForCaptures(int count)
{
    // One more than asked: an attempt already under way when counting starts may
    // still see what lay on the sensor before.
    const int target = emulator().stateNumber(QStringLiteral("commands")) + count + 1;
    return waitUntil(
        [&] { return emulator().stateNumber(QStringLiteral("commands")) >= target; }, kPatienceMs);
}

bool ServiceWorld::pressForEnrolment(int identity)
{
    // Three failed captures in a row on the empty sensor make the next image a new
    // press. Waiting for their reports also lets any report of an earlier capture of
    // the finger arrive first, so the progress 99 below belongs to this press.
    const int lifted = m_recorder->mark();
    if (!emulator().ok(QStringLiteral("lift")))
        return false;
    const auto emptyCapture = [](const StatusReport &r) {
        return r.signal == QLatin1String("EnrollStatus") && r.code == 2
            && r.msg.startsWith(QLatin1String("{\"progress\":"))
            && r.msg.mid(12).chopped(1).toInt() < 50;
    };
    int from = lifted;
    for (int empty = 0; empty < 3; ++empty) {
        const int found = m_recorder->waitFor(from, emptyCapture, kPatienceMs);
        if (found < 0)
            return false;
        from = found + 1;
    }
    const int pressed = m_recorder->mark();
    return emulator().ok(QStringLiteral("press %1").arg(identity))
        && m_recorder->waitFor(pressed, QStringLiteral("EnrollStatus"), 2,
               QStringLiteral("{\"progress\":99}"), kPatienceMs)
        >= 0
        && emulator().ok(QStringLiteral("lift"));
}

::testing::AssertionResult ServiceWorld::enrol(
    const QString &id, const QString &finger, int identity)
{
    const int from = m_recorder->mark();
    const QDBusMessage reply = call(QStringLiteral("Enroll"), {id, finger});
    if (reply.type() != QDBusMessage::ReplyMessage)
        return ::testing::AssertionFailure()
            << "Enroll failed: " << reply.errorMessage().toStdString();
    for (int press = 1; press <= kEnrolPresses; ++press)
        if (!pressForEnrolment(identity))
            return ::testing::AssertionFailure() << "press " << press << " was not taken";
    if (m_recorder->waitFor(from, QStringLiteral("EnrollStatus"), 0, QString(), kPatienceMs) < 0)
        return ::testing::AssertionFailure() << "no EnrollStatus code 0 for " << id.toStdString();
    if (!waitUntilWorkerIdle())
        return ::testing::AssertionFailure() << "the worker did not end";
    return ::testing::AssertionSuccess();
}

QVector<StatusReport> ServiceWorld::verifyPress(int identity)
{
    const int from = m_recorder->mark();
    emulator().ok(QStringLiteral("lift"));
    call(QStringLiteral("Verify"), {QStringLiteral("any")});
    waitForCaptures(3);
    emulator().ok(QStringLiteral("press %1").arg(identity));
    m_recorder->waitFor(
        from,
        [](const StatusReport &r) {
            return r.signal == QLatin1String("VerifyStatus") && r.code != 3;
        },
        kPatienceMs);
    emulator().ok(QStringLiteral("lift"));
    waitUntilWorkerIdle();
    barrier();
    return m_recorder->since(from);
}
