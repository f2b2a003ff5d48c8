#include "mainwindow.h"

#include <DApplication>

#include <QLocale>

#include <cstdio>

DWIDGET_USE_NAMESPACE

int main(int argc, char *argv[])
{
    // The tool runs as root through pkexec, which passes any further arguments on: Qt's
    // own options (-platformpluginpath, -platform) would make root load a library of the
    // caller's choosing. The application sees the program name alone.
    if (argc > 1) {
        std::fprintf(stderr, "qfm01: takes no command-line options (given: %s)\n", argv[1]);
        return 2;
    }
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
