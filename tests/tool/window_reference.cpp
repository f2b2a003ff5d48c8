// Shows the tool's window in a given state and saves a screenshot of the whole screen,
// so that the end-to-end test can compare what the running tool shows with what the
// same window shows for the expected status line and entry list.
//
//   tool_window_reference [--list-clicked] OUT.png STATUS [SLOT NAME]...
//
// Where the keyboard focus lies after a task depends on the order in which the window
// saw its buttons disabled and itself activated, so the test clicks the list's first row
// before it compares; --list-clicked draws the window in the state such a click leaves:
// the list focused and its first entry, if any, current and selected.
//
// Prints one JSON line with the regions of the window on the screen.
#include "mainwindow.h"

#include <DApplication>

#include <QListView>
#include <QScreen>
#include <QTextStream>
#include <QWindow>

DWIDGET_USE_NAMESPACE

int main(int argc, char *argv[])
{
    DApplication app(argc, argv);
    app.setAttribute(Qt::AA_UseHighDpiPixmaps);
    QStringList args = app.arguments();
    const bool listClicked = args.size() > 1 && args.at(1) == QLatin1String("--list-clicked");
    if (listClicked)
        args.removeAt(1);
    if (args.size() < 3 || args.size() % 2 == 0) {
        QTextStream(stderr) << "usage: tool_window_reference [--list-clicked] OUT.png STATUS [SLOT NAME]...\n";
        return 2;
    }

    MainWindow window;
    window.slot_Showstatic(args.at(2));
    const int capacity = 40;
    QByteArray records(capacity * 16, '\0');
    for (int i = 3; i + 1 < args.size(); i += 2) {
        const QByteArray name = args.at(i + 1).toUtf8().left(16);
        records.replace(args.at(i).toInt() * 16, name.size(), name);
    }
    window.slot_ShowDbList(capacity, records);
    window.show();
    // Drawn as the focused window, as the tool is while a person uses it.
    window.activateWindow();
    while (!window.windowHandle()->isExposed() || !window.isActiveWindow())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (listClicked) {
        auto *list = window.findChild<QListView *>();
        list->setFocus(Qt::MouseFocusReason);
        if (list->model() && list->model()->rowCount() > 0)
            list->setCurrentIndex(list->model()->index(0, 0));
    }
    QCoreApplication::processEvents();

    QLabel *status = nullptr;
    for (auto *label : window.findChildren<QLabel *>())
        if (label->text() == args.at(2))
            status = label;
    const QPoint central = window.centralWidget()->mapToGlobal(QPoint(0, 0));
    const QRect text = status->contentsRect().translated(status->mapToGlobal(QPoint(0, 0)));
    const int textRight = text.left() + status->fontMetrics().horizontalAdvance(args.at(2));

    if (!window.windowHandle()->screen()->grabWindow(0).save(args.at(1)))
        return 1;
    QTextStream(stdout) << QString("{\"window\": [%1, %2, %3, %4], \"central\": [%5, %6], \"textRight\": %7}\n")
                               .arg(window.x()).arg(window.y()).arg(window.width()).arg(window.height())
                               .arg(central.x()).arg(central.y()).arg(textRight);
    return 0;
}
