#include "manager_object.h"

#include "fprint_names.h"

// The module is reached through the driver service, which opens it only for a task:
// the device is always offered, and a missing module shows as a disconnected result.
QList<QDBusObjectPath> ManagerObject::GetDevices()
{
    emit activity();
    return {GetDefaultDevice()};
}

QDBusObjectPath ManagerObject::GetDefaultDevice()
{
    emit activity();
    return QDBusObjectPath(QString::fromLatin1(fprint::kDevicePath));
}
