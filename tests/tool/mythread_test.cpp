// The worker's tasks against the emulated module, through the real device library.
// Runs under umockdev-wrapper: each test builds a fresh module, and the worker's
// library finds it on /dev/bus/usb.
#include "MyThread.h"
#include "emulated_module.h"
#include "mainwindow.h"

#include <QRegularExpression>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>

using qfm::emu::EmulatedModule;
using qfm::emu::FaultKind;

namespace {
// Shown after the first good capture of an enrolment; the simulated person lifts the finger when
// it appears.
const QString PressAgain = QStringLiteral("获取图像成功,请再次按同一枚手指");
// Repeated while an enrolment waits for the sensor to be empty.
const QString LiftFirst = QStringLiteral("请抬起手指再按一次");
// The six status lines of a successful open, in order; the trailing space after the set-record
// line is part of its text. A failing step k keeps only the first k of them.
const QStringList OpenSteps = {"CmdOpenUsb ret = 1",  "CmdInitDevice ret = 1",   "CmdGetSysinfo ret=1",
                               "CmdSetSysinfo ret=1 ", "CmdGetFingerList ret = 1", "CmdGetNameList ret = 1"};

// A countdown line with the attempts left: preview counts from 9 down to 0, and search from 99
// down to 0.
QString waiting(int attemptsLeft)
{
    return QStringLiteral("请按指纹 ----等待超时[%1]").arg(attemptsLeft);
}

// Copies at most the field's size; the value-initialised field keeps zeros after a shorter name.
qfm::emu::Name nameField(const QByteArray &bytes)
{
    qfm::emu::Name name{};
    std::copy_n(bytes.constData(), qMin(bytes.size(), int(name.size())), name.begin());
    return name;
}

QByteArray bytesOf(const qfm::emu::Name &name)
{
    return QByteArray(reinterpret_cast<const char *>(name.data()), int(name.size()));
}

// Everything the worker reported, in order: per signal, and all four interleaved.
struct Reports {
    explicit Reports(MyThread &worker)
        : status(&worker, &MyThread::sign_Showstatic)
        , enabled(&worker, &MyThread::sign_EnabledControl)
        , lists(&worker, &MyThread::sign_ShowDbList)
        , images(&worker, &MyThread::sign_ImageView)
    {
        // Recorded on the worker thread; read only after the task has ended.
        auto record = [this](const QString &report) { sequence << report; };
        // A direct connection runs record on the emitting thread, in emission order, so the
        // sequence matches the worker's order exactly.
        QObject::connect(&worker, &MyThread::sign_Showstatic, &context, record, Qt::DirectConnection);
        QObject::connect(&worker, &MyThread::sign_EnabledControl, &context,
                         [record](bool on) { record(on ? "<enabled>" : "<disabled>"); }, Qt::DirectConnection);
        QObject::connect(&worker, &MyThread::sign_ShowDbList, &context, [record] { record("<list>"); },
                         Qt::DirectConnection);
        QObject::connect(&worker, &MyThread::sign_ImageView, &context, [record] { record("<frame>"); },
                         Qt::DirectConnection);
    }

    QStringList statuses() const
    {
        QStringList texts;
        for (const QList<QVariant> &emitted : status)
            texts << emitted.at(0).toString();
        return texts;
    }

    QList<bool> enabling() const
    {
        QList<bool> states;
        for (const QList<QVariant> &emitted : enabled)
            states << emitted.at(0).toBool();
        return states;
    }

    // Listed names by slot number, as the window would number them.
    QMap<int, QByteArray> lastList() const
    {
        QMap<int, QByteArray> names;
        if (lists.isEmpty())
            return names;
        // Records are 16 bytes per slot; a slot counts as occupied when its first byte is not
        // zero, as in the window's list.
        const int count = lists.last().at(0).toInt();
        const QByteArray records = lists.last().at(1).toByteArray();
        for (int slot = 0; slot < count; ++slot)
            if (records.at(slot * 16) != '\0')
                names.insert(slot, records.mid(slot * 16, 16));
        return names;
    }

