#ifndef PROGRAM_RUN_H
#define PROGRAM_RUN_H

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// One run of a client program, started at once with the test's environment plus
// `environment`, its standard output and error read together; killed if still running
// when the object goes.
class ProgramRun
{
public:
    ProgramRun(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment);
    ~ProgramRun();
    ProgramRun(const ProgramRun &) = delete;
    ProgramRun &operator=(const ProgramRun &) = delete;

    // Waits until text has appeared `times` times in the output.
    bool waitForOutput(const QString &text, int times, int timeoutMs);
    // Waits for the exit: the exit status, or -1 when the program crashed or did not end.
    int finish(int timeoutMs);
    void signal(int number);
    qint64 pid() const { return m_process.processId(); }
    QString output();

private:
    QProcess m_process;
    QByteArray m_output;
};

#endif
