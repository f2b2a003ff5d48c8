#include "MyThread.h"
#include "seal.h"

#include "base64_codec.h"
#include "Md5sum.h"
#include "Myini.h"
#include "QFM_Interface.h"
#include "device_library.h"
#include "Tea.h"
#include "service_contract.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDebug>
#include <QLibrary>
#include <QMutexLocker>

#include <cstring>
#include <vector>

using namespace qfm::service;

namespace {

const int kDigestSize = 16;
const int kTemplateMax = 1024;
const int kBlockMax = kTemplateMax + kDigestSize;
const size_t kSealedTextMax = 4 * ((kBlockMax + 2) / 3);

// The seal key depends on the user id only, so a sealed value survives a rename of
// its finger but cannot be opened under another id.
void sealKey(const QString &id, unsigned char key[kDigestSize])
{
    const QByteArray local = id.toLocal8Bit();
    MDString(local.constData(), key);
}

} // namespace

void ens(QString v_fpid, const unsigned char *fpdata, int fplen, char *base64)
{
    if (fplen < 0)
        fplen = 0;
    std::vector<unsigned char> block(static_cast<size_t>(fplen) + kDigestSize);
    if (fplen > 0)
        std::memcpy(block.data(), fpdata, static_cast<size_t>(fplen));
    MDPrefix(block.data(), static_cast<size_t>(fplen), block.data() + fplen);

    unsigned char key[kDigestSize];
    sealKey(v_fpid, key);
    FileEncrpt(key, block.data(), static_cast<int>(block.size()));
    base64_encode(block.data(), static_cast<int>(block.size()), base64);
}

int dec(QString v_fpid, const char *base64, int fpno, unsigned char *fpdata)
{
    // Decode only what fits one template slot and its digest; anything longer is
    // no sealed template.
    unsigned char block[3 * (kSealedTextMax / 4)];
    int blockLen = -1;
    if (std::strlen(base64) <= kSealedTextMax)
        blockLen = base64_decode(base64, block);

    bool intact = blockLen >= kDigestSize && blockLen <= kBlockMax;
    int templateLen = blockLen - kDigestSize;
    if (intact) {
        unsigned char key[kDigestSize];
        sealKey(v_fpid, key);
        FileDecrpt(key, block, blockLen);

        unsigned char digest[kDigestSize];
        MDPrefix(block, static_cast<size_t>(templateLen), digest);
        intact = std::memcmp(digest, block + templateLen, kDigestSize) == 0;
    }
    if (!intact) {
        qDebug("未知指纹\r\n");
        return 0;
    }
    if (templateLen > 0)
        std::memcpy(fpdata + fpno * templateLen, block, static_cast<size_t>(templateLen));
    return 1;
}

namespace {

// Sizes and constants of the module's protocol as the tasks use them.
const uint16_t kWorkingTemplate = 0xFFFE;
const int kNameSize = 16;
const int kSealedTextSize = 2048;
const int kMatchSlots = 10;
const unsigned char kScorePreset = 50;
const unsigned char kPoorScore = 50;
const uint8_t kOpenAttempts = 5;
const int kReportEvery = 40;
const uint32_t kModulePassword = 0;

using Fun_WriteLog = decltype(&::WriteLog);
using Fun_CmdOpenUsb = decltype(&::CmdOpenUsb);
using Fun_CmdCloseUsb = decltype(&::CmdCloseUsb);
using Fun_CmdInitDevice = decltype(&::CmdInitDevice);
using Fun_CmdGetImage = decltype(&::CmdGetImage);
using Fun_CmdCharExt = decltype(&::CmdCharExt);
using Fun_CmdEnroll = decltype(&::CmdEnroll);
using Fun_CmdMatchFp = decltype(&::CmdMatchFp);
using Fun_CmdUpFp = decltype(&::CmdUpFp);

// The exports the service calls, bound by name; null while the library or the export
// is missing.
struct BoundExports {
    Fun_WriteLog WriteLog = nullptr;
    Fun_CmdOpenUsb CmdOpenUsb = nullptr;
    Fun_CmdCloseUsb CmdCloseUsb = nullptr;
    Fun_CmdInitDevice CmdInitDevice = nullptr;
    Fun_CmdGetImage CmdGetImage = nullptr;
    Fun_CmdCharExt CmdCharExt = nullptr;
    Fun_CmdEnroll CmdEnroll = nullptr;
    Fun_CmdMatchFp CmdMatchFp = nullptr;
    Fun_CmdUpFp CmdUpFp = nullptr;

