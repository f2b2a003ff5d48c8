/*
 * Copies the service binary, and a device library when one is given, into bin/ and lib/ under dir;
 * any failed mkpath or copy yields an empty string.
 */
#include "service_install.h"

#include <QDir>
#include <QFile>

QString installServiceCopy(const QString &dir, const QString &library)
{
    const QString program = dir + QStringLiteral("/bin/biometric-driver-qfm01");
    if (!QDir(dir).mkpath(QStringLiteral("bin")) || !QFile::copy(QStringLiteral(QFM_SERVICE_BINARY), program))
        return QString();
    if (!library.isEmpty()
        && (!QDir(dir).mkpath(QStringLiteral("lib"))
            || !QFile::copy(library, dir + QStringLiteral("/lib/libQFM_Interface.so"))))
        return QString();
    return program;
}
