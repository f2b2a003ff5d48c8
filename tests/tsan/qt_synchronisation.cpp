// Debian's Qt is built without ThreadSanitizer, so the sanitizer cannot see how QMutex and
// QThread::wait() order memory: QMutex locks through futexes inside Qt, and wait() on a
// thread that has already finished returns from a check under such a mutex. Programs of
// the ThreadSanitizer build link this file: it takes the place of those exported Qt
// functions, calls Qt's own, and tells the sanitizer the ordering Qt guarantees (a lock
// acquires what the last unlock released; a wait that returns true acquires everything
// the thread did). Everything else stays checked.
#include <QMutex>
#include <QThread>
#include <QVariant>

#include <cstdlib>

#include <dlfcn.h>

extern "C" {
void __tsan_acquire(void *addr);
void __tsan_release(void *addr);
}

namespace {

// Qt's own definition of a function this file takes the place of.
template <typename Function>
Function qtOwn(const char *symbol)
{
    void *found = ::dlsym(RTLD_NEXT, symbol);
    if (!found)
        std::abort();
    return reinterpret_cast<Function>(found);
}

const char kReleasesAtFinish[] = "qfm_tsan_releases_at_finish";

} // namespace

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto own = qtOwn<void (*)(QMutex *)>("_ZN6QMutex4lockEv");
    own(this);
    __tsan_acquire(this);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto own = qtOwn<bool (*)(QMutex *, int)>("_ZN6QMutex7tryLockEi");
    const bool locked = own(this, timeout);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

void QMutex::unlock() noexcept
{
    static const auto own = qtOwn<void (*)(QMutex *)>("_ZN6QMutex6unlockEv");
    __tsan_release(this);
    own(this);
}

// finished() is emitted on the thread itself once run() has returned.
void QThread::start(Priority priority)
{
    static const auto own = qtOwn<void (*)(QThread *, Priority)>("_ZN7QThread5startENS_8PriorityE");
    if (!property(kReleasesAtFinish).toBool()) {
        setProperty(kReleasesAtFinish, true);
        connect(this, &QThread::finished, this, [this] { __tsan_release(this); }, Qt::DirectConnection);
    }
    own(this, priority);
}

bool QThread::wait(QDeadlineTimer deadline)
{
    static const auto own = qtOwn<bool (*)(QThread *, QDeadlineTimer)>("_ZN7QThread4waitE14QDeadlineTimer");
    const bool ended = own(this, deadline);
    if (ended)
        __tsan_acquire(this);
    return ended;
}

bool QThread::wait(unsigned long time)
{
    static const auto own = qtOwn<bool (*)(QThread *, unsigned long)>("_ZN7QThread4waitEm");
    const bool ended = own(this, time);
    if (ended)
        __tsan_acquire(this);
    return ended;
}