    QSignalSpy status;
    QSignalSpy enabled;
    QSignalSpy lists;
    QSignalSpy images;
    QStringList sequence;
    QObject context;  // ends the recording connections with the reports
};
}

class TestMyThread : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void everyDeviceTaskFramesItsReportsWithTheControls_data();
    void everyDeviceTaskFramesItsReportsWithTheControls();
    void openConfiguresTheModuleAndListsItsLibrary();
    void openStopsAtTheFirstFailingStep_data();
    void openStopsAtTheFirstFailingStep();
    void previewWithoutFingerCountsDownAndShowsEveryFrame();
    void previewShowsNoFrameForAFailedCapture_data();
    void previewShowsNoFrameForAFailedCapture();
    void enrolmentWithPressesAndLifts();
    void enrolmentWaitsForTheFingerToBeLifted();
    void enrolmentNameField_data();
    void enrolmentNameField();
    void enrolmentWithoutAnEmptySlotEndsAtOnce();
    void searchFindsTheEnrolledFinger();
    void searchWithAnUnknownFingerFails();
    void searchWithoutFingerEndsAfterItsAttempts();
    void deletionRefreshesTheList_data();
    void deletionRefreshesTheList();
    void closingLeavesTheControlsDisabled();
    void openingAgainKeepsOneDescriptor();
    void nameListLargerThanTheBufferEndsTheTask();
    void imageLongerThanTheBufferEndsTheTask_data();
    void imageLongerThanTheBufferEndsTheTask();
    void requestsWhileATaskRunsAreIgnored();
    void closingTheWindowDuringATaskWaitsForIt();
    void unknownTaskCodesDoNothing_data();
    void unknownTaskCodesDoNothing();
    void searchTimeIsShownInTenths_data();
    void searchTimeIsShownInTenths();

private:
    // Runs one task to its end, so the reports can be read as soon as it returns.
    void runTask(int task, const QString &first = QString(), const QString &second = QString());
    void openModule();

    QTemporaryDir workDir;
    // A fresh module and worker are built for each test in init and dropped in cleanup.
    std::unique_ptr<EmulatedModule> module;
    std::unique_ptr<MyThread> worker;
};

void TestMyThread::initTestCase()
{
    // The library's log file goes to the working directory.
    QVERIFY(workDir.isValid());
    QVERIFY(QDir::setCurrent(workDir.path()));
}

void TestMyThread::init()
{
    qfm::emu::ModuleOptions options;
    // Short captures keep the tasks that make up to 100 attempts quick.
    options.captureTime = std::chrono::milliseconds(2);
    module = std::make_unique<EmulatedModule>(options);
    worker = std::make_unique<MyThread>();
}

void TestMyThread::cleanup()
{
    // The device is closed first, then the worker is dropped before the module, so no task
    // outlives the module it talks to.
    runTask(MyThread::CloseTask);
    worker.reset();
    module.reset();
}

void TestMyThread::runTask(int task, const QString &first, const QString &second)
{
    // Send_Task only sets the task; start() runs it on the worker's thread, and wait() blocks
    // until it has ended.
    QVERIFY(worker->Send_Task(task, first, second));
    worker->start();
    worker->wait();
}

void TestMyThread::openModule()
{
    runTask(MyThread::OpenTask);
    // The module's own state confirms that the open got through initialisation.
    QCOMPARE(module->state().initialised, true);
}

