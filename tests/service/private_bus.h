#ifndef PRIVATE_BUS_H
#define PRIVATE_BUS_H

#include <QDBusConnection>
#include "child_process.h"
#include <QString>

// A dbus-daemon with a system-bus-like configuration, listening on a socket in dir,
// and this process's client connection to it.
class PrivateBus
{
public:
    explicit PrivateBus(const QString &dir, const QString &config = QStringLiteral(QFM_TEST_BUS_CONFIG));
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    // Empty when the bus is up; otherwise what went wrong.
    QString problem() const { return m_problem; }
    QString address() const { return m_address; }
    QDBusConnection connection() const;

private:
    ChildProcess m_daemon;
    QString m_address;
    QString m_connectionName;
    QString m_problem;
};

#endif
