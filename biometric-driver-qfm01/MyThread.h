#ifndef MYTHREAD_H
#define MYTHREAD_H

#include <QAtomicInt>
#include <QMutex>
#include <QString>
#include <QThread>

#include <cstdint>
#include <memory>

class QLibrary;

// Seals the fplen-byte template for user v_fpid into NUL-terminated Base64 text;
// base64 must hold 4 * ceil((fplen + 16) / 3) + 1 characters.
void ens(QString v_fpid, const unsigned char *fpdata, int fplen, char *base64);
// Opens sealed text for user v_fpid. On success copies the template (decoded length
// minus 16, at most 1024 bytes) to fpdata + fpno * length and returns 1; on a digest
// mismatch, or text that is no sealed template, returns 0 and leaves fpdata untouched.
int dec(QString v_fpid, const char *base64, int fpno, unsigned char *fpdata);

// The finger store's directory, with its trailing slash; each user's file is named by the id.
inline constexpr char kStoreDirectory[] = "/usr/share/deepin-authentication/modes/VFingerPrint/qfm/";

// The device worker: binds the device library at run time and runs one device task
// (enrolment or verification) per start of its thread. It reports only through doWork:
// type 0 is the enrolment channel, type 1 the verification channel.
class MyThread : public QThread
{
    Q_OBJECT

public:
    enum Task { TaskIdle = 0, TaskStop = 1, TaskEnroll = 2, TaskVerify = 3 };

    MyThread();
    // Stops a running task, waits for it and closes the module.
    ~MyThread() override;

    void Loadlib();
    // Hands over the next task; a running task of another number ends at its next turn.
    void Send_Task(int cmdtype, QString fpid, QString fingername);
    // item 1: {"progress":N}, item 2: {"subcode":N}, anything else: empty.
    QString MakeQstringjson1(int item, int subcode);

signals:
    void doWork(int type, int code, QString msg);

protected:
    void run() override;

private:
    enum class Turn { End, Again, Captured };

    void Enrolltask();
    void Searchtask();
    Turn openAndCapture(int channel, int &ret, uint8_t &trycount, unsigned char &imgsorce);
    int matchPress();
    void storeTemplate(const unsigned char *templete, int length);
    void closeDevice();

    std::unique_ptr<QLibrary> lib;
    QMutex taskMutex; // guards v_fpid and v_fingername; the worker reads copies
    QString v_fpid;
    QString v_fingername;
    QAtomicInt v_threadstatus;
    int pHandle[10];
    uint16_t Addr;
    uint32_t psw;
    int Channel;
};

#endif
