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
    // Hands over the next task; a running task of another number ends at its next turn
    // and the new one runs after it. A running task of the same number takes the
    // request as its own (an enrolment then stores under the latest id and name).
    void Send_Task(int cmdtype, QString fpid, QString fingername);
    // Starts the thread for the task handed over, unless the running thread will take
    // it up when its task ends.
    void startTask();
    // item 1: {"progress":N}, item 2: {"subcode":N}, anything else: empty.
    QString MakeQstringjson1(int item, int subcode);

signals:
    void doWork(int type, int code, QString msg);
    // An enrolment's template is stored under the finger name for user id: the result
    // that doWork reports as code 0 on the enrolment channel, for that id only.
    void enrolmentStored(QString id);

protected:
    void run() override;

private:
    void Enrolltask();
    void Searchtask();
    bool nextCapture(int task, int &ret, uint8_t &trycount, unsigned char &imgsorce);
    int matchPress();
    // Stores the template for the task's latest id and name unless the task was
    // replaced meanwhile; then nothing is stored. Reports the outcome.
    void storeTemplate(const unsigned char *templete, int length);
    // The task's outcome is decided: requests of its number handed over until now were
    // its own. False when it was replaced and must neither decide nor report.
    bool decide(int task);
    void closeDevice();

    std::unique_ptr<QLibrary> lib;
    // Guards v_fpid, v_fingername, the task number's changes, handedOver, decided and
    // passRunning; the worker reads copies.
    QMutex taskMutex;
    QString v_fpid;
    QString v_fingername;
    QAtomicInt v_threadstatus;
    quint64 handedOver = 0;   // requests handed over so far
    quint64 decided = 0;      // requests the tasks run so far have answered
    bool passRunning = false; // the thread is running, or about to, and takes up new requests
    int pHandle[10];
    uint16_t Addr;
    uint32_t psw;
    int Channel;
};

#endif
