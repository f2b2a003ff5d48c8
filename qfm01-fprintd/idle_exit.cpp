/*
 * Quits the application once a single-shot timer expires while busy is false.
 */
#include "idle_exit.h"

#include <QCoreApplication>

IdleExit::IdleExit(std::function<bool()> busy, QObject *parent)
    : QObject(parent), m_busy(std::move(busy))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // Busy is checked again, because a claim may begin without restart being called.
        if (!m_busy())
            QCoreApplication::quit();
    });
    restart();
}

void IdleExit::restart()
{
    if (m_busy())
        m_timer.stop();
    else
        m_timer.start(kIdleMs);
}
