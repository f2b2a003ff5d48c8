// The window's own behaviour: its start state, the parsing of its dialogs and the
// display slots. No module is attached, so every task the window starts fails in the
// library at once; the worker's status lines show what the window handed over.
#include "mainwindow.h"
#include "modal_answers.h"

#include <DLabel>
#include <DTitlebar>

#include <QDir>
#include <QFile>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/inotify.h>
#include <unistd.h>

// Registered so that a data row can carry a dialog answer in a column of its own, as
// logQuestionSwitchesTheLibraryLog_data does.
Q_DECLARE_METATYPE(ModalAnswers::Answer)
using WindowRequest = void (MainWindow::*)();
// A pointer to a parameterless MainWindow slot, registered so that typedInput's rows can choose
// between the enrolment and deletion slots.
Q_DECLARE_METATYPE(WindowRequest)

namespace {
// The status label's starting text: WindowParts finds the status label by it, and
// cancelledDialogsStartNothing checks that it is still shown afterwards.
const QString Slogan = QStringLiteral("Corvalix——致力于打造最好的国产操作系统适配软件");
// The message box text expected whenever typed input is refused.
const QString InputError = QStringLiteral("输入数据错误");
// The five buttons that stay disabled until a device is open. Their order is also their layout
// order below the open button, which partsSitWhereTheyBelong_data relies on.
const QStringList DeviceButtons = {"预览图像", "注册人员", "搜索人员", "删除人员", "关闭设备"};
// The colour of the default picture at pixel (2, 2), which tells the default picture apart from a
// shown frame.
const QColor DefaultPictureGround("#eef4fb");

// The widgets a person sees, found the way a person finds them: by text and place.
struct WindowParts {
    // Each search keeps the last match, so a member stays null when nothing matches; the tests
    // check those members with QVERIFY before using them. Buttons are keyed by their text, so two
    // buttons with the same text would leave only the later one in the map.
    explicit WindowParts(MainWindow &window)
    {
        for (auto *label : window.findChildren<Dtk::Widget::DLabel *>())
            if (label->text() == Slogan)
                status = label;
        for (auto *label : window.findChildren<QLabel *>())
            if (label->maximumSize() == QSize(256, 288))
                view = label;
        list = window.findChild<QListView *>();
        for (auto *button : window.findChildren<QPushButton *>())
            buttons.insert(button->text(), button);
    }

    // Reads column 0 of every row, giving an empty list while the view has no model yet.
    QStringList listLines() const
    {
        QStringList lines;
        if (const QAbstractItemModel *model = list->model())
            for (int row = 0; row < model->rowCount(); ++row)
                lines << model->index(row, 0).data().toString();
        return lines;
    }

    // A view without a pixmap yields a null image, which imageFramesAreShownGreyAndStretched
    // checks after sending a frame of height 0.
    QImage shownImage() const { return view->pixmap(Qt::ReturnByValue).toImage(); }

    QLabel *status = nullptr;
    QLabel *view = nullptr;
    QListView *list = nullptr;
    QMap<QString, QPushButton *> buttons;
};

// Builds fixed 16-byte records: shorter names are padded with zeros and longer ones are cut. For
// example, "张三" is 6 UTF-8 bytes plus 10 zeros, and "" is 16 zeros, which stands for an empty
// slot.
QByteArray nameRecords(const QList<QByteArray> &names)
{
    QByteArray records;
    for (QByteArray name : names)
        records += name.leftJustified(16, '\0', true);
    return records;
}

// The first icon a main window takes, seen in the event that tells the window of it.
struct WindowIconSpy : QObject {
    // Installed on the application itself, so it also sees events of a window created after the
    // spy.
    WindowIconSpy() { qApp->installEventFilter(this); }
    ~WindowIconSpy() override { qApp->removeEventFilter(this); }
    // Only the first icon change of a MainWindow is kept, so a later theme icon cannot replace it.
    // Returning false lets the event reach the window as usual.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::WindowIconChange && first.isNull())
            if (auto *window = qobject_cast<MainWindow *>(watched))
                first = window->windowIcon();
        return false;
    }
    QIcon first;
};