void TestMyThread::everyDeviceTaskFramesItsReportsWithTheControls_data()
{
    QTest::addColumn<int>("task");
    QTest::addColumn<QStringList>("sequence");

    // Open reports its empty first line before disabling the controls; every other task disables
    // them first.
    QTest::newRow("open") << int(MyThread::OpenTask)
                          << QStringList{"", "<disabled>"} + OpenSteps + QStringList{"<list>", "打开设备成功", "<enabled>"};
    QTest::newRow("preview") << int(MyThread::PreviewTask)
                             << QStringList{"<disabled>", "", "<frame>", "获取图像成功", "<enabled>"};
    QTest::newRow("enrolment") << int(MyThread::EnrollTask)
                               << QStringList{"<disabled>", "", "CmdGetEmptyID ret = 1,newid=1", "<frame>", "<list>",
                                              "注册指纹成功", "<enabled>"};
    QTest::newRow("search") << int(MyThread::SearchTask)
                            << QStringList{"<disabled>", "", "<frame>", "搜索失败", "<enabled>"};
    QTest::newRow("deletion") << int(MyThread::DeleteTask)
                              << QStringList{"<disabled>", "", "CmdDelFp ret = 1  startid=1 endid=1",
                                             "CmdGetNameList ret = 1", "<list>", "删除指纹成功", "<enabled>"};
    // Close ends without re-enabling the controls.
    QTest::newRow("close") << int(MyThread::CloseTask)
                           << QStringList{"<disabled>", "CmdCloseUsb ret = 1", "关闭设备成功"};
}

void TestMyThread::everyDeviceTaskFramesItsReportsWithTheControls()
{
    QFETCH(int, task);
    QFETCH(QStringList, sequence);
    openModule();
    // A finger that one press satisfies makes every capture task succeed at its first capture. The
    // "1", "1" arguments serve as the slot or ID range.
    module->setPressesNeeded(1);
    module->press(30);
    Reports reports(*worker);
    runTask(task, "1", "1");

    QCOMPARE(reports.sequence, sequence);
}

void TestMyThread::openConfiguresTheModuleAndListsItsLibrary()
{
    module->storeSlot(3, {EmulatedModule::fingerTemplate(5), nameField("张三")});
    module->storeSlot(70, {EmulatedModule::fingerTemplate(6), nameField("李四")});
    Reports first(*worker);
    runTask(MyThread::OpenTask);

    QCOMPARE(first.statuses(), QStringList{""} + OpenSteps + QStringList{"打开设备成功"});
    QCOMPARE(first.enabling(), (QList<bool>{false, true}));
    QCOMPARE(first.lists.size(), 1);
    // The list has the size the module reported before the tool wrote its record.
    QCOMPARE(first.lists.first().at(0).toInt(), 100);
    QCOMPARE(first.lastList().keys(), (QList<int>{3, 70}));
    QCOMPARE(first.lastList().value(3), bytesOf(nameField("张三")));

    const qfm::emu::SystemRecord record = module->systemRecord();
    const QByteArray written(reinterpret_cast<const char *>(record.data()), int(record.size()));
    // Capacity 40, 115200 baud, level 50, zeros elsewhere.
    QCOMPARE(written.toHex(), QByteArray("2800000000000000" "00c20100" "32" "00000000000000000000000000000000000000"));

    // Opening again resets the module, which then runs with the record written before.
    runTask(MyThread::CloseTask);
    Reports second(*worker);
    runTask(MyThread::OpenTask);
    QCOMPARE(second.statuses(), QStringList{""} + OpenSteps + QStringList{"打开设备成功"});
    QCOMPARE(second.lists.size(), 1);
    // After reopening, the module uses capacity 40, so the list covers slots 0 to 39 and slot 70
    // drops out.
    QCOMPARE(second.lists.first().at(0).toInt(), 40);
    QCOMPARE(second.lastList().keys(), QList<int>{3});
}

void TestMyThread::openStopsAtTheFirstFailingStep_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("failingStep");
    QTest::addColumn<QString>("failure");

    // Command 0 stands for unplugging the module rather than injecting a fault. A checksum fault
    // on a step's command makes that step report -5.
    QTest::newRow("no module") << 0 << 0 << "CmdOpenUsb ret = -1";
    QTest::newRow("initialisation") << 0x1000 << 1 << "CmdInitDevice ret = -5";
    QTest::newRow("reading the record") << 0x1001 << 2 << "CmdGetSysinfo ret=-5";
    QTest::newRow("writing the record") << 0x1002 << 3 << "CmdSetSysinfo ret=-5 ";
    QTest::newRow("finger list") << 0x1040 << 4 << "CmdGetFingerList ret = -5";
    QTest::newRow("name list") << 0x1050 << 5 << "CmdGetNameList ret = -5";
}

