#ifndef MANAGER_OBJECT_H
#define MANAGER_OBJECT_H

#include <QDBusObjectPath>
#include <QList>
#include <QObject>

// fprintd's manager: the one device this program serves.
class ManagerObject : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "net.reactivated.Fprint.Manager")

public:
    using QObject::QObject;

public slots:
    QList<QDBusObjectPath> GetDevices();
    QDBusObjectPath GetDefaultDevice();

signals:
    // A call arrived.
    void activity();
};

#endif
