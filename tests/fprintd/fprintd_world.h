#ifndef FPRINTD_WORLD_H
#define FPRINTD_WORLD_H

#include "child_process.h"
#include "polkit_stand_in.h"
#include "program_run.h"
#include "service_world.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>

#include <memory>

// The status signals one client of the device received, in order.
class DeviceSignals : public QObject
{
    Q_OBJECT

public:
    explicit DeviceSignals(QDBusConnection connection);
    QStringList statuses;

private slots:
    void status(const QString &result, bool done);
};

// The driver service's world (private bus, emulated module, the real service) with
// qfm01-fprintd on it as its own system user, and a polkit stand-in. fprintd's clients
// run as any uid, as a user starts them.
class FprintdWorld
{
public:
    FprintdWorld();
    ~FprintdWorld();
    FprintdWorld(const FprintdWorld &) = delete;
    FprintdWorld &operator=(const FprintdWorld &) = delete;

    QString unavailable() const { return m_service.unavailable(); }
    QString problem() const { return m_problem; }

    ServiceWorld &service() { return m_service; }
    PolkitStandIn &polkit() { return *m_polkit; }
    bool frontEndRunning() const { return m_frontEnd.state() != QProcess::NotRunning; }
    QString frontEndOutput();
    // How the front end ended: its exit status, or -1 when a signal ended it.
    int frontEndExitStatus() const
    {
        return m_frontEnd.exitStatus() == QProcess::NormalExit ? m_frontEnd.exitCode() : -1;
    }

    // A client program run by uid, with the bus in its environment.
    std::unique_ptr<ProgramRun> run(uint uid, const QString &program, const QStringList &arguments,
                                    const QProcessEnvironment &environment = {});
    // Runs to the end: the exit status, the output in output.
    int runToEnd(uint uid, const QString &program, const QStringList &arguments, QString &output,
                 const QProcessEnvironment &environment = {});
    // pamtester authenticating user through pam_fprintd, under pam_wrapper, as root.
    std::unique_ptr<ProgramRun> pamAuthenticate(const QString &user);

    // A call to the device on a connection of the test's own (root), like GNOME Settings'.
    static QDBusMessage deviceCall(const QString &method, const QVariantList &args = {});
    QDBusConnection client() const { return m_service.bus().connection(); }
    // A connection of its own, which the test may close to leave the bus.
    QDBusConnection connection(const QString &name) const;

private:
    ServiceWorld m_service;
    std::unique_ptr<PolkitStandIn> m_polkit;
    ChildProcess m_frontEnd;
    QByteArray m_frontEndOutput;
    QString m_problem;
};

#endif
