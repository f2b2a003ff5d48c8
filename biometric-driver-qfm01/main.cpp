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
        const bool owned = connection.registerService(qfm::service::kBusName);
        // The store's one writer is the owner of the name, and no call is served yet.
        if (owned)
            MyIni::removeLeftoverReplacements(qfm::service::kStoreDirectory);
        const bool registered = owned
            && connection.registerObject(qfm::service::kObjectPath, &app,
                                         QDBusConnection::ExportAdaptors);
        if (!registered)
            qDebug("dbus service already registered!");
    }

    app.exec();
    return 0;
}