    bool canEnroll() const
    {
        return CmdOpenUsb && CmdCloseUsb && CmdInitDevice && CmdGetImage && CmdEnroll && CmdUpFp;
    }
    bool canVerify() const
    {
        return CmdOpenUsb && CmdCloseUsb && CmdInitDevice && CmdGetImage && CmdCharExt && CmdMatchFp
            && WriteLog;
    }
};

BoundExports library;

// Hands one line to the library's log; the format starts with the source position.
template <typename... Args>
void writeLog(const char *format, Args... args)
{
    char logFile[] = "qfmlog.txt";
    library.WriteLog(logFile, format, args...);
}

// A capture counts as a new press only after three attempts in a row found no image.
class LiftDetector
{
public:
    void missed()
    {
        if (++isupcount > 2)
            isupfinger = 1;
    }
    // True when this captured image is a new press; the next one needs a lift again.
    bool captured()
    {
        isupcount = 0;
        const bool fresh = isupfinger != 0;
        isupfinger = 0;
        return fresh;
    }

private:
    uint8_t isupcount = 0;
    uint8_t isupfinger = 0;
};

} // namespace

MyThread::MyThread()
    : v_threadstatus(TaskIdle), pHandle{}, Addr(0), psw(kModulePassword), Channel(0)
{
    Loadlib();
}

MyThread::~MyThread()
{
    Send_Task(TaskStop, QString(), QString());
    wait();
    closeDevice();
}

void MyThread::Loadlib()
{
    lib = std::make_unique<QLibrary>(qfm::deviceLibraryPath());
    if (!lib->load()) {
        qDebug("load so fail");
        return;
    }
    qDebug("load so success v1.3");
    qfm::bindExport(*lib, "WriteLog", library.WriteLog);
    qfm::bindExport(*lib, "CmdOpenUsb", library.CmdOpenUsb);
    qfm::bindExport(*lib, "CmdCloseUsb", library.CmdCloseUsb);
    qfm::bindExport(*lib, "CmdInitDevice", library.CmdInitDevice);
    qfm::bindExport(*lib, "CmdGetImage", library.CmdGetImage);
    qfm::bindExport(*lib, "CmdCharExt", library.CmdCharExt);
    qfm::bindExport(*lib, "CmdEnroll", library.CmdEnroll);
    qfm::bindExport(*lib, "CmdMatchFp", library.CmdMatchFp);
    qfm::bindExport(*lib, "CmdUpFp", library.CmdUpFp);
}

void MyThread::Send_Task(int cmdtype, QString fpid, QString fingername)
{
    QMutexLocker lock(&taskMutex);
    // The finger name takes no part in a verification.
    const bool sameRequest = cmdtype == v_threadstatus.loadAcquire() && fpid == v_fpid
        && (cmdtype == TaskVerify || (cmdtype == TaskEnroll && fingername == v_fingername));
    if (!sameRequest)
        ++generation;
    v_fpid = fpid;
    v_fingername = fingername;
    ++handedOver;
    v_threadstatus.storeRelease(cmdtype);
}

void MyThread::startTask()
{
    {
        QMutexLocker lock(&taskMutex);
        if (passRunning)
            return;
        passRunning = true;
    }
    // A pass that found nothing more to do may still be leaving run().
    wait();
    start();
}

bool MyThread::current(const TaskRun &run)
{
    QMutexLocker lock(&taskMutex);
    return generation == run.generation;
}

