#include "caller_authority.h"
#include "device_object.h"
#include "device_session.h"
#include "fprint_names.h"
#include "idle_exit.h"
#include "manager_object.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDebug>

// fprintd's bus API for the QFM01, as a client of the driver service.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        qWarning() << "qfm01-fprintd: no system bus:" << bus.lastError().message();
        return 1;
    }

    CallerAuthority authority(bus);
    DeviceSession session(bus, authority);
    DeviceObject device(bus, session);
    ManagerObject manager;
    IdleExit idle([&] { return session.claimed() || device.pendingCalls() > 0; });
    QObject::connect(&session, &DeviceSession::unclaimed, &idle, &IdleExit::restart);
    QObject::connect(&device, &DeviceObject::activity, &idle, &IdleExit::restart);
    QObject::connect(&manager, &ManagerObject::activity, &idle, &IdleExit::restart);

    // The objects are in place before the name is taken: a client activated us to call them.
    if (!bus.registerObject(QString::fromLatin1(fprint::kManagerPath), &manager, QDBusConnection::ExportAllSlots)
        || !bus.registerVirtualObject(QString::fromLatin1(fprint::kDevicePath), &device)) {
        qWarning() << "qfm01-fprintd: cannot export the objects:" << bus.lastError().message();
        return 1;
    }
    if (!bus.registerService(QString::fromLatin1(fprint::kBusName))) {
        qWarning() << "qfm01-fprintd: cannot own" << fprint::kBusName << ":" << bus.lastError().message();
        return 1;
    }
    return app.exec();
}