void TestMyThread::openStopsAtTheFirstFailingStep()
{
    QFETCH(int, command);
    QFETCH(int, failingStep);
    QFETCH(QString, failure);
    if (command == 0)
        module->unplug();
    else
        module->injectFault(command, FaultKind::Checksum);
    Reports reports(*worker);
    runTask(MyThread::OpenTask);

    QCOMPARE(reports.statuses(), (QStringList{""} + OpenSteps.mid(0, failingStep) + QStringList{failure, "打开设备失败"}));
    // The controls come back even after a failed open, but no list is sent.
    QCOMPARE(reports.enabling(), (QList<bool>{false, true}));
    QVERIFY(reports.lists.isEmpty());
}

void TestMyThread::previewWithoutFingerCountsDownAndShowsEveryFrame()
{
    openModule();
    Reports reports(*worker);
    runTask(MyThread::PreviewTask);

    QStringList expected{""};
    // Ten attempts without a finger give ten countdown lines and, as checked below, ten frames.
    for (int left = 9; left >= 0; --left)
        expected << waiting(left);
    QCOMPARE(reports.statuses(), expected << "预览结束");
    QCOMPARE(reports.enabling(), (QList<bool>{false, true}));
    QCOMPARE(reports.images.size(), 10);
    for (const QList<QVariant> &frame : reports.images) {
        QCOMPARE(frame.at(0).toByteArray().size(), 256 * 360);
        QCOMPARE(frame.at(1).toInt(), 256);
        QCOMPARE(frame.at(2).toInt(), 360);
    }
    // Each report keeps its own frame: the sensor's noise differs from capture to capture,
    // so frames that all shared the worker's buffer would all show the last one.
    QVERIFY(reports.images.first().at(0).toByteArray() != reports.images.last().at(0).toByteArray());
}

void TestMyThread::previewShowsNoFrameForAFailedCapture_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("fault");
    QTest::addColumn<int>("failures");
    QTest::addColumn<QStringList>("statuses");
    QTest::addColumn<int>("frames");

    // Without an answer there is no image length: nothing to fetch, nothing to show.
    QTest::newRow("capture not answered") << 0x100F << int(FaultKind::Timeout) << 3
                                          << QStringList{"", waiting(9), waiting(8), waiting(7), "获取图像成功"} << 1;
    // A fetch that broke off leaves old and new bytes mixed: not a frame either.
    QTest::newRow("image fetch broken off") << 0x1010 << int(FaultKind::ShortData) << 1
                                            << QStringList{"", "获取图像成功"} << 0;
}

void TestMyThread::previewShowsNoFrameForAFailedCapture()
{
    QFETCH(int, command);
    QFETCH(int, fault);
    QFETCH(int, failures);
    QFETCH(QStringList, statuses);
    QFETCH(int, frames);
    openModule();
    module->press(7);
    module->injectFault(command, FaultKind(fault), unsigned(failures));
    Reports reports(*worker);
    runTask(MyThread::PreviewTask);

    QCOMPARE(reports.statuses(), statuses);
    QCOMPARE(reports.images.size(), frames);
    if (reports.images.isEmpty())
        return;
    // The finger's ridges, not the empty sensor: dark and light pixels alike.
    const QByteArray frame = reports.images.first().at(0).toByteArray();
    // A spread of more than 100 grey levels separates a finger's ridges from an empty sensor.
    const auto [darkest, lightest] = std::minmax_element(reinterpret_cast<const uchar *>(frame.constData()),
                                                         reinterpret_cast<const uchar *>(frame.constData()) + frame.size());
    QVERIFY2(*lightest - *darkest > 100, qPrintable(QString("grey levels %1 to %2").arg(*darkest).arg(*lightest)));
}

