#ifndef MYTHREAD_H
#define MYTHREAD_H

#include <QAtomicInt>
#include <QMutex>
#include <QString>
#include <QThread>

#include <cstdint>
#include <memory>

class QLibrary;

// The device worker: binds the device library at run time and runs the device tasks
// (enrolment or verification) handed over to it, one after the other, on its thread.
// It reports only through doWork (type 0 is the enrolment channel, type 1 the
// verification channel) and enrolmentStored.
class MyThread : public QThread
{
    Q_OBJECT

public:
    enum Task { TaskIdle = 0, TaskStop = 1, TaskEnroll = 2, TaskVerify = 3 };
    // The items of MakeQstringjson1.
    enum MessageItem { ProgressMessage = 1, SubcodeMessage = 2 };

    MyThread();
    // Stops a running task, waits for it and closes the module.
    ~MyThread() override;

    void Loadlib();
    // Hands over the next task. A request for what the running task already does (the
    // same number and id, and for an enrolment the same finger name) is taken by it as
    // its own; any other hand-over starts a new generation: the running task ends at its
    // next turn, decides and stores nothing from then on, and the new one runs after it.
    void Send_Task(int cmdtype, QString fpid, QString fingername);
    // Starts the thread for the task handed over, unless the running thread will take
    // it up when its task ends.
    void startTask();
    // item 1: {"progress":N}, item 2: {"subcode":N}, anything else: empty.
    QString MakeQstringjson1(int item, int subcode);

signals:
    void doWork(int type, int code, QString msg);
    // A task's outcome, decided for user id: on the verification channel a match or
    // no match; on the enrolment channel the template stored under the finger name
    // (code 0) or not stored (code 1).
    void taskDecided(int type, int code, QString id);

protected:
    void run() override;

private:
    // What one run of a task works on: its generation and the request it answers.
    struct TaskRun {
        int task;
        quint64 generation;
        QString id;
        QString finger;
    };

    void Enrolltask(const TaskRun &run);
    void Searchtask(const TaskRun &run);
    bool nextCapture(const TaskRun &run, int &ret, uint8_t &trycount, unsigned char &imgsorce);
    int matchPress(const QString &id);
    // Stores the template under the run's id and finger name unless another generation
    // began meanwhile; then nothing is stored. Reports the outcome.
    void storeTemplate(const TaskRun &run, const unsigned char *templete, int length);
    // False once another generation has begun.
    bool current(const TaskRun &run);
    // The run's outcome is decided: the requests handed over until now were its own.
    // False when another generation began and it must neither decide nor report.
    bool decide(const TaskRun &run);
    void closeDevice();

    std::unique_ptr<QLibrary> lib;
    // Guards v_fpid, v_fingername, the task number's changes, generation, handedOver,
    // decided and passRunning; the worker reads copies.
    QMutex taskMutex;
    QString v_fpid;
    QString v_fingername;
    QAtomicInt v_threadstatus;
    quint64 generation = 0;   // hand-overs that were no request for the running task
    quint64 handedOver = 0;   // requests handed over so far
    quint64 decided = 0;      // requests the tasks run so far have answered
    bool passRunning = false; // the thread is running, or about to, and takes up new requests
    int pHandle[10];
    uint16_t Addr;
    uint32_t psw;
    int Channel;
};

#endif
