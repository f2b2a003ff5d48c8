#include "mainwindow.h"

#include <DApplication>

#include <QLocale>

DWIDGET_USE_NAMESPACE

int main(int argc, char *argv[])
{
    DApplication app(argc, argv);
    app.loadTranslator(QList<QLocale>() << QLocale::system());
    app.setAttribute(Qt::AA_UseHighDpiPixmaps);
    app.setOrganizationName("RUV");
    app.setApplicationVersion("1.0.0.3");
    app.setProductName("qfm01");
    app.setApplicationDescription("Corvalix");
    app.setApplicationName("qfm01");

    MainWindow window(nullptr);
    window.show();
    return app.exec();
}