void TestMyThread::enrolmentWithPressesAndLifts()
{
    openModule();
    module->press(21);
    // The person at the sensor: lifts when asked to press again, presses again once the
    // worker has seen the empty sensor.
    connect(worker.get(), &MyThread::sign_Showstatic, this, [this](const QString &status) {
        if (status == PressAgain)
            module->lift();
        else if (status.startsWith("请按指纹"))
            module->press(21);
    }, Qt::DirectConnection);
    Reports reports(*worker);
    runTask(MyThread::EnrollTask, "001", "张三");

    // The countdown lines come from the empty captures that follow each lift.
    QCOMPARE(reports.statuses(), (QStringList{"", "CmdGetEmptyID ret = 1,newid=1", PressAgain, waiting(48), PressAgain,
                                              waiting(46), "注册指纹成功"}));
    QCOMPARE(reports.enabling(), (QList<bool>{false, true}));
    QCOMPARE(reports.lastList().value(1), bytesOf(nameField("张三")));
    QVERIFY(module->slot(1).has_value());
}

void TestMyThread::enrolmentWaitsForTheFingerToBeLifted()
{
    openModule();
    module->press(21);
    Reports reports(*worker);
    runTask(MyThread::EnrollTask, "1", "张三");

    const QStringList statuses = reports.statuses();
    QCOMPARE(statuses.mid(0, 3), (QStringList{"", "CmdGetEmptyID ret = 1,newid=1", PressAgain}));
    // The finger is never lifted: 49 waiting lines, then the failure, with nothing stored and no
    // list sent.
    QCOMPARE(statuses.mid(3, 49), QStringList(QVector<QString>(49, LiftFirst).toList()));
    QCOMPARE(statuses.mid(52), QStringList{"注册指纹失败"});
    QVERIFY(!module->slot(1).has_value());
    QVERIFY(reports.lists.isEmpty());
}

void TestMyThread::enrolmentNameField_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("field");

    // The name's bytes fill a 16-byte field: shorter names are padded with zeros, and longer ones
    // are cut at 16 bytes.
    QTest::newRow("short name, zeros after it") << "张三" << QByteArray("张三").leftJustified(16, '\0');
    QTest::newRow("leading blank kept") << " 张三" << QByteArray(" 张三").leftJustified(16, '\0');
    QTest::newRow("16 bytes, no terminator") << "ABCDEFGHIJKLMNOP" << QByteArray("ABCDEFGHIJKLMNOP");
    // 15 letters plus the 3 bytes of a character make 18 bytes; the cut keeps only the character's
    // first byte.
    QTest::newRow("cut inside a character") << "ABCDEFGHIJKLMNO张" << QByteArray("ABCDEFGHIJKLMNO\xE5");
    QTest::newRow("empty") << "" << QByteArray(16, '\0');
}

void TestMyThread::enrolmentNameField()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, field);
    openModule();
    module->setPressesNeeded(1);
    module->press(30);
    Reports reports(*worker);
    runTask(MyThread::EnrollTask, "7", name);

    QCOMPARE(reports.statuses().last(), QStringLiteral("注册指纹成功"));
    QVERIFY(module->slot(7).has_value());
    QCOMPARE(bytesOf(module->slot(7)->name), field);
}

void TestMyThread::enrolmentWithoutAnEmptySlotEndsAtOnce()
{
    openModule();
    module->press(21);
    // A fault on this command makes the empty-slot query fail with -5, and the task ends before
    // any capture, so no frame is sent.
    module->injectFault(0x1030, FaultKind::Checksum);
    Reports reports(*worker);
    runTask(MyThread::EnrollTask, "1", "张三");

    QCOMPARE(reports.statuses(), (QStringList{"", "CmdGetEmptyID ret = -5,newid=1"}));
    QCOMPARE(reports.enabling(), (QList<bool>{false, true}));
    QVERIFY(reports.images.isEmpty());
}

