/*
 * Delivers SIGINT, SIGTERM and SIGHUP through a signalfd watched by a QSocketNotifier, turning
 * each batch of pending signals into one interrupted() emission on the event loop.
 */
#include "interrupt_watch.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <sys/signalfd.h>
#include <unistd.h>

namespace {

sigset_t interruptions()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

InterruptWatch::InterruptWatch()
{
    const sigset_t set = interruptions();
    // Non-blocking, so drain's read loop ends when no signal is left instead of waiting.
    m_fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (m_fd < 0) {
        qWarning("qfmctl: cannot watch for interruptions: %s", std::strerror(errno));
        return;
    }
    // Blocked only once the fd exists; if signalfd failed, the signals keep their default
    // behaviour.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &InterruptWatch::drain);
}

InterruptWatch::~InterruptWatch()
{
    if (m_fd < 0)
        return;
    // The notifier goes before the fd it watches is closed.
    delete m_notifier;
    ::close(m_fd);
    const sigset_t set = interruptions();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void InterruptWatch::drain()
{
    signalfd_siginfo info;
    // Reads every queued signal so the notifier does not fire again for them.
    while (::read(m_fd, &info, sizeof(info)) == ssize_t(sizeof(info))) {
    }
    emit interrupted();
}
