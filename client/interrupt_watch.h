#ifndef INTERRUPT_WATCH_H
#define INTERRUPT_WATCH_H

#include <QObject>

class QSocketNotifier;

// Delivers SIGINT, SIGTERM and SIGHUP through the event loop as interrupted(), so that
// a waiting command can stop the service's task before it exits. The signals are
// blocked and read from a signalfd: construct it before any other thread starts, so
// that every thread inherits the blocked set. One instance per process.
class InterruptWatch : public QObject
{
    Q_OBJECT

public:
    InterruptWatch();
    ~InterruptWatch() override;

signals:
    void interrupted();

private:
    void drain();

    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
};

#endif
