#ifndef QFMCTL_RUN_H
#define QFMCTL_RUN_H

#include <QProcess>
#include <QString>
#include <QStringList>

class ServiceWorld;

// One run of qfmctl as a user starts it, against the system bus at busAddress, with
// its standard output and error read together.
class QfmctlRun
{
public:
    QfmctlRun(const QString &busAddress, const QStringList &arguments);
    ~QfmctlRun();
    QfmctlRun(const QfmctlRun &) = delete;
    QfmctlRun &operator=(const QfmctlRun &) = delete;

    // Waits until text has appeared `times` times in the output.
    bool waitForOutput(const QString &text, int times, int timeoutMs);
    // Waits for the exit: the exit status, or -1 when the program crashed or did not end.
    int finish(int timeoutMs);
    void signal(int number);
    qint64 pid() const { return m_process.processId(); }
    QString output();

    // Runs to the end; the exit status as finish() gives it.
    static int run(const QString &busAddress, const QStringList &arguments, QString *output = nullptr);

private:
    QProcess m_process;
    QByteArray m_output;
};

// A person using qfmctl at the emulated module of `world`: qfmctl enroll USER FINGER with
// finger `identity` pressed at each prompt and lifted when asked; qfmctl verify USER with
// `identity` pressed once the service can take it. The exit status, -2 when the
// service never asked for the finger; the output in `output`.
int enrolWithPresses(ServiceWorld &world, const QString &user, const QString &finger, int identity, QString &output);
int verifyWithPress(ServiceWorld &world, const QString &user, int identity, QString &output);

#endif