// Runs a slot that opens dialogs, answers them, and waits for any task it started.
struct Interaction {
    // Members are built before the body runs: the spy therefore catches every status, and the
    // answer timer is running before act() opens a modal dialog whose event loop lets it fire.
    // wait() returns at once if no task was started.
    Interaction(MainWindow &window, const std::function<void()> &act, QList<ModalAnswers::Answer> answers)
        : statuses(&window.worker(), &MyThread::sign_Showstatic)
        , answers(std::move(answers))
    {
        act();
        window.worker().wait();
    }

    // The lambda captures the window by reference; this is fine because it runs only inside the
    // delegated constructor.
    Interaction(MainWindow &window, void (MainWindow::*slot)(), QList<ModalAnswers::Answer> answers)
        : Interaction(window, [&window, slot] { (window.*slot)(); }, std::move(answers))
    {
    }

    QStringList statusTexts() const
    {
        QStringList texts;
        for (const QList<QVariant> &emitted : statuses)
            texts << emitted.at(0).toString();
        return texts;
    }

    // Declared before answers, so it exists before the answer timer starts. It records on the
    // worker's thread and is read only after wait().
    QSignalSpy statuses;
    ModalAnswers answers;
};
}

class TestMainWindow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void startsWithOnlyOpenEnabledAndTheDefaultPicture();
    void windowIconIsTheInstalledOneWhateverTheWorkingDirectoryHolds();
    void partsSitWhereTheyBelong_data();
    void partsSitWhereTheyBelong();
    void typedInput_data();
    void typedInput();
    void cancelledDialogsStartNothing();
    void nameListShowsOccupiedSlots();
    void imageFramesAreShownGreyAndStretched();
    void closingShowsDefaultPictureAndLeavesOnlyOpen();
    void logQuestionSwitchesTheLibraryLog_data();
    void logQuestionSwitchesTheLibraryLog();

private:
    // Lives for the whole test run and becomes the working directory, so the library's log and the
    // planted icon stay inside it.
    QTemporaryDir workDir;
};

void TestMainWindow::initTestCase()
{
    QVERIFY(workDir.isValid());
    // The library writes its log into the working directory.
    QVERIFY(QDir::setCurrent(workDir.path()));
}

void TestMainWindow::startsWithOnlyOpenEnabledAndTheDefaultPicture()
{
    MainWindow window;
    WindowParts parts(window);
    QVERIFY(parts.status);
    QVERIFY(parts.view);
    // The window's fixed size.
    QCOMPARE(window.size(), QSize(570, 370));
    QVERIFY(parts.buttons.value("打开设备")->isEnabled());
    for (const QString &text : DeviceButtons)
        QVERIFY2(!parts.buttons.value(text)->isEnabled(), qPrintable(text));
    QVERIFY(parts.listLines().isEmpty());

    // The default picture fills the whole 256×288 view.
    const QImage shown = parts.shownImage();
    QCOMPARE(shown.size(), QSize(256, 288));
    QCOMPARE(shown.pixelColor(2, 2), DefaultPictureGround);
}

