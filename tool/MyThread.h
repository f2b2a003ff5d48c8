#ifndef QFM01_TOOL_MYTHREAD_H
#define QFM01_TOOL_MYTHREAD_H

#include <QByteArray>
#include <QString>
#include <QThread>

#include <optional>

#include "QFM_Interface.h"

class QLibrary;

// The device library's exports in the order the worker binds them.
#define QFM_TOOL_EXPORTS(X)                                                                  \
    X(SetLog) X(WriteLog) X(ByteToHexStr) X(HexStrToByte) X(ByteToBase64) X(Base64ToByte)   \
    X(CmdOpenUsb) X(CmdCloseUsb) X(CmdInitDevice) X(CmdGetSysinfo) X(CmdSetSysinfo)         \
    X(CmdIapClearFlag) X(CmdIapDowndata) X(CmdGetImage) X(CmdUpimage) X(CmdCancle)          \
    X(CmdGetEmptyID) X(CmdGetFingerList) X(CmdGetNameList) X(CmdCharExt) X(CmdEnroll)       \
    X(CmdSearch) X(CmdDelFp) X(CmdMatchFp) X(CmdDownFp) X(CmdUpFp) X(CmdFactory)

// The tool never links the library: it loads it at run time and calls it through
// these process-wide pointers, typed after the library's own prototypes. They live in
// a namespace so that their symbols cannot interpose on the library's functions.
namespace qfmlib {
#define QFM_DECLARE_EXPORT(name) using Fun_##name = decltype(&::name); extern Fun_##name name;
QFM_TOOL_EXPORTS(QFM_DECLARE_EXPORT)
#undef QFM_DECLARE_EXPORT
}

// The tool's device worker: every library call runs here, one task per start().
class MyThread : public QThread
{
    Q_OBJECT
public:
    // Task codes for Send_Task; any other code makes a start do nothing.
    enum Task { OpenTask = 2, CloseTask, PreviewTask, EnrollTask, SearchTask, DeleteTask, LogTask };
    // Room for 1024 rows of 256 pixels, or a name list of up to 16383 slots.
    static constexpr int ImageBufferSize = 262144;

    MyThread();
    ~MyThread() override;

    void Loadlib();
    // Sets the task of the next start(). Ignored while a task runs: a running task's
    // fields never change under it. Returns whether the task was taken.
    bool Send_Task(int status, const QString &fpid, const QString &fingername);

signals:
    void sign_Showstatic(QString msg);
    void sign_EnabledControl(bool bEnabled);
    // Both carry copies: the worker's buffer is rewritten by the next capture.
    void sign_ShowDbList(int fpcount, QByteArray namelist);
    void sign_ImageView(QByteArray image, int width, int height, bool flag);

protected:
    void run() override;

private:
    enum class Capture { Finger, NoFinger, TooLong };
    class ControlsDisabled;

    void Opentask();
    void Closetask();
    void Getimagetask();
    void Enrolltask();
    void Searchtask();
    void Delfptask();
    void Logtask();

    void Showstatic(const QString &msg);
    void EnabledControl(bool bEnabled);
    void ShowDbList(int count, const unsigned char *namelist);
    void ImageView(const unsigned char *image, int width, int height, bool flag);

    bool libraryReady() const;
    void releaseHandles();
    // Opens, initialises and configures the module and reads its name list into imagebuf.
    bool openSession();
    Capture captureOnce();
    std::optional<int> fetchNameList();
    void showWaiting(int attemptsLeft);

    QLibrary *lib = nullptr;
    QString v_fpid;
    QString v_fingername;
    int v_threadstatus = 0;
    int pHandle[QFM_MAX_MODULES] = {};
    unsigned short Addr = 0;
    unsigned int psw = 0;
    int Channel = 0;
    int fpcount = 0;
    unsigned char imagebuf[ImageBufferSize];
    int imgwidth = 256;
};

// The text of a 16-byte name field: its bytes up to the first zero, read as UTF-8.
QString nameFieldText(const unsigned char *field);

// A duration in whole seconds and one digit of tenths, cut rather than rounded: 1234 ms is "1.2".
QString secondsText(qint64 milliseconds);

#endif
