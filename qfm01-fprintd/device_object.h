#ifndef DEVICE_OBJECT_H
#define DEVICE_OBJECT_H

#include "device_session.h"

#include <QDBusConnection>
#include <QDBusVirtualObject>

// fprintd's device object on the bus: net.reactivated.Fprint.Device with its
// properties, whose names (num-enroll-stages, ...) no Qt property can carry. It
// translates each call to the session and the session's answers and events back to
// replies and signals; status signals go to the claimant alone.
class DeviceObject : public QDBusVirtualObject
{
    Q_OBJECT

public:
    DeviceObject(const QDBusConnection &bus, DeviceSession &session, QObject *parent = nullptr);

    QString introspect(const QString &path) const override;
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override;

    // Calls received and not answered yet.
    int pendingCalls() const { return m_pendingCalls; }

signals:
    // A call arrived or was answered.
    void activity();

private:
    // Each answers the call, with an error when it names nothing here.
    void handleDeviceCall(const QDBusMessage &message);
    void handlePropertiesCall(const QDBusMessage &message);
    QVariant property(const QString &name) const;
    QVariantMap properties() const;
    void sendToClaimant(const char *signal, const QVariantList &arguments);
    void announceProperty(const char *name);

    QDBusConnection m_bus;
    DeviceSession &m_session;
    int m_pendingCalls = 0;
};

#endif
