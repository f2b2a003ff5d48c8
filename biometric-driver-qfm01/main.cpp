#include "service_contract.h"
#include "stopsignals.h"
#include "testdbusservice.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDebug>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    StopSignals stopSignals;
    // The worker binds the device library before anything touches the bus.
    TestDbusService service(&app);

    {
        QDBusConnection connection = QDBusConnection::systemBus();
        const bool registered = connection.registerService(qfm::service::kBusName)
            && connection.registerObject(qfm::service::kObjectPath, &app,
                                         QDBusConnection::ExportAdaptors);
        if (!registered)
            qDebug("dbus service already registered!");
    }

    app.exec();
    return 0;
}
