#ifndef SERVICE_SESSION_H
#define SERVICE_SESSION_H

#include "command_line.h"
#include "fingerdevice_proxy.h"
#include "outcome.h"

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QElapsedTimer>
#include <QObject>

#include <cstddef>
#include <optional>

class InterruptWatch;
class ProgressDisplay;
class QEventLoop;

// One command carried out against the fingerprint service on the system bus. Finger
// management is a method call; enrolment and verification are a call that starts the
// service's task and a wait for the status signal that ends it, for the time-out, for
// an interruption or for the service to leave the bus. A task this client gives up
// on is stopped, so that the service does not go on waiting for a finger. An
// interruption ends any command at once, also while a call is pending.
class ServiceSession : public QObject
{
    Q_OBJECT

public:
    ServiceSession(const QDBusConnection &bus, ProgressDisplay &display, InterruptWatch &interrupts);

    Outcome run(const Command &command);

private:
    Outcome carryOut(const Command &command);
    Outcome list(const QString &user);
    Outcome enroll(const QString &user, const QString &finger, int timeoutSeconds);
    Outcome verify(const QString &user, int timeoutSeconds);
    Outcome remove(const QString &user, const QString &finger);
    Outcome removeAll(const QString &user);
    Outcome rename(const QString &user, const QString &finger, const QString &newName);

    // The user's fingers as the service lists them; false with failure filled otherwise.
    bool fingers(const QString &user, QStringList &names, Outcome &failure);
    // The position of finger in the user's listing, compared as the store compares
    // names; false with failure filled when the listing failed or holds no such finger.
    bool findFinger(const QString &user, const QString &finger, QStringList &names, int &index,
                    Outcome &failure);
    // Waits for the answer to call; false with failure filled when it is an error or
    // when the command has been interrupted, answered or not.
    bool answered(QDBusPendingCall call, Outcome &failure);
    // Waits for the answer to a call that tidies up after the command (stops its task,
    // releases its claim), whose result changes nothing; once interrupted, only briefly.
    void tidyUp(QDBusPendingCall call);
    // Runs the event loop until call is answered, or until graceMs after an interruption.
    void waitFor(const QDBusPendingCall &call, qint64 graceMs);
    // Runs the event loop until a report, the time-out, an interruption or the
    // service's departure ends the task.
    Outcome awaitTaskEnd(int timeoutSeconds);
    // Records how the running task ended (the first report wins) and ends the wait.
    void endTask(const Outcome &outcome);

    // A status report that ends a task, and how the command then ends; %user and
    // %finger in the text stand for the command's user and finger.
    struct FinalReport {
        int code;
        ExitCode exitCode;
        const char *text;
    };
    static const FinalReport kEnrollEnds[3];
    static const FinalReport kVerifyEnds[3];
    template <std::size_t N>
    void endOnFinalReport(const FinalReport (&ends)[N], int code);

    void onEnrollStatus(const QString &id, int code, const QString &msg);
    void onVerifyStatus(const QString &id, int code, const QString &msg);
    void onInterrupted();

    QDBusConnection m_bus;
    FingerDeviceProxy m_device;
    // Ends a task the service can no longer finish.
    QDBusServiceWatcher m_departure;
    ProgressDisplay &m_display;
    InterruptWatch &m_interrupts;
    QString m_user;
    QString m_finger;
    bool m_interrupted = false;
    QElapsedTimer m_sinceInterruption;
    QEventLoop *m_taskLoop = nullptr;
    std::optional<Outcome> m_taskEnd;
};

#endif
