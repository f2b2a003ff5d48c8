/*
 * Runs every device library call on a worker thread, one task per start(): Send_Task stores a task
 * code and two text fields while the thread is idle, and run() checks the library and dispatches
 * to one task method. Results reach the window only through the four signals, which carry status
 * text, control enabling, the name list and image frames. openSession fills pHandle, fpcount and
 * the name list, and the capture, enroll, search and delete tasks use pHandle[0], Addr and fpcount
 * afterwards. imagebuf is shared: each capture overwrites it with a frame and each name list fetch
 * with the list.
 */
#include "MyThread.h"

#include "device_library.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QLibrary>
#include <QTextCodec>

#include <algorithm>
#include <cstring>

namespace qfmlib {
// Each pointer starts null and stays null until Loadlib binds it, which libraryReady relies on.
#define QFM_DEFINE_EXPORT(name) Fun_##name name = nullptr;
QFM_TOOL_EXPORTS(QFM_DEFINE_EXPORT)
#undef QFM_DEFINE_EXPORT
}

namespace {
// Each attempt is one captureOnce call, so these bound how many times a loop polls the sensor.
constexpr int PreviewAttempts = 10;
constexpr int EnrollAttempts = 50;
constexpr int SearchAttempts = 100;
// A CmdEnroll result of this value makes Enrolltask ask for another press instead of ending.
constexpr int EnrollPressAgain = 4;
constexpr int ToolCapacity = 40;

// The format must hold exactly one %d, which receives the result.
QString withResult(const char *format, int result)
{
    return QString::asprintf(format, result);
}

// The record the tool writes at every open: capacity 40, 115200 baud, level 50.
void fillToolSysinfo(unsigned char *record)
{
    // Every byte not set below stays zero.
    std::memset(record, 0, QFM_SYSINFO_SIZE);
    record[0] = ToolCapacity;
    const unsigned int baud = 115200;
    // The baud rate goes into bytes 8 to 11 lowest byte first: 115200 is 0x0001C200, giving 0x00,
    // 0xC2, 0x01, 0x00.
    for (int i = 0; i < 4; ++i)
        record[8 + i] = static_cast<unsigned char>(baud >> (8 * i));
    record[12] = 50;
}
}

QString nameFieldText(const unsigned char *field)
{
    const char *text = reinterpret_cast<const char *>(field);
    // A name cut inside a character ends in one replacement character, not one per byte.
    QTextCodec::ConverterState state;
    // qstrnlen stops at the first zero or after QFM_NAME_SIZE bytes, so a full field with no
    // terminator is still read. remainingChars counts the bytes of a sequence cut off at the end.
    QString name = QTextCodec::codecForName("UTF-8")->toUnicode(text, int(qstrnlen(text, QFM_NAME_SIZE)), &state);
    if (state.remainingChars > 0)
        name += QChar(QChar::ReplacementCharacter);
    return name;
}

QString secondsText(qint64 milliseconds)
{
    // For example, 2050 ms gives 2 seconds and 50 / 100 = 0 tenths, so "2.0".
    return QString("%1.%2").arg(milliseconds / 1000).arg(milliseconds % 1000 / 100);
}

MyThread::MyThread()
{
    // Loading here means the pointers are bound before the first start() can reach run().
    Loadlib();
}

MyThread::~MyThread()
{
    // The worker must not outlive its task: stop the capture loops and wait.
    requestInterruption();
    // The capture loops check for interruption only between attempts, so a library call already
    // under way finishes before wait returns.
    wait();
}

void MyThread::Loadlib()
{
    // Parented so that the object goes with the worker; deleting a QLibrary never unloads it.
    lib = new QLibrary(qfm::deviceLibraryPath(), this);
    // On failure every pointer stays null, so each later run() only reports the load failure.
    if (!lib->load()) {
        qDebug() << "load so fail";
        return;
    }
    qDebug() << "load so success";
    if (lib->isLoaded()) {
#define QFM_BIND_EXPORT(name) qfm::bindExport(*lib, #name, qfmlib::name);
        QFM_TOOL_EXPORTS(QFM_BIND_EXPORT)
#undef QFM_BIND_EXPORT
    }
}

bool MyThread::Send_Task(int status, const QString &fpid, const QString &fingername)
{
    // The caller must check the result: a false return means the task was dropped.
    if (isRunning())
        return false;
    v_threadstatus = status;
    v_fpid = fpid;
    v_fingername = fingername;
    return true;
}

