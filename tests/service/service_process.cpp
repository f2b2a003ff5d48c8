/*
 * Runs the service, alone or under the emulator in control or replay mode, on the private bus and
 * inside its own mount namespace where an overlay over /usr/share catches its store writes in a
 * directory of the test. overlayProblem probes that setup beforehand with a trivial command.
 * Output is buffered as read, stop() signals and collects the exit, and the destructor escalates
 * from SIGTERM to a kill.
 */
#include "service_process.h"

#include "private_bus.h"
#include "service_contract.h"
#include "wait_until.h"

#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <csignal>
#include <cstring>

namespace {


// Mounts the overlay over /usr/share inside the new namespace, then runs the rest.
QStringList inStoreOverlay(const QString &upper, const QString &work, const QStringList &command)
{
    // unshare gives a private mount namespace so the overlay stays out of the host; sh gets upper
    // and work as its first two arguments after the name, mounts, shifts them off and execs the
    // rest, so signals sent to the started process reach that command rather than a shell.
    return QStringList{QStringLiteral("--mount"), QStringLiteral("--propagation"),
               QStringLiteral("private"), QStringLiteral("--"), QStringLiteral("sh"),
               QStringLiteral("-c"),
               QStringLiteral("mount -t overlay qfm-store -o lowerdir=/usr/share,upperdir=\"$1\","
                              "workdir=\"$2\" /usr/share && shift 2 && exec \"$@\""),
               QStringLiteral("qfm-store"), upper, work}
    + command;
}

QString makeOverlayDirectories(const QString &dir, QString &upper)
{
    // overlayfs needs an upper and a work directory on the same filesystem, so both are made under
    // dir.
    upper = dir + QStringLiteral("/upper");
    const QString work = dir + QStringLiteral("/work");
    QDir().mkpath(upper);
    QDir().mkpath(work);
    return work;
}

} // namespace

QString ServiceProcess::overlayProblem()
{
    QTemporaryDir dir;
    QString upper;
    const QString work = makeOverlayDirectories(dir.path(), upper);
    QProcess probe;
    probe.setProcessChannelMode(QProcess::MergedChannels);
    probe.start(QStringLiteral("unshare"), inStoreOverlay(upper, work, {QStringLiteral("true")}));
    // A timeout, crash or non-zero exit of the probe yields the reason, its output and any start
    // error; success yields an empty string.
    if (!probe.waitForFinished(30000) || probe.exitStatus() != QProcess::NormalExit
        || probe.exitCode() != 0)
        return QStringLiteral("the store overlay needs root, unshare and overlayfs: %1")
            .arg(QString::fromLocal8Bit(probe.readAll()).trimmed() + probe.errorString());
    return QString();
}

ServiceProcess::ServiceProcess(const PrivateBus &bus, const QString &dir, const Options &options)
    : m_bus(bus)
    , m_emulated(options.emulated)
    , m_controlled(options.emulated && options.replay.isEmpty())
    , m_emulator(dir + QStringLiteral("/control"))
{
    const QString work = makeOverlayDirectories(dir, m_upper);
    if (options.storeBlocked) {
        // A plain file in the upper layer hides any directory of that name below, so the service
        // cannot create its store beneath it.
        QFile blocker(m_upper + QStringLiteral("/deepin-authentication"));
        blocker.open(QIODevice::WriteOnly);
    }
    if (options.storeOpenToAll) {
        const QString store = storeDirectory();
        QDir().mkpath(store);
        // The store is made in the upper layer with every permission for owner, group and others.
        QFile::setPermissions(store, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                         | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
                                         | QFile::WriteOther | QFile::ExeOther);
    }
    QStringList command;
    // Only an emulated run without a replay file is controlled through the control file in dir; a
    // replayed one runs the emulator with that file.
    if (m_controlled)
        command << QStringLiteral(QFM_EMULATOR_BINARY) << QStringLiteral("--control")
                << dir + QStringLiteral("/control") << QStringLiteral("--");
    else if (m_emulated)
        command << QStringLiteral(QFM_EMULATOR_BINARY) << QStringLiteral("--replay") << options.replay
                << QStringLiteral("--");
    command << options.program;

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), bus.address());
    if (!options.recordInto.isEmpty()) {
        const QString preload = environment.value(QStringLiteral("LD_PRELOAD"));
        // The recorder is preloaded first; any existing LD_PRELOAD follows after a colon.
        environment.insert(QStringLiteral("LD_PRELOAD"),
            QStringLiteral(QFM_USBFS_RECORDER) + (preload.isEmpty() ? QString() : QLatin1Char(':') + preload));
        environment.insert(QStringLiteral("QFM_USBFS_RECORD"), options.recordInto);
        // The recorder comes before the sanitizer's runtime in a sanitizer build's programs.
        const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
            (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) + QStringLiteral("verify_asan_link_order=0"));
    }
    m_process.setProcessEnvironment(environment);
    m_process.setWorkingDirectory(dir);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(QStringLiteral("unshare"), inStoreOverlay(m_upper, work, command));
    m_process.waitForStarted(10000);
}

ServiceProcess::~ServiceProcess()
{
    // SIGTERM first with a long wait; a kill follows only when that failed and the process still
    // runs, since a crash also returns -1.
    if (isRunning() && stop(SIGTERM, 30000) == -1 && isRunning()) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

bool ServiceProcess::waitUntilServing(int timeoutMs)
{
    const QDBusConnection connection = m_bus.connection();
    return waitUntil(
               [&] {
                   // A dead service ends the wait at once, and the trailing isRunning check then
                   // makes the result false.
                   if (!isRunning())
                       return true;
                   const QDBusReply<uint> pid = connection.interface()->servicePid(QString::fromLatin1(qfm::service::kBusName));
                   // Serving means the bus name has an owner and, when controlled, the emulator
                   // answers a state request.
                   return pid.isValid() && (!m_controlled || m_emulator.ok(QStringLiteral("state")));
               },
               timeoutMs)
        && isRunning();
}

bool ServiceProcess::waitForOutput(const QString &text, int timeoutMs)
{
    return waitUntil([&] { return output().contains(text); }, timeoutMs);
}

QString ServiceProcess::output()
{
    m_output += m_process.readAll();
    return QString::fromUtf8(m_output);
}

int ServiceProcess::stop(int signal, int timeoutMs)
{
    if (isRunning())
        ::kill(pid_t(m_process.processId()), signal);
    // Without a signal, this just waits for an exit already under way; -1 means timeout or
    // abnormal exit.
    if (!m_process.waitForFinished(timeoutMs))
        return -1;
    output();
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

QString ServiceProcess::storeDirectory() const
{
    // The overlay is mounted over /usr/share.
    return m_upper + QString::fromLatin1(qfm::service::kStoreDirectory).mid(int(std::strlen("/usr/share")));
}
