/*
 * Declares the main window, which holds its device worker as a member and pointers to the widgets
 * it builds; its public slots serve both button clicks and the worker's signals.
 */
#ifndef QFM01_TOOL_MAINWINDOW_H
#define QFM01_TOOL_MAINWINDOW_H

#include <DLabel>
#include <DMainWindow>

#include <QByteArray>
#include <QImage>
#include <QStringList>

#include <optional>

#include "MyThread.h"

class QLabel;
class QListView;
class QPushButton;
class QStandardItemModel;

class MainWindow : public Dtk::Widget::DMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(Dtk::Widget::DMainWindow *parent = nullptr);
    ~MainWindow() override;

    void ShowDefalutImage();
    // The window's device worker, for observers of its reports.
    MyThread &worker() { return mythread; }

public slots:
    void OnBtnlog();
    void OnBtnopen();
    void OnBtngetimage();
    void OnBtnenroll();
    void OnBtnsearch();
    void OnBtndel();
    void OnBtnclose();
    void slot_Showstatic(QString msg);
    void slot_EnabledControl(bool bEnabled);
    void slot_ShowDbList(int fpcount, const QByteArray &namelist);
    void slot_ImageView(const QByteArray &image, int width, int height, bool flag);

private:
    // Empty strings are the default for tasks that take no arguments, such as open, preview,
    // search and close.
    bool startTask(int task, const QString &first = QString(), const QString &second = QString());
    std::optional<QStringList> askTwoValues(const QString &label, bool secondIsId);
    void showInView(const QImage &image);
    QPushButton *addTaskButton(const QString &text, int y, void (MainWindow::*slot)());

    QWidget *centralwidget;
    MyThread mythread;
    // The picture last shown: the default image or the latest frame, null when that frame was
    // rejected.
    QImage viewimage;
    QLabel *labelimage;
    Dtk::Widget::DLabel *labelstatic;
    QPushButton *btnopen;
    QPushButton *btngetimage;
    QPushButton *btnenroll;
    QPushButton *btnsearch;
    QPushButton *btndel;
    QPushButton *btnclose;
    QListView *listview;
    // Parented to the window and reused across list reports; listview is handed it again on each
    // report.
    QStandardItemModel *listmodel;
};

#endif
