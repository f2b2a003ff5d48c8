/*
 * Turns SIGTERM or SIGINT into an event-loop wakeup through a self-pipe: the handler writes one
 * byte, a socket notifier on the read end calls quit, and quit drains the pipe and quits the
 * application.
 */
#include "stopsignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

int wakeFd = -1;

void onStopSignal(int)
{
    // write may change errno, which the interrupted code could be reading.
    const int saved = errno;
    const char byte = 0;
    (void)!::write(wakeFd, &byte, 1);
    errno = saved;
}

void setStopHandler(void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

} // namespace

StopSignals::StopSignals() : pipeFds{-1, -1}, notifier(nullptr)
{
    // Non-blocking, so a full pipe makes the handler's write fail rather than block inside the
    // handler.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        qWarning("cannot watch stop signals: %s", strerror(errno));
        return;
    }
    wakeFd = pipeFds[1];
    notifier = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &StopSignals::quit);
    setStopHandler(onStopSignal);
}

StopSignals::~StopSignals()
{
    if (pipeFds[0] < 0)
        return;
    // The default handlers return first, so no handler can write to the pipe after it is closed.
    setStopHandler(SIG_DFL);
    wakeFd = -1;
    delete notifier;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

void StopSignals::quit()
{
    char drained[64];
    while (::read(pipeFds[0], drained, sizeof(drained)) > 0) {
    }
    QCoreApplication::quit();
}