bool MyThread::libraryReady() const
{
    // A library that lacks an export is treated like one that did not load, rather
    // than calling through a null pointer.
#define QFM_EXPORT_BOUND(name) && qfmlib::name
    // This expands to lib && lib->isLoaded() followed by && qfmlib::SetLog and so on, one term for
    // each export in the list.
    return lib && lib->isLoaded() QFM_TOOL_EXPORTS(QFM_EXPORT_BOUND);
#undef QFM_EXPORT_BOUND
}

void MyThread::run()
{
    if (!libraryReady()) {
        Showstatic("加载库失败!");
        return;
    }
    // Task codes start at 2, so the default v_threadstatus of 0 reaches the default case and does
    // nothing.
    switch (v_threadstatus) {
    case OpenTask: Opentask(); break;
    case CloseTask: Closetask(); break;
    case PreviewTask: Getimagetask(); break;
    case EnrollTask: Enrolltask(); break;
    case SearchTask: Searchtask(); break;
    case DeleteTask: Delfptask(); break;
    case LogTask: Logtask(); break;
    default: break;
    }
}

// For the length of a task the window's device buttons are disabled; they come back
// however the task ends.
class MyThread::ControlsDisabled
{
public:
    // Disabling in the constructor and enabling in the destructor means every early return in a
    // task still re-enables the buttons.
    explicit ControlsDisabled(MyThread &worker) : worker(worker) { worker.EnabledControl(false); }
    ~ControlsDisabled() { worker.EnabledControl(true); }
    ControlsDisabled(const ControlsDisabled &) = delete;
    ControlsDisabled &operator=(const ControlsDisabled &) = delete;

private:
    MyThread &worker;
};

void MyThread::Showstatic(const QString &msg)
{
    emit sign_Showstatic(msg);
}

void MyThread::EnabledControl(bool bEnabled)
{
    emit sign_EnabledControl(bEnabled);
}

void MyThread::ShowDbList(int count, const unsigned char *namelist)
{
    // count * QFM_NAME_SIZE bytes are copied, so the buffer must hold at least that many.
    // fetchNameList checks this before it fills imagebuf.
    emit sign_ShowDbList(count, QByteArray(reinterpret_cast<const char *>(namelist), count * QFM_NAME_SIZE));
}

void MyThread::ImageView(const unsigned char *image, int width, int height, bool flag)
{
    // In captureOnce the height is imglen / imgwidth, so at most imglen bytes are copied. For
    // example, 65536 bytes at width 256 give 256 rows.
    emit sign_ImageView(QByteArray(reinterpret_cast<const char *>(image), width * height), width, height, flag);
}

void MyThread::showWaiting(int attemptsLeft)
{
    Showstatic(withResult("请按指纹 ----等待超时[%d]", attemptsLeft));
}

MyThread::Capture MyThread::captureOnce()
{
    unsigned char imgsorce = 50;
    unsigned int imglen = 0;
    const int res = qfmlib::CmdGetImage(pHandle[0], Addr, &imglen, &imgsorce);
    // Without an answer there is no length and no new image: show nothing for this attempt.
    if (res < 0)
        return Capture::NoFinger;
    // Checking before the upload keeps CmdUpimage from writing past imagebuf.
    if (imglen > sizeof imagebuf) {
        Showstatic(QString("图像长度 %1 超出缓冲区 %2").arg(imglen).arg(sizeof imagebuf));
        return Capture::TooLong;
    }
    // A failed upload leaves a mix of old and new bytes, which is not a frame.
    if (qfmlib::CmdUpimage(pHandle[0], Addr, imagebuf, imglen) == QFM_OK)
        ImageView(imagebuf, imgwidth, int(imglen) / imgwidth, false);
    // Any result other than QFM_OK counts as no finger, even when a frame was shown.
    return res == QFM_OK ? Capture::Finger : Capture::NoFinger;
}

std::optional<int> MyThread::fetchNameList()
{
    // The list holds 16 bytes for each slot plus 4, so a capacity of 40 needs 40 * 16 + 4 = 644
    // bytes.
    const int length = fpcount * QFM_NAME_SIZE + 4;
    if (length > ImageBufferSize) {
        Showstatic(QString("指纹容量 %1 的名单长度 %2 超出缓冲区 %3").arg(fpcount).arg(length).arg(ImageBufferSize));
        return std::nullopt;
    }
    // std::nullopt means only that the list would not fit. Otherwise the library's result is
    // returned, and the list replaces whatever image was in imagebuf.
    return qfmlib::CmdGetNameList(pHandle[0], Addr, imagebuf, unsigned(length));
}

