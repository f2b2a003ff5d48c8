/*
 * Runs the main window, which drives a device through a MyThread worker. Each button or menu
 * action hands the worker one task with up to two string arguments and starts it. The worker's
 * signals return to slots that update the status line, button state, person list and image view.
 * Enroll and delete first read two comma-separated values from a dialog.
 */
#include "mainwindow.h"

#include <DTitlebar>
#include <DWidgetUtil>

#include <QCoreApplication>
#include <QIcon>
#include <QInputDialog>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QStandardItemModel>

#include <algorithm>

DWIDGET_USE_NAMESPACE

namespace {
// Size of the image view; every picture is stretched to it, so frames and the default picture both
// show at 256 by 288 whatever their aspect.
const QSize ViewSize(256, 288);
const QString Prompt = QStringLiteral("提示");

// The tool's pictures, installed in img/ beside the program: never the working directory's,
// which the user who starts the tool as root chooses.
QString picture(const char *name)
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/img/") + QLatin1String(name);
}
}

MainWindow::MainWindow(DMainWindow *parent)
    : DMainWindow(parent)
    , centralwidget(new QWidget(this))
{
    setCentralWidget(centralwidget);

    moveToCenter(this);
    resize(570, 370);
    // The 570 by 370 size set just above becomes both minimum and maximum, and the maximize button
    // is removed to match.
    setWindowFlags(windowFlags() & ~Qt::WindowMaximizeButtonHint);
    setFixedSize(size());
    setWindowIcon(QIcon(picture("logo.png")));

    labelstatic = new DLabel(QStringLiteral("Corvalix——致力于打造最好的国产操作系统适配软件"), centralwidget);
    labelstatic->setGeometry(20, 285, 600, 40);
    labelstatic->show();
    auto *version = new DLabel(QStringLiteral("[v1.0.0.3]"), centralwidget);
    version->setGeometry(500, 285, 200, 40);
    version->show();

    auto *menu = new QMenu(this);
    QAction *logAction = menu->addAction(QStringLiteral("日志"));
    connect(logAction, &QAction::triggered, this, &MainWindow::OnBtnlog);
    titlebar()->setMenu(menu);
    titlebar()->setIcon(QIcon::fromTheme("deepin-launcher"));

    labelimage = new QLabel(centralwidget);
    labelimage->setMaximumSize(ViewSize);
    labelimage->resize(ViewSize);
    labelimage->setStyleSheet("border:1px solid black");
    ShowDefalutImage();

    btnopen = addTaskButton(QStringLiteral("打开设备"), 60, &MainWindow::OnBtnopen);
    btngetimage = addTaskButton(QStringLiteral("预览图像"), 105, &MainWindow::OnBtngetimage);
    btnenroll = addTaskButton(QStringLiteral("注册人员"), 150, &MainWindow::OnBtnenroll);
    btnsearch = addTaskButton(QStringLiteral("搜索人员"), 195, &MainWindow::OnBtnsearch);
    btndel = addTaskButton(QStringLiteral("删除人员"), 240, &MainWindow::OnBtndel);
    btnclose = addTaskButton(QStringLiteral("关闭设备"), 285, &MainWindow::OnBtnclose);

    listview = new QListView(centralwidget);
    listmodel = new QStandardItemModel(this);
    listview->setGeometry(380, 0, 190, 288);

    // Must run after all buttons exist, since it dereferences them; it leaves only the open button
    // usable.
    slot_EnabledControl(false);

    // The worker's reports drive the window: status text, button state, the stored list and image
    // frames.
    connect(&mythread, &MyThread::sign_Showstatic, this, &MainWindow::slot_Showstatic);
    connect(&mythread, &MyThread::sign_EnabledControl, this, &MainWindow::slot_EnabledControl);
    connect(&mythread, &MyThread::sign_ShowDbList, this, &MainWindow::slot_ShowDbList);
    connect(&mythread, &MyThread::sign_ImageView, this, &MainWindow::slot_ImageView);
}

// The worker's destructor ends a running task before the window's parts go.
MainWindow::~MainWindow() = default;

QPushButton *MainWindow::addTaskButton(const QString &text, int y, void (MainWindow::*slot)())
{
    auto *button = new QPushButton(text, this);
    button->setGeometry(270, y, 100, 35);
    connect(button, &QPushButton::clicked, this, slot);
    return button;
}

// Returns whether the worker took the task, so callers can follow up only on accepted requests, as
// close does.
bool MainWindow::startTask(int task, const QString &first, const QString &second)
{
    // A request made while a task runs is dropped: the worker keeps its current task.
    if (!mythread.Send_Task(task, first, second))
        return false;
    mythread.start();
    return true;
}

void MainWindow::showInView(const QImage &image)
{
    // Aspect ratio is ignored and smoothing applied; slot_ImageView passes a null image for a
    // rejected frame, which leaves the label without a picture.
    labelimage->setPixmap(QPixmap::fromImage(image).scaled(labelimage->size(), Qt::IgnoreAspectRatio,
                                                           Qt::SmoothTransformation));
}

