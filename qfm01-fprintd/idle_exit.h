#ifndef IDLE_EXIT_H
#define IDLE_EXIT_H

#include <QObject>
#include <QTimer>

#include <functional>

// Ends the program after 30 s in which no one held the device and no call was under
// way, as fprintd does: D-Bus activation starts it again when it is needed.
class IdleExit : public QObject
{
    Q_OBJECT

public:
    // busy says whether anything keeps the program: a claim or a call not yet answered.
    explicit IdleExit(std::function<bool()> busy, QObject *parent = nullptr);

    static constexpr int kIdleMs = 30000;

public slots:
    // Something happened: the 30 s start again, or stop while the program is busy.
    void restart();

private:
    std::function<bool()> m_busy;
    QTimer m_timer;
};

#endif