void MyThread::Opentask()
{
    Showstatic("");
    const ControlsDisabled controls(*this);
    if (openSession()) {
        // imagebuf still holds the name list that openSession fetched last.
        ShowDbList(fpcount, imagebuf);
        Showstatic("打开设备成功");
    } else {
        Showstatic("打开设备失败");
    }
}

// CmdOpenUsb overwrites the table without closing what an earlier open put there.
void MyThread::releaseHandles()
{
    for (int index = 0; index < QFM_MAX_MODULES; ++index)
        if (pHandle[index] != 0)
            qfmlib::CmdCloseUsb(pHandle, index);
}

bool MyThread::openSession()
{
    // Closing earlier handles first keeps a second open from dropping them.
    releaseHandles();
    // Each step shows its result; the first that is not 1 ends the chain.
    auto step = [this](int result, const char *format) {
        Showstatic(withResult(format, result));
        return result == QFM_OK;
    };
    // The || chain short-circuits: each later call runs only if every earlier step succeeded.
    if (!step(qfmlib::CmdOpenUsb(pHandle, &Channel), "CmdOpenUsb ret = %d")
        || !step(qfmlib::CmdInitDevice(pHandle[0], Addr, psw), "CmdInitDevice ret = %d"))
        return false;
    unsigned char record[QFM_SYSINFO_SIZE] = {};
    if (!step(qfmlib::CmdGetSysinfo(pHandle[0], Addr, record), "CmdGetSysinfo ret=%d"))
        return false;
    // The module applies a written record when it restarts, so the library keeps the size
    // read here until the next open.
    fpcount = record[0] | record[1] << 8;
    fillToolSysinfo(record);
    if (!step(qfmlib::CmdSetSysinfo(pHandle[0], Addr, record), "CmdSetSysinfo ret=%d "))
        return false;
    unsigned char fingers[QFM_FINGER_LIST_SIZE] = {};
    // The finger list is read into this local array and then discarded.
    if (!step(qfmlib::CmdGetFingerList(pHandle[0], Addr, fingers, unsigned(fpcount)), "CmdGetFingerList ret = %d"))
        return false;
    const std::optional<int> listed = fetchNameList();
    // A list that is too long fails the open without printing a CmdGetNameList line.
    return listed && step(*listed, "CmdGetNameList ret = %d");
}

void MyThread::Closetask()
{
    // This task does not use ControlsDisabled, so the buttons are left disabled once it returns.
    // Only the handle at index 0 is closed.
    EnabledControl(false);
    const int r = qfmlib::CmdCloseUsb(pHandle, 0);
    Showstatic(withResult("CmdCloseUsb ret = %d", r));
    Showstatic(r == QFM_OK ? "关闭设备成功" : "关闭设备失败");
}

void MyThread::Getimagetask()
{
    const ControlsDisabled controls(*this);
    Showstatic("");
    // The loop stops when interruption is requested, on TooLong, on a finger, or after
    // PreviewAttempts tries. Only the last two cases skip the closing line.
    for (int i = 0; i < PreviewAttempts && !isInterruptionRequested(); ++i) {
        switch (captureOnce()) {
        case Capture::TooLong:
            return;
        case Capture::Finger:
            Showstatic("获取图像成功");
            return;
        case Capture::NoFinger:
            // The count shown goes down from 9 on the first attempt to 0 on the last.
            showWaiting(PreviewAttempts - 1 - i);
            break;
        }
    }
    Showstatic("预览结束");
}

