/*
 * Checks the condition first, then runs this thread's events between checks until it holds or the
 * limit passes.
 */
#include "wait_until.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        // A nested loop that quits after 20 ms runs this thread's queued events before the next
        // check.
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}
