#ifndef QFMCTL_RUN_H
#define QFMCTL_RUN_H

#include <QProcess>
#include <QString>
#include <QStringList>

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

#endif