void TestMyThread::searchFindsTheEnrolledFinger()
{
    module->storeSlot(4, {EmulatedModule::fingerTemplate(8), nameField("王五")});
    module->storeSlot(5, {EmulatedModule::fingerTemplate(9), nameField("李四")});
    openModule();
    // Finger 9 is the template stored in slot 5, so slot 5 is the expected match.
    module->press(9);
    Reports reports(*worker);
    runTask(MyThread::SearchTask);

    const QString result = reports.statuses().last();
    // The score and the time vary from run to run; the time is shown with one decimal.
    const QRegularExpression expected("^搜索成功   nID=5 nSorce=\\d+ name=李四  耗时:\\d+\\.\\ds$");
    QVERIFY2(expected.match(result).hasMatch(), qPrintable(result));
    QCOMPARE(reports.enabling(), (QList<bool>{false, true}));
}

void TestMyThread::searchWithAnUnknownFingerFails()
{
    module->storeSlot(5, {EmulatedModule::fingerTemplate(9), nameField("李四")});
    openModule();
    module->press(10);
    Reports reports(*worker);
    runTask(MyThread::SearchTask);

    // With a finger present there are no countdown lines, only the failure.
    QCOMPARE(reports.statuses(), (QStringList{"", "搜索失败"}));
}

void TestMyThread::searchWithoutFingerEndsAfterItsAttempts()
{
    openModule();
    Reports reports(*worker);
    runTask(MyThread::SearchTask);

    const QStringList statuses = reports.statuses();
    // 101 lines are the empty first line plus 100 countdown lines from 99 to 0; no result line
    // follows.
    QCOMPARE(statuses.size(), 101);
    QCOMPARE(statuses.at(1), waiting(99));
    QCOMPARE(statuses.last(), waiting(0));
    QCOMPARE(reports.enabling(), (QList<bool>{false, true}));
}

void TestMyThread::deletionRefreshesTheList_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("last");
    QTest::addColumn<int>("faultCommand");
    QTest::addColumn<int>("fault");
    // Chooses whether the fault hits the command's data on the way in or the response's data on
    // the way out.
    QTest::addColumn<int>("phase");
    QTest::addColumn<QStringList>("sequence");
    QTest::addColumn<QList<int>>("listed");

    const QString refreshed = QStringLiteral("CmdGetNameList ret = 1");
    QTest::newRow("deleted") << "001" << "002" << 0 << 0 << 0
                             << QStringList{"<disabled>", "", "CmdDelFp ret = 1  startid=1 endid=2", refreshed,
                                            "<list>", "删除指纹成功", "<enabled>"}
                             << QList<int>{3};
    // The closing line carries the deletion's own result; the list is still refreshed.
    QTest::newRow("range refused by the module")
        << "002" << "001" << 0 << 0 << 0
        << QStringList{"<disabled>", "", "CmdDelFp ret = 10  startid=2 endid=1", refreshed, "<list>",
                       "删除指纹失败 ret = 10", "<enabled>"}
        << QList<int>{1, 2, 3};
    // The request broke off: the module deleted nothing.
    QTest::newRow("request lost") << "001" << "002" << 0x1080 << int(FaultKind::ShortData)
                                  << int(qfm::emu::FaultPhase::CommandData)
                                  << QStringList{"<disabled>", "", "CmdDelFp ret = -7  startid=1 endid=2", refreshed,
                                                 "<list>", "删除指纹失败 ret = -7", "<enabled>"}
                                  << QList<int>{1, 2, 3};
    // With the refresh failing there is no list, so lastList is empty and the closing line carries
    // no code.
    QTest::newRow("refresh failed") << "001" << "002" << 0x1050 << int(FaultKind::Checksum)
                                    << int(qfm::emu::FaultPhase::ResponseData)
                                    << QStringList{"<disabled>", "", "CmdDelFp ret = 1  startid=1 endid=2",
                                                   "CmdGetNameList ret = -5", "删除指纹失败", "<enabled>"}
                                    << QList<int>{};
}

