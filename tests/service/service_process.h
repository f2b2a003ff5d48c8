#ifndef SERVICE_PROCESS_H
#define SERVICE_PROCESS_H

#include "emulator_control.h"

#include "child_process.h"
#include <QString>

class PrivateBus;

// The service program as the system runs it, on a private bus, in a private mount
// namespace whose /usr/share is an overlay: the fixed store path is used as is and the
// files land in an upper directory of this object's own. Optionally the program runs
// under the emulated module's launcher, with a control socket.
class ServiceProcess
{
public:
    struct Options {
        QString program = QStringLiteral(QFM_SERVICE_BINARY);
        bool emulated = true;
        // A file stands where the store's top directory would be created.
        bool storeBlocked = false;
        // The store directory exists already, and anyone may write to it.
        bool storeOpenToAll = false;
        // In place of the emulated module, a recording of a session with one, which the
        // service must follow request by request (qfm-emulator --replay): the launcher's
        // exit status then says whether it did.
        QString replay;
        // The service's usbfs traffic goes into this file, by the recorder preloaded.
        QString recordInto;
        // The private bus's configuration (its policies).
        QString busConfig = QStringLiteral(QFM_TEST_BUS_CONFIG);
    };

    // Empty when this machine can run the service in a private mount namespace with a
    // store overlay (root, unshare, overlayfs); otherwise why not.
    static QString overlayProblem();

    ServiceProcess(const PrivateBus &bus, const QString &dir, const Options &options);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess &) = delete;
    ServiceProcess &operator=(const ServiceProcess &) = delete;

    // Waits until the service owns its bus name (and the emulator answers).
    bool waitUntilServing(int timeoutMs);
    bool waitForOutput(const QString &text, int timeoutMs);
    QString output();
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    // Sends signal and waits for the exit: the exit code, or -1 when the process was
    // killed or did not end in time.
    int stop(int signal, int timeoutMs);

    QString storeDirectory() const;
    QString storeFile(const QString &id) const { return storeDirectory() + id; }
    QString upperDirectory() const { return m_upper; }
    const EmulatorControl &emulator() const { return m_emulator; }
    // Whether the program runs on the emulated module with its control socket (not on a replay).
    bool controlled() const { return m_controlled; }

private:
    const PrivateBus &m_bus;
    QString m_upper;
    ChildProcess m_process;
    QByteArray m_output;
    bool m_emulated;
    // The emulated module's control socket answers (not with a replay).
    bool m_controlled;
    EmulatorControl m_emulator;
};

#endif