// The tool runs as root from a folder of the user's choosing: a picture planted there
// under the icon's name is never opened (parsing it as root is the danger), and the
// window takes the installed icon (until the title bar puts its theme icon in its place).
void TestMainWindow::windowIconIsTheInstalledOneWhateverTheWorkingDirectoryHolds()
{
    // The installed icon sits in img/logo.png beside the test executable. The planted copy has the
    // same size but is solid red, so it cannot pass as the installed one.
    const QImage installed(QCoreApplication::applicationDirPath() + QStringLiteral("/img/logo.png"));
    QVERIFY(!installed.isNull());
    QVERIFY(QDir(workDir.path()).mkpath(QStringLiteral("img")));
    const QString plantedPath = workDir.filePath(QStringLiteral("img/logo.png"));
    QImage planted(installed.size(), QImage::Format_ARGB32);
    planted.fill(Qt::red);
    QVERIFY(planted.save(plantedPath));
    // Non-blocking, so the read below returns at once with -1 when no open event was queued,
    // rather than waiting forever.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    QVERIFY(inotify_add_watch(watch, QFile::encodeName(plantedPath).constData(), IN_OPEN) >= 0);

    // Created before the window, so the window's first icon change is caught.
    WindowIconSpy icons;
    {
        // The window lives only inside this scope, so all its file access has ended before the
        // watch is read.
        MainWindow window;
    }
    char events[4096];
    // Any positive byte count means at least one open of the planted file was queued.
    const bool opened = read(watch, events, sizeof events) > 0;
    close(watch);
    // Removed before the checks, because a failing QVERIFY leaves the function and would otherwise
    // leave the file behind.
    QDir(workDir.filePath(QStringLiteral("img"))).removeRecursively();
    QVERIFY2(!opened, "the working directory's img/logo.png was opened");
    QVERIFY(!icons.first.isNull());
    // Both images are converted to one format so that only the pixels are compared.
    QCOMPARE(icons.first.pixmap(installed.size()).toImage().convertToFormat(QImage::Format_ARGB32),
             installed.convertToFormat(QImage::Format_ARGB32));
}

void TestMainWindow::partsSitWhereTheyBelong_data()
{
    QTest::addColumn<QString>("part");  // a label's or button's text, or the image view or list
    QTest::addColumn<bool>("onCentralWidget");
    QTest::addColumn<QRect>("geometry");

    // Labels sit on the central widget, while buttons are children of the window itself.
    QTest::newRow("status line") << Slogan << true << QRect(20, 285, 600, 40);
    QTest::newRow("version") << "[v1.0.0.3]" << true << QRect(500, 285, 200, 40);
    QTest::newRow("image view") << "image view" << true << QRect(0, 0, 256, 288);
    QTest::newRow("list") << "list" << true << QRect(380, 0, 190, 288);
    const QStringList buttons = QStringList{"打开设备"} + DeviceButtons;
    // Buttons are stacked 45 pixels apart: row 0 (the open button) starts at y 60, and row 5 (the
    // last of DeviceButtons) starts at y 285.
    for (int row = 0; row < buttons.size(); ++row)
        QTest::newRow(qPrintable(buttons[row])) << buttons[row] << false << QRect(270, 60 + 45 * row, 100, 35);
}

void TestMainWindow::partsSitWhereTheyBelong()
{
    QFETCH(QString, part);
    QFETCH(bool, onCentralWidget);
    QFETCH(QRect, geometry);
    MainWindow window;
    WindowParts parts(window);
    // The two unlabelled parts are named here; buttons and labels are then added under their own
    // texts.
    QMap<QString, QWidget *> named{{"image view", parts.view}, {"list", parts.list}};
    for (QPushButton *button : parts.buttons)
        named.insert(button->text(), button);
    for (auto *label : window.findChildren<Dtk::Widget::DLabel *>())
        named.insert(label->text(), label);
    QWidget *widget = named.value(part);
    QVERIFY(widget);

    QCOMPARE(widget->parentWidget(), onCentralWidget ? window.centralWidget() : &window);
    QCOMPARE(widget->geometry(), geometry);
    // Only the image view carries a border style.
    if (widget == parts.view)
        QCOMPARE(widget->styleSheet(), QStringLiteral("border:1px solid black"));
}