void TestMyThread::deletionRefreshesTheList()
{
    QFETCH(QString, first);
    QFETCH(QString, last);
    QFETCH(int, faultCommand);
    QFETCH(int, fault);
    QFETCH(int, phase);
    QFETCH(QStringList, sequence);
    QFETCH(QList<int>, listed);
    for (std::uint16_t slot : {1, 2, 3})
        module->storeSlot(slot, {EmulatedModule::fingerTemplate(slot), nameField("entry")});
    openModule();
    if (faultCommand != 0)
        module->injectFault(faultCommand, FaultKind(fault), qfm::emu::FaultPhase(phase));
    // Created after openModule, so the open's reports are left out.
    Reports reports(*worker);
    runTask(MyThread::DeleteTask, first, last);

    QCOMPARE(reports.sequence, sequence);
    QCOMPARE(reports.lastList().keys(), listed);
}

void TestMyThread::closingLeavesTheControlsDisabled()
{
    openModule();
    {
        Reports reports(*worker);
        runTask(MyThread::CloseTask);
        QCOMPARE(reports.statuses(), (QStringList{"CmdCloseUsb ret = 1", "关闭设备成功"}));
        QCOMPARE(reports.enabling(), QList<bool>{false});
        // Waits until the module sees its descriptor closed, so the second close finds nothing
        // open.
        QVERIFY(module->waitForOpenDescriptors(0, std::chrono::seconds(10)));
    }
    Reports again(*worker);
    runTask(MyThread::CloseTask);
    // Closing with nothing open returns 0 and is reported as a failure; the controls stay
    // disabled.
    QCOMPARE(again.statuses(), (QStringList{"CmdCloseUsb ret = 0", "关闭设备失败"}));
    QCOMPARE(again.enabling(), QList<bool>{false});
}

void TestMyThread::openingAgainKeepsOneDescriptor()
{
    openModule();
    Reports reports(*worker);
    // Opening while already open still reports full success.
    runTask(MyThread::OpenTask);
    QCOMPARE(reports.statuses(), QStringList{""} + OpenSteps + QStringList{"打开设备成功"});

    // One close must leave nothing open: the first open's descriptor went with the second open.
    runTask(MyThread::CloseTask);
    QVERIFY2(module->waitForOpenDescriptors(0, std::chrono::seconds(10)),
             qPrintable(QString("%1 descriptors still open").arg(module->openDescriptors())));
}

void TestMyThread::nameListLargerThanTheBufferEndsTheTask()
{
    // A module that names 20000 slots and refuses the tool's record keeps that size.
    qfm::emu::SystemRecord huge = module->systemRecord();
    // The capacity is stored little-endian in the record's first two bytes.
    huge[0] = 20000 & 0xFF;
    huge[1] = 20000 >> 8;
    module->setSystemRecord(huge);
    // The tool's record is refused, so the module keeps 20000.
    module->injectFault(0x1002, FaultKind::Checksum);
    runTask(MyThread::OpenTask);
    Reports reports(*worker);
    runTask(MyThread::DeleteTask, "1", "1");

    // 20000 slots × 16 bytes + 4 = 320004, which is larger than the 262144 the buffer allows.
    QCOMPARE(reports.statuses().last(), QStringLiteral("指纹容量 20000 的名单长度 320004 超出缓冲区 262144"));
    QVERIFY(reports.lists.isEmpty());
    QCOMPARE(reports.enabling(), (QList<bool>{false, true}));
}

void TestMyThread::imageLongerThanTheBufferEndsTheTask_data()
{
    QTest::addColumn<int>("task");
    QTest::addColumn<QStringList>("before");

    QTest::newRow("preview") << int(MyThread::PreviewTask) << QStringList{""};
    QTest::newRow("enrolment") << int(MyThread::EnrollTask) << QStringList{"", "CmdGetEmptyID ret = 1,newid=1"};
    QTest::newRow("search") << int(MyThread::SearchTask) << QStringList{""};
}

