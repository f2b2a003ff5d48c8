/*
 * Starts a dbus-daemon child on a socket in the given directory, reads back the address it prints,
 * and connects to it under a connection name unique to the instance. Failures are kept for
 * problem() instead of thrown; destruction disconnects first, then stops the daemon.
 */
#include "private_bus.h"

#include <QDBusConnectionInterface>

namespace {
// Numbers each instance's connection name so two buses in one process never share a Qt named
// connection.
int connectionCount = 0;
}

PrivateBus::PrivateBus(const QString &dir, const QString &config)
    : m_connectionName(QStringLiteral("qfm-test-bus-%1").arg(++connectionCount))
{
    // The daemon runs outside any preload: only the service gets the emulated module.
    m_daemon.setProcessChannelMode(QProcess::SeparateChannels);
    m_daemon.setStandardErrorFile(QProcess::nullDevice());
    // --print-address=1 writes the address to standard output; --nofork keeps the daemon a direct
    // child, so terminate() reaches it.
    m_daemon.start(QStringLiteral("dbus-daemon"),
        {QStringLiteral("--config-file=") + config,
            QStringLiteral("--address=unix:path=%1/system_bus_socket").arg(dir),
            QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!m_daemon.waitForStarted(10000) || !m_daemon.waitForReadyRead(30000)) {
        m_problem = QStringLiteral("dbus-daemon did not start: %1").arg(m_daemon.errorString());
        return;
    }
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    if (!connection().isConnected())
        m_problem = QStringLiteral("cannot connect to the private bus at %1").arg(m_address);
}

PrivateBus::~PrivateBus()
{
    QDBusConnection::disconnectFromBus(m_connectionName);
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.terminate();
        // If the daemon does not exit within ten seconds it is killed, then waited for again.
        if (!m_daemon.waitForFinished(10000))
            m_daemon.kill();
        m_daemon.waitForFinished(10000);
    }
}

QDBusConnection PrivateBus::connection() const
{
    // Qt returns the existing connection when the name is already connected, so repeated calls
    // share one.
    return QDBusConnection::connectToBus(m_address, m_connectionName);
}
