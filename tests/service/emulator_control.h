#ifndef EMULATOR_CONTROL_H
#define EMULATOR_CONTROL_H

#include <QMap>
#include <QString>

// Client of the emulated module's control socket: one command line, one reply line.
class EmulatorControl
{
public:
    explicit EmulatorControl(const QString &socketPath)
        : m_path(socketPath)
    { }

    // The reply without its line end, or "error: ..." when the socket cannot be reached.
    QString send(const QString &command) const;
    // True when the emulator answered "ok".
    bool ok(const QString &command) const;
    // The key=value pairs of the "state" reply.
    QMap<QString, QString> state() const;
    int stateNumber(const QString &key) const;

private:
    QString m_path;
};

#endif
