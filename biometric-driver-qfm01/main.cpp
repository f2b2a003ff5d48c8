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
        const bool owned = connection.registerService("com.corvalix.finger.qfm01");
        // The store's one writer is the owner of the name, and no call is served yet.
        if (owned)
            MyIni::removeLeftoverReplacements(kStoreDirectory);
        const bool registered = owned
            && connection.registerObject("/com/corvalix/finger/qfm01", &app,
                                         QDBusConnection::ExportAdaptors);
        if (!registered)
            qDebug("dbus service already registered!");
    }

    app.exec();
    return 0;
}