void TestMainWindow::typedInput_data()
{
    QTest::addColumn<WindowRequest>("request");
    QTest::addColumn<QString>("typed");
    // The worker's second line after the empty first one. ret = -1 comes from the library failing
    // with no module attached.
    QTest::addColumn<QString>("status");  // the worker's first line after "", or empty: the input is refused
    const WindowRequest enrol = &MainWindow::OnBtnenroll;
    const WindowRequest remove = &MainWindow::OnBtndel;

    QTest::newRow("enrol: prompt's example") << enrol << "001,张三" << "CmdGetEmptyID ret = -1,newid=1";
    QTest::newRow("enrol: empty name") << enrol << "001," << "CmdGetEmptyID ret = -1,newid=1";
    // 70000 does not fit in 16 bits; the row expects the worker to be handed 0.
    QTest::newRow("enrol: ID beyond 16 bits") << enrol << "70000,王五" << "CmdGetEmptyID ret = -1,newid=0";
    QTest::newRow("enrol: no comma") << enrol << "001张三" << QString();
    QTest::newRow("enrol: two commas") << enrol << "001,张,三" << QString();
    QTest::newRow("enrol: letters in the ID") << enrol << "0a1,张三" << QString();
    QTest::newRow("enrol: no ID") << enrol << ",张三" << QString();
    QTest::newRow("delete: prompt's example") << remove << "001,003" << "CmdDelFp ret = -1  startid=1 endid=3";
    // The two IDs reach the worker in the order typed, without being swapped.
    QTest::newRow("delete: larger ID first") << remove << "003,001" << "CmdDelFp ret = -1  startid=3 endid=1";
    QTest::newRow("delete: name as last ID") << remove << "001,张三" << QString();
    QTest::newRow("delete: one ID") << remove << "001" << QString();
}

void TestMainWindow::typedInput()
{
    QFETCH(WindowRequest, request);
    QFETCH(QString, typed);
    QFETCH(QString, status);
    MainWindow window;
    // The Ok answer is used only when a refusal box opens. Accepted input leaves it pending, which
    // the accepted branch does not check.
    Interaction input(window, request, {ModalAnswers::type(typed), ModalAnswers::click(QMessageBox::Ok)});

    if (status.isEmpty()) {
        QCOMPARE(input.answers.boxTexts, QStringList{InputError});
        QCOMPARE(input.answers.boxTitles, QStringList{"提示"});
        QVERIFY(input.statusTexts().isEmpty());
    } else {
        QVERIFY(input.answers.boxTexts.isEmpty());
        // Only the first two lines are compared, because the worker goes on reporting after the
        // failed command.
        QCOMPARE(input.statusTexts().mid(0, 2), (QStringList{"", status}));
    }
}

void TestMainWindow::cancelledDialogsStartNothing()
{
    MainWindow window;
    for (auto slot : {&MainWindow::OnBtnenroll, &MainWindow::OnBtndel}) {
        Interaction cancelled(window, slot, {ModalAnswers::cancel()});
        // Zero left means the one input dialog did appear; zero unexpected means no refusal box
        // followed it.
        QCOMPARE(cancelled.answers.unanswered(), 0);
        QCOMPARE(cancelled.answers.unexpected, 0);
        QVERIFY(cancelled.statusTexts().isEmpty());
    }
    QCOMPARE(WindowParts(window).status->text(), Slogan);
}

void TestMainWindow::nameListShowsOccupiedSlots()
{
    MainWindow window;
    WindowParts parts(window);
    const QByteArray cutInCharacter = QByteArray("ABCDEFGHIJKLMN") + QByteArray("张").left(2);
    // Only the first 5 records are read, so "not listed" is never shown. Empty records are
    // skipped, and the others are numbered by slot in four digits. The fourth record is 14 letters
    // plus 2 of the 3 UTF-8 bytes of a character, so the cut character is shown as a replacement
    // character.
    window.slot_ShowDbList(5, nameRecords({"张三", "", "ABCDEFGHIJKLMNOP", cutInCharacter, "", "not listed"}));
    QCOMPARE(parts.listLines(), (QStringList{"0000|张三", "0002|ABCDEFGHIJKLMNOP",
                                             "0003|ABCDEFGHIJKLMN" + QString(QChar::ReplacementCharacter)}));

    // A second call replaces the whole list rather than adding to it.
    window.slot_ShowDbList(2, nameRecords({"", "李四"}));
    QCOMPARE(parts.listLines(), QStringList{"0001|李四"});
}

