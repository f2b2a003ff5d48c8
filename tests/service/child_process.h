#ifndef CHILD_PROCESS_H
#define CHILD_PROCESS_H

#include <QProcess>

#include <csignal>

#include <sys/prctl.h>

// A child process that is told to stop when the test process dies, so that a test
// killed by a time-out leaves no bus, emulator or service running.
class ChildProcess : public QProcess
{
protected:
    void setupChildProcess() override { ::prctl(PR_SET_PDEATHSIG, SIGTERM); }
};

#endif