void MainWindow::ShowDefalutImage()
{
    // Loaded from img/ beside the program and kept in viewimage as the current picture.
    viewimage.load(picture("finger.png"));
    showInView(viewimage);
    labelimage->show();
}

std::optional<QStringList> MainWindow::askTwoValues(const QString &label, bool secondIsId)
{
    bool accepted = false;
    const QString text = QInputDialog::getText(this, Prompt, label, QLineEdit::Normal, QString(), &accepted);
    if (!accepted)
        return std::nullopt;
    // Empty parts are kept, so "001," still has two parts: enroll accepts it with an empty name,
    // while delete rejects it on the ID check.
    const QStringList parts = text.split(',', Qt::KeepEmptyParts, Qt::CaseSensitive);
    auto isId = [](const QString &part) {
        bool ok = false;
        part.toInt(&ok, 10);
        return ok;
    };
    // Exactly two parts, the first a base-10 integer; "1,2,3" fails on count. The strings are
    // returned as typed, so "001" reaches the worker unchanged.
    if (parts.size() != 2 || !isId(parts[0]) || (secondIsId && !isId(parts[1]))) {
        QMessageBox::information(this, Prompt, QStringLiteral("输入数据错误"), QMessageBox::Ok);
        return std::nullopt;
    }
    return parts;
}

void MainWindow::OnBtnlog()
{
    const auto answer = QMessageBox::information(this, Prompt, QStringLiteral("是否开启日志功能,日志文件:qfmlog.txt"),
                                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
    // Yes sends "1" in both arguments; No, or closing the box, sends "0".
    const QString on = answer == QMessageBox::Yes ? QStringLiteral("1") : QStringLiteral("0");
    startTask(MyThread::LogTask, on, on);
}

void MainWindow::OnBtnopen()
{
    startTask(MyThread::OpenTask);
}

void MainWindow::OnBtngetimage()
{
    startTask(MyThread::PreviewTask);
}

void MainWindow::OnBtnenroll()
{
    if (const auto parts = askTwoValues(QStringLiteral("请输入(ID+姓名) 例如(001,张三)"), false))
        startTask(MyThread::EnrollTask, parts->at(0), parts->at(1));
}

void MainWindow::OnBtnsearch()
{
    startTask(MyThread::SearchTask);
}

void MainWindow::OnBtndel()
{
    if (const auto parts = askTwoValues(QStringLiteral("请输入删除ID范围 (开始ID,结束ID) 例如(001,003)"), true))
        startTask(MyThread::DeleteTask, parts->at(0), parts->at(1));
}

void MainWindow::OnBtnclose()
{
    // Only an accepted close restores the default picture; a refused one leaves the current view.
    if (startTask(MyThread::CloseTask))
        ShowDefalutImage();
}

void MainWindow::slot_Showstatic(QString msg)
{
    labelstatic->setText(msg);
}

void MainWindow::slot_EnabledControl(bool bEnabled)
{
    // btnopen is not in the list, so it stays enabled in every state.
    for (QPushButton *button : {btnclose, btngetimage, btnenroll, btnsearch, btndel})
        button->setEnabled(bEnabled);
}

void MainWindow::slot_ShowDbList(int fpcount, const QByteArray &namelist)
{
    listmodel->clear();
    const auto *records = reinterpret_cast<const unsigned char *>(namelist.constData());
    // namelist holds packed records of QFM_NAME_SIZE bytes; only whole records within fpcount are
    // read, e.g. fpcount 10 with 3.5 records' worth of bytes gives 3.
    const int available = qMin(fpcount, namelist.size() / QFM_NAME_SIZE);
    for (int i = 0; i < available; ++i) {
        const unsigned char *record = records + i * QFM_NAME_SIZE;
        // A record whose first byte is zero gets no row, but later rows keep their own index.
        if (record[0] == 0)
            continue;
        // The label starts with the record's index padded to four digits: index 7 shows as
        // "0007|".
        listmodel->appendRow(new QStandardItem(QString::asprintf("%04d|", i) + nameFieldText(record)));
    }
    listview->setModel(listmodel);
}

void MainWindow::slot_ImageView(const QByteArray &image, int width, int height, bool flag)
{
    Q_UNUSED(flag);
    QImage frame;
    // A frame is built only for positive dimensions and at least width times height bytes, with
    // the product taken in 64 bits so large sizes cannot wrap; otherwise frame stays null.
    if (width > 0 && height > 0 && image.size() >= qint64(width) * height) {
        frame = QImage(width, height, QImage::Format_Indexed8);
        QVector<QRgb> gray(256);
        for (int v = 0; v < 256; ++v)
            gray[v] = qRgb(v, v, v);
        frame.setColorTable(gray);
        // Copied row by row because QImage pads each scan line to 32 bits: a 250-pixel row takes
        // 252 bytes in frame but 250 in the buffer.
        for (int row = 0; row < height; ++row)
            std::copy_n(image.constData() + row * width, width, reinterpret_cast<char *>(frame.scanLine(row)));
    }
    viewimage = frame;
    showInView(viewimage);
}