void MyThread::Enrolltask()
{
    const ControlsDisabled controls(*this);
    Showstatic("");
    // id is passed to CmdGetEmptyID by address, and the value shown afterwards is whatever the
    // call left there.
    unsigned short id = v_fpid.toUShort(nullptr, 10);
    unsigned char name[QFM_NAME_SIZE] = {};
    const QByteArray utf8 = v_fingername.toUtf8();
    // The name is cut to 16 bytes with the rest left zero. A cut can split a UTF-8 character,
    // which nameFieldText allows for.
    std::memcpy(name, utf8.constData(), std::min<size_t>(size_t(utf8.size()), sizeof name));

    const int r = qfmlib::CmdGetEmptyID(pHandle[0], Addr, &id);
    Showstatic(QString::asprintf("CmdGetEmptyID ret = %d,newid=%d", r, id));
    if (r != QFM_OK) {
        return;
    }

    bool enrolled = false;
    bool waitForLift = false;
    // After a press-again result, waitForLift ignores further finger captures until a capture sees
    // no finger. The second press therefore has to be a new touch.
    for (int n = 0; n < EnrollAttempts && !isInterruptionRequested(); ++n) {
        const Capture capture = captureOnce();
        if (capture == Capture::TooLong) {
            return;
        }
        if (capture == Capture::NoFinger) {
            showWaiting(EnrollAttempts - 1 - n);
            waitForLift = false;
            continue;
        }
        if (waitForLift) {
            Showstatic("请抬起手指再按一次");
            continue;
        }
        const int e = qfmlib::CmdEnroll(pHandle[0], Addr, id, name);
        QThread::usleep(300);
        // Any result other than EnrollPressAgain ends the loop, and only QFM_OK counts as
        // enrolled.
        if (e != EnrollPressAgain) {
            enrolled = e == QFM_OK;
            break;
        }
        Showstatic("获取图像成功,请再次按同一枚手指");
        waitForLift = true;
    }

    if (enrolled) {
        const std::optional<int> listed = fetchNameList();
        // If the list does not fit, the task ends without either closing line, even though the
        // finger was enrolled.
        if (!listed) {
            return;
        }
        if (*listed == QFM_OK)
            ShowDbList(fpcount, imagebuf);
        Showstatic("注册指纹成功");
    } else {
        Showstatic("注册指纹失败");
    }
}

void MyThread::Searchtask()
{
    const ControlsDisabled controls(*this);
    Showstatic("");
    // nID and nSorce are shown only after a successful CmdSearch.
    unsigned short nID = 0xFFFF;
    unsigned short nSorce = 0;
    for (int i = 0; i < SearchAttempts && !isInterruptionRequested(); ++i) {
        const Capture capture = captureOnce();
        if (capture == Capture::TooLong)
            break;
        if (capture == Capture::NoFinger) {
            showWaiting(SearchAttempts - 1 - i);
            continue;
        }
        unsigned char name[QFM_NAME_SIZE] = {};
        // The timing covers only CmdSearch, in wall-clock milliseconds.
        const qint64 t0 = QDateTime::currentDateTime().toMSecsSinceEpoch();
        const int s = qfmlib::CmdSearch(pHandle[0], Addr, &nID, &nSorce, name);
        const qint64 t1 = QDateTime::currentDateTime().toMSecsSinceEpoch();
        if (s == QFM_OK) {
            Showstatic(QString("搜索成功   nID=%1 nSorce=%2 name=%3  耗时:%4s")
                           .arg(QString::number(nID), QString::number(nSorce), nameFieldText(name),
                                secondsText(t1 - t0)));
        } else {
            Showstatic("搜索失败");
        }
        // Either way the first finger ends the task, so each task makes at most one search.
        break;
    }
}

void MyThread::Delfptask()
{
    const ControlsDisabled controls(*this);
    // The end of the range comes from the name field. A non-numeric field parses as 0.
    const unsigned short start = v_fpid.toUShort(nullptr, 10);
    const unsigned short end = v_fingername.toUShort(nullptr, 10);
    Showstatic("");
    const int r = qfmlib::CmdDelFp(pHandle[0], Addr, start, end);
    Showstatic(QString::asprintf("CmdDelFp ret = %d  startid=%d endid=%d", r, start, end));
    const std::optional<int> listed = fetchNameList();
    if (listed) {
        Showstatic(withResult("CmdGetNameList ret = %d", *listed));
        if (*listed == QFM_OK)
            ShowDbList(fpcount, imagebuf);
        // The list shows what is left either way; the closing line tells whether the deletion worked.
        if (r != QFM_OK)
            Showstatic(withResult("删除指纹失败 ret = %d", r));
        else
            Showstatic(*listed == QFM_OK ? "删除指纹成功" : "删除指纹失败");
    }
}

void MyThread::Logtask()
{
    // This task needs no open device and disables no buttons.
    qfmlib::SetLog(v_fpid.toUShort(nullptr, 10), v_fingername.toUShort(nullptr, 10));
}