void TestMyThread::imageLongerThanTheBufferEndsTheTask()
{
    QFETCH(int, task);
    QFETCH(QStringList, before);
    openModule();
    module->press(12);
    // The capture reports an image length of 262400, which is larger than the buffer; clearLogs
    // leaves only this task's commands in the log.
    module->injectFault(0x100F, FaultKind::Oversize);
    module->clearLogs();
    Reports reports(*worker);
    runTask(task, "1", "张三");

    QCOMPARE(reports.statuses(), before + QStringList{"图像长度 262400 超出缓冲区 262144"});
    QCOMPARE(reports.enabling(), (QList<bool>{false, true}));
    QVERIFY(reports.images.isEmpty());
    // The capture was the task's last command: no image was fetched into the buffer.
    const std::vector<qfm::emu::CommandRecord> commands = module->commandLog();
    QVERIFY(!commands.empty());
    QCOMPARE(int(commands.back().command), 0x100F);
}

void TestMyThread::requestsWhileATaskRunsAreIgnored()
{
    openModule();
    // Slower captures keep the search busy long enough for the second request to find the worker
    // running.
    module->setCaptureTime(std::chrono::milliseconds(10));
    Reports reports(*worker);
    QVERIFY(worker->Send_Task(MyThread::SearchTask, QString(), QString()));
    worker->start();
    QVERIFY(!worker->Send_Task(MyThread::OpenTask, QString(), QString()));
    // Starting a thread that is already running does nothing.
    worker->start();
    worker->wait();
    QCOMPARE(reports.statuses().size(), 101);
    QVERIFY(!reports.statuses().contains("CmdOpenUsb ret = 1"));

    // The task fields were left alone: the next start searches again.
    worker->start();
    worker->wait();
    // Two full searches of 101 lines each. Index 101 is the second search's empty first line, and
    // index 102 is its first countdown line.
    QCOMPARE(reports.statuses().size(), 202);
    QCOMPARE(reports.statuses().at(102), waiting(99));
}

void TestMyThread::closingTheWindowDuringATaskWaitsForIt()
{
    // The window brings its own worker; the test's worker is rebuilt at the end so that cleanup
    // finds one.
    worker.reset();
    auto window = std::make_unique<MainWindow>();
    QSignalSpy statuses(&window->worker(), &MyThread::sign_Showstatic);
    window->OnBtnopen();
    window->worker().wait();
    module->setCaptureTime(std::chrono::milliseconds(20));
    // The spy records on the worker's thread, so it is read only once the worker has ended;
    // the search's first report is seen through a flag of its own.
    std::atomic<bool> searching{false};
    QObject::connect(&window->worker(), &MyThread::sign_Showstatic, &statuses, [&searching] { searching = true; },
                     Qt::DirectConnection);
    window->OnBtnsearch();
    // The search has begun once its first status arrives.
    QTRY_VERIFY(searching);
    window.reset();

    // The search stopped early rather than outliving the window.
    QVERIFY(statuses.size() < 8 + 101);
    worker = std::make_unique<MyThread>();
}

void TestMyThread::unknownTaskCodesDoNothing_data()
{
    QTest::addColumn<int>("task");
    QTest::newRow("0") << 0;
    QTest::newRow("1") << 1;
    QTest::newRow("9") << 9;
}

void TestMyThread::unknownTaskCodesDoNothing()
{
    QFETCH(int, task);
    // The module's command count proves that nothing reached the device.
    const unsigned long commandsBefore = module->state().commands;
    Reports reports(*worker);
    runTask(task);
    QVERIFY(reports.status.isEmpty() && reports.enabled.isEmpty() && reports.lists.isEmpty() && reports.images.isEmpty());
    QCOMPARE(module->state().commands, commandsBefore);
}

void TestMyThread::searchTimeIsShownInTenths_data()
{
    QTest::addColumn<qint64>("milliseconds");
    QTest::addColumn<QString>("shown");
    QTest::newRow("345 ms") << qint64(345) << "0.3";
    QTest::newRow("1234 ms") << qint64(1234) << "1.2";
    // 2050 ms is the case where cutting to tenths and rounding half up differ.
    QTest::newRow("2050 ms") << qint64(2050) << "2.0";
}

void TestMyThread::searchTimeIsShownInTenths()
{
    QFETCH(qint64, milliseconds);
    QFETCH(QString, shown);
    QCOMPARE(secondsText(milliseconds), shown);
}

QTEST_MAIN(TestMyThread)
#include "mythread_test.moc"