bool MyThread::decide(const TaskRun &run)
{
    QMutexLocker lock(&taskMutex);
    if (generation != run.generation)
        return false;
    decided = handedOver;
    return true;
}

QString MyThread::MakeQstringjson1(int item, int subcode)
{
    if (item == 1)
        return QString::asprintf("{\"progress\":%d}", subcode);
    if (item == 2)
        return QString::asprintf("{\"subcode\":%d}", subcode);
    return QString();
}

// Runs the task handed over, then every task handed over while it ran that no later
// one replaced, so that each request that stands gets its final report.
void MyThread::run()
{
    for (;;) {
        TaskRun taskRun;
        {
            QMutexLocker lock(&taskMutex);
            taskRun = {v_threadstatus.loadAcquire(), generation, v_fpid, v_fingername};
            decided = handedOver;
        }
        const int task = taskRun.task;
        const int channel = task == TaskEnroll ? EnrolmentChannel : task == TaskVerify ? VerificationChannel : -1;
        // A library without an export the task calls is refused like a missing library.
        const bool bound = task == TaskEnroll ? library.canEnroll() : task == TaskVerify ? library.canVerify() : true;
        if (!lib || !lib->isLoaded() || !bound) {
            if (channel >= 0 && decide(taskRun)) {
                // Without the library there is no log to write to.
                if (library.WriteLog)
                    writeLog("[%s %s(%d)]:MyThread::run 加载库失败\r\n", __FILE__, "run", __LINE__);
                else
                    qDebug("MyThread::run 加载库失败");
                emit doWork(channel, channel == EnrolmentChannel ? int(EnrollNotDone) : int(VerifyNoMatch), QString());
            }
        } else if (task == TaskEnroll) {
            Enrolltask(taskRun);
        } else if (task == TaskVerify) {
            Searchtask(taskRun);
        }

        QMutexLocker lock(&taskMutex);
        const int next = v_threadstatus.loadAcquire();
        if ((next == TaskEnroll || next == TaskVerify) && handedOver != decided)
            continue;
        v_threadstatus.storeRelease(TaskIdle);
        passRunning = false;
        return;
    }
}

// The head every turn of a task shares: the generation, then the opening step (only a
// negative result of the last command reopens the module, five attempts a second apart
// at most, closing what an earlier opening left open), then one capture attempt. False
// when the task ends: replaced, or the module could not be opened (reported).
bool MyThread::nextCapture(const TaskRun &run, int &ret, uint8_t &trycount, unsigned char &imgsorce)
{
    while (current(run)) {
        if (trycount == 0) {
            if (decide(run)) {
                if (run.task == TaskEnroll)
                    emit doWork(EnrolmentChannel, EnrollNoDevice, QString());
                else
                    emit doWork(VerificationChannel, VerifyNoDevice, QString());
            }
            return false;
        }
        if (ret < 0) {
            --trycount;
            closeDevice();
            ret = library.CmdOpenUsb(pHandle, &Channel);
            if (ret == 1)
                ret = library.CmdInitDevice(pHandle[0], Addr, psw);
        } else {
            ret = 1;
        }
        if (ret != 1) {
            QThread::sleep(1);
            continue;
        }
        trycount = kOpenAttempts;

        unsigned int imglen = 0;
        imgsorce = kScorePreset;
        ret = library.CmdGetImage(pHandle[0], Addr, &imglen, &imgsorce);
        return true;
    }
    return false;
}

void MyThread::closeDevice()
{
    if (!library.CmdCloseUsb)
        return;
    for (int i = 0; i < int(sizeof(pHandle) / sizeof(pHandle[0])); ++i)
        library.CmdCloseUsb(pHandle, i);
}

