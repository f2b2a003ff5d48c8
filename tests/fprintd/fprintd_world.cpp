/*
 * Builds a test world around the driver service: the ServiceWorld's private bus with its bus
 * configuration, a PolkitStandIn serving on that bus, and qfm01-fprintd started under setpriv as a
 * fixed uid with that bus as its system bus. The constructor stops at the first step that fails,
 * leaving unavailable() or problem() non-empty, so m_polkit exists only once the service came up.
 * Every client goes through run(), which wraps a program in setpriv with a chosen uid and the bus
 * address; runToEnd() and pamAuthenticate() build on it. Connections from client() and
 * connection() reach the same private bus.
 */
#include "fprintd_world.h"

#include "fprint_names.h"
#include "wait_until.h"

#include <QDir>
#include <QDBusConnectionInterface>
#include <QFile>

namespace {

// The uid the front end runs as, which the bus configuration gives its system user's rights.
constexpr uint kFrontEndUid = QFM_FPRINTD_TEST_UID;

// Only the bus configuration differs from default Options.
ServiceProcess::Options withFrontEndPolicies()
{
    ServiceProcess::Options options;
    options.busConfig = QStringLiteral(QFM_FPRINTD_TEST_BUS_CONFIG);
    return options;
}

// Builds setpriv's arguments: the real and effective uid and gid are all set to the same number,
// and supplementary groups are dropped. For uid 1000, program "x" and {"-v"} the result is
// --reuid=1000 --regid=1000 --clear-groups x -v.
QStringList asUid(uint uid, const QString &program, const QStringList &arguments)
{
    return QStringList{QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(uid),
                       QStringLiteral("--clear-groups"), program}
        + arguments;
}

} // namespace

FprintdWorld::FprintdWorld()
    : m_service(withFrontEndPolicies())
{
    // An unavailable service leaves m_problem empty and starts nothing else.
    if (!m_service.unavailable().isEmpty())
        return;
    m_problem = m_service.problem();
    if (!m_problem.isEmpty())
        return;
    // Clients of other uids reach the bus's socket in the world's directory.
    QFile::setPermissions(m_service.directory(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                     | QFile::ReadGroup | QFile::ExeGroup
                                                     | QFile::ReadOther | QFile::ExeOther);
    m_polkit = std::make_unique<PolkitStandIn>(m_service.bus().address());
    m_problem = m_polkit->problem();
    if (!m_problem.isEmpty())
        return;

    // The front end inherits the test's environment with DBUS_SYSTEM_BUS_ADDRESS pointed at the
    // private bus, so its system bus connection lands there.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_service.bus().address());
    m_frontEnd.setProcessEnvironment(environment);
    // Merged channels let frontEndOutput() show stderr and stdout together in the failure message.
    m_frontEnd.setProcessChannelMode(QProcess::MergedChannels);
    m_frontEnd.start(QStringLiteral("setpriv"), asUid(kFrontEndUid, QStringLiteral(QFM_FPRINTD_BINARY), {}));
    const QString name = QString::fromLatin1(fprint::kBusName);
    // Waits until the front end owns its bus name or exits; an exit during the wait counts as
    // failure, as does running past kPatienceMs.
    if (!waitUntil([&] { return !frontEndRunning() || client().interface()->isServiceRegistered(name); },
                   kPatienceMs)
        || !frontEndRunning())
        m_problem = QStringLiteral("qfm01-fprintd did not come up:\n%1").arg(frontEndOutput());
}

FprintdWorld::~FprintdWorld()
{
    // Terminate first and kill only if that is ignored for ten seconds; the second wait reaps the
    // killed process.
    if (frontEndRunning()) {
        m_frontEnd.terminate();
        if (!m_frontEnd.waitForFinished(10000))
            m_frontEnd.kill();
        m_frontEnd.waitForFinished(10000);
    }
}

QString FprintdWorld::frontEndOutput()
{
    // readAll drains only what arrived since the last call, so text is kept in m_frontEndOutput
    // across repeated calls.
    m_frontEndOutput += m_frontEnd.readAll();
    return QString::fromUtf8(m_frontEndOutput);
}

std::unique_ptr<ProgramRun> FprintdWorld::run(uint uid, const QString &program, const QStringList &arguments,
                                              const QProcessEnvironment &environment)
{
    // insert replaces any DBUS_SYSTEM_BUS_ADDRESS the caller gave, so every run reaches the
    // private bus.
    QProcessEnvironment all = environment;
    all.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_service.bus().address());
    return std::make_unique<ProgramRun>(QStringLiteral("setpriv"), asUid(uid, program, arguments), all);
}