void TestMainWindow::imageFramesAreShownGreyAndStretched()
{
    MainWindow window;
    WindowParts parts(window);
    // Black at the top, white at the bottom, 360 rows of 256 pixels as the module sends them.
    QByteArray frame(256 * 360, '\0');
    for (int row = 0; row < 360; ++row)
        std::fill_n(frame.data() + row * 256, 256, char(row * 255 / 359));
    window.slot_ImageView(frame, 256, 360, false);

    const QImage shown = parts.shownImage();
    QCOMPARE(shown.size(), QSize(256, 288));
    for (int y : {0, 144, 287}) {
        const QColor shade = shown.pixelColor(128, y);
        QVERIFY(shade.red() == shade.green() && shade.green() == shade.blue());
        // After stretching 360 rows into 288, shown row y should carry about y × 255 / 287; for
        // example, row 144 gives 127. The tolerance of 4 absorbs scaling and rounding.
        const int expected = y * 255 / 287;
        QVERIFY2(qAbs(shade.red() - expected) <= 4, qPrintable(QString("row %1: %2").arg(y).arg(shade.red())));
    }

    // An image shorter than one row has height 0: the view goes blank.
    window.slot_ImageView(QByteArray(100, '\x80'), 256, 0, false);
    QVERIFY(parts.shownImage().isNull());
}

void TestMainWindow::closingShowsDefaultPictureAndLeavesOnlyOpen()
{
    MainWindow window;
    WindowParts parts(window);
    // Enables the device buttons as an open device would, so that the close button can be clicked.
    window.slot_EnabledControl(true);
    window.slot_ImageView(QByteArray(256 * 360, '\0'), 256, 360, false);
    QCOMPARE(parts.shownImage().pixelColor(2, 2), QColor(0, 0, 0));

    QSignalSpy statuses(&window.worker(), &MyThread::sign_Showstatic);
    parts.buttons.value("关闭设备")->click();
    // The default picture returns as soon as the button is clicked, before the worker's close has
    // ended.
    QCOMPARE(parts.shownImage().pixelColor(2, 2), DefaultPictureGround);

    window.worker().wait();
    // The worker's signals reach the window queued across threads, and are delivered only here.
    QCoreApplication::processEvents();
    QCOMPARE(parts.status->text(), QStringLiteral("关闭设备失败"));
    QVERIFY(parts.buttons.value("打开设备")->isEnabled());
    for (const QString &text : DeviceButtons)
        QVERIFY2(!parts.buttons.value(text)->isEnabled(), qPrintable(text));
}

void TestMainWindow::logQuestionSwitchesTheLibraryLog_data()
{
    QTest::addColumn<ModalAnswers::Answer>("answer");
    QTest::addColumn<bool>("logging");

    QTest::newRow("No") << ModalAnswers::click(QMessageBox::No) << false;
    QTest::newRow("closed") << ModalAnswers::cancel() << false;
    QTest::newRow("Yes") << ModalAnswers::click(QMessageBox::Yes) << true;
    QTest::newRow("No after Yes") << ModalAnswers::click(QMessageBox::No) << false;
}

void TestMainWindow::logQuestionSwitchesTheLibraryLog()
{
    QFETCH(ModalAnswers::Answer, answer);
    QFETCH(bool, logging);
    QFile log("qfmlog.txt");
    // The log may already hold earlier rows' output, so only the bytes added after this size
    // count.
    const qint64 before = log.exists() ? log.size() : 0;
    MainWindow window;
    // The log switch is expected as the first action of the title bar's menu.
    QAction *logAction = window.titlebar()->menu()->actions().value(0);
    QVERIFY(logAction);
    QCOMPARE(logAction->text(), QStringLiteral("日志"));
    Interaction question(window, [logAction] { logAction->trigger(); }, {answer});

    QCOMPARE(question.answers.boxTexts, QStringList{"是否开启日志功能,日志文件:qfmlog.txt"});
    QVERIFY(question.statusTexts().isEmpty());
    // Switching the log on logs the library's version line into the file at once.
    QVERIFY(log.open(QIODevice::ReadOnly));
    // Both checks below look only at what this row added: the version line when logging is
    // switched on, and nothing otherwise.
    const QByteArray added = log.readAll().mid(before);
    QCOMPARE(added.contains("Version 1.0.0.4"), logging);
    QCOMPARE(added.isEmpty(), !logging);
}

QTEST_MAIN(TestMainWindow)
#include "mainwindow_test.moc"
