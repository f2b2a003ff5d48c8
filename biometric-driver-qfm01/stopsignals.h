#ifndef STOPSIGNALS_H
#define STOPSIGNALS_H

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM and SIGINT into a quit of the application's event loop. The handler
// only writes a byte to a pipe; the event loop reads it, so no Qt call runs inside
// the signal handler. One instance per process, created after the application object.
class StopSignals : public QObject
{
    Q_OBJECT

public:
    StopSignals();
    ~StopSignals() override;

private:
    void quit();

    int pipeFds[2];
    QSocketNotifier *notifier;
};

#endif