int FprintdWorld::runToEnd(uint uid, const QString &program, const QStringList &arguments, QString &output,
                           const QProcessEnvironment &environment)
{
    const auto client = run(uid, program, arguments, environment);
    // The status comes from finish, bounded by kPatienceMs; output is read after it returns.
    const int status = client->finish(kPatienceMs);
    output = client->output();
    return status;
}

std::unique_ptr<ProgramRun> FprintdWorld::pamAuthenticate(const QString &user)
{
    // pam_wrapper reads the service's stack from a directory of the test's own.
    const QString services = m_service.directory() + QStringLiteral("/pam.d");
    // mkpath succeeds when the directory already exists, so repeated calls reuse it and the stack
    // file is rewritten each time.
    QDir().mkpath(services);
    QFile stack(services + QStringLiteral("/fprintd-test"));
    if (stack.open(QIODevice::WriteOnly | QIODevice::Truncate))
        stack.write("auth required " QFM_PAM_FPRINTD " debug max-tries=1 timeout=10\n");
    stack.close();
    QProcessEnvironment environment;
    // The environment holds only these three variables plus the bus address that run() adds:
    // pam_wrapper is preloaded and reads service files from services.
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(QFM_PAM_WRAPPER));
    environment.insert(QStringLiteral("PAM_WRAPPER"), QStringLiteral("1"));
    environment.insert(QStringLiteral("PAM_WRAPPER_SERVICE_DIR"), services);
    // Runs as uid 0; the service name "fprintd-test" matches the stack file written above.
    return run(0, QStringLiteral("pamtester"), {QStringLiteral("-v"), QStringLiteral("fprintd-test"), user,
                                                QStringLiteral("authenticate")},
               environment);
}

QDBusMessage FprintdWorld::deviceCall(const QString &method, const QVariantList &args)
{
    // Static because the message only names the bus name, device path and interface, so it can be
    // sent on any connection.
    QDBusMessage message = QDBusMessage::createMethodCall(QString::fromLatin1(fprint::kBusName),
        QString::fromLatin1(fprint::kDevicePath), QString::fromLatin1(fprint::kDeviceInterface), method);
    message.setArguments(args);
    return message;
}

QDBusConnection FprintdWorld::connection(const QString &name) const
{
    // connectToBus returns an existing connection of the same name, so distinct names are needed
    // for distinct connections.
    return QDBusConnection::connectToBus(m_service.bus().address(), name);
}

DeviceSignals::DeviceSignals(QDBusConnection connection)
{
    // Enrolment and verification signals share one slot, so statuses records both interleaved in
    // arrival order.
    for (const char *signal : {"EnrollStatus", "VerifyStatus"})
        connection.connect(QString::fromLatin1(fprint::kBusName), QString::fromLatin1(fprint::kDevicePath),
                           QString::fromLatin1(fprint::kDeviceInterface), QString::fromLatin1(signal), this,
                           SLOT(status(QString, bool)));
}

void DeviceSignals::status(const QString &result, bool done)
{
    // A final status is marked, e.g. result "verify-match" with done true becomes "verify-match
    // (done)".
    statuses << result + (done ? QStringLiteral(" (done)") : QString());
}
