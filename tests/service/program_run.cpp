/*
 * Runs one program with the system environment plus the given variables, its output and errors
 * merged into one buffer that grows with each output() call, so waits for text, finish() and the
 * destructor's kill all work on the same child and the same text.
 */
#include "program_run.h"

#include "wait_until.h"

#include <csignal>

ProgramRun::ProgramRun(const QString &program, const QStringList &arguments,
                       const QProcessEnvironment &environment)
{
    QProcessEnvironment all = QProcessEnvironment::systemEnvironment();
    // Variables passed in replace system ones of the same name.
    all.insert(environment);
    m_process.setProcessEnvironment(all);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(program, arguments);
    m_process.waitForStarted(10000);
}

ProgramRun::~ProgramRun()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

bool ProgramRun::waitForOutput(const QString &text, int times, int timeoutMs)
{
    return waitUntil([&] { return output().count(text) >= times; }, timeoutMs);
}

int ProgramRun::finish(int timeoutMs)
{
    if (!waitUntil([this] { return m_process.state() == QProcess::NotRunning; }, timeoutMs))
        return -1;
    output();
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

void ProgramRun::signal(int number)
{
    ::kill(pid_t(pid()), number);
}

QString ProgramRun::output()
{
    // readAll hands over only bytes not read before, so they are appended and the whole run's text
    // decoded again each time.
    m_output += m_process.readAll();
    return QString::fromUtf8(m_output);
}