void MyThread::Enrolltask(const TaskRun &run)
{
    int ret = -1;
    uint8_t trycount = kOpenAttempts;
    LiftDetector lift;
    unsigned char inname[kNameSize] = {};
    unsigned char imgsorce = 0;

    while (nextCapture(run, ret, trycount, imgsorce)) {
        emit doWork(EnrolmentChannel, EnrollProgress, MakeQstringjson1(ProgressMessage, imgsorce));
        if (ret != 1) {
            lift.missed();
            continue;
        }
        if (!lift.captured()) {
            emit doWork(EnrolmentChannel, EnrollProgress, MakeQstringjson1(ProgressMessage, kPressedProgress));
            continue;
        }
        ret = library.CmdEnroll(pHandle[0], Addr, kWorkingTemplate, inname);
        emit doWork(EnrolmentChannel, EnrollProgress, MakeQstringjson1(ProgressMessage, kPressedProgress));
        if (ret != 1)
            continue;

        unsigned char templete[kTemplateMax] = {};
        unsigned char fpname[kNameSize] = {};
        unsigned short charlen = 0;
        ret = library.CmdUpFp(pHandle[0], Addr, kWorkingTemplate, &charlen, templete, fpname);
        if (ret != 1 || charlen > kTemplateMax)
            continue;
        storeTemplate(run, templete, charlen);
        return;
    }
}

void MyThread::storeTemplate(const TaskRun &run, const unsigned char *templete, int length)
{
    // A request handed over from here on is a new one, and this template is never
    // stored under its id.
    if (!decide(run))
        return;
    char base64[kSealedTextSize] = {};
    ens(run.id, templete, length, base64);
    const bool stored = MyIni().Ini_FpAdd(kStoreDirectory, run.id, run.finger, base64);
    emit taskDecided(EnrolmentChannel, stored ? int(EnrollStored) : int(EnrollNotDone), run.id);
}

void MyThread::Searchtask(const TaskRun &run)
{
    int ret = -1;
    uint8_t trycount = kOpenAttempts;
    uint8_t timecount = 0;
    LiftDetector lift;
    unsigned char imgsorce = 0;

    while (nextCapture(run, ret, trycount, imgsorce)) {
        if (imgsorce < kPoorScore)
            imgsorce = 0;
        if (timecount % kReportEvery == 0 && imgsorce == 0)
            emit doWork(VerificationChannel, VerifyRetry, MakeQstringjson1(SubcodeMessage, RetryPoorCapture));
        ++timecount;
        if (ret != 1) {
            lift.missed();
            continue;
        }
        if (!lift.captured()) {
            if (timecount % kReportEvery == 0)
                emit doWork(VerificationChannel, VerifyRetry, MakeQstringjson1(SubcodeMessage, RetryNotLifted));
            continue;
        }
        ret = library.CmdCharExt(pHandle[0], Addr);
        if (ret != 1) {
            emit doWork(VerificationChannel, VerifyRetry, MakeQstringjson1(SubcodeMessage, RetryPoorCapture));
            continue;
        }
        const int outcome = matchPress(run.id);
        if (decide(run))
            emit taskDecided(VerificationChannel, outcome, run.id);
        break;
    }
    closeDevice();
}

// VerifyMatch when the module matched a finger of user id (with no id: of the user
// listed last), VerifyNoMatch otherwise. The module matches against a copy of the
// tables, and the name comes from the same copy, so that no lock is held while the
// module works and a listing cannot change the tables in between.
int MyThread::matchPress(const QString &id)
{
    VerificationTables tables = MyIni().verificationTablesFor(kStoreDirectory, id);
    unsigned short nID = 0;
    unsigned short nSorce = 0;
    const int ret = library.CmdMatchFp(pHandle[0], Addr, kMatchSlots,
                                   reinterpret_cast<unsigned char *>(tables.templates.data()), &nID, &nSorce);
    // A match number that names no loaded finger cannot be a match.
    if (ret != 1 || nID == 0 || nID > tables.names.size())
        return VerifyNoMatch;
    const QByteArray name = tables.names.at(nID - 1).toUtf8();
    writeLog("[%s %s(%d)]:认证指纹 = %s\r\n", __FILE__, "Searchtask", __LINE__, name.constData());
    return VerifyMatch;
}
