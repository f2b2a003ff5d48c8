// Subscribes to the signals of one interface of a service on the system bus with a plain
// match rule, as a program of any user may, and prints what arrives, a line each:
// "listening" once the bus holds the rule, the member of every such signal the service
// sends, and "gone" when the service leaves the bus, which ends the program.
//
// usage: signal_listener SERVICE INTERFACE
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>

#include <cstdio>

namespace {

void say(const QString &line)
{
    std::printf("%s\n", line.toLocal8Bit().constData());
    std::fflush(stdout);
}

} // namespace

class SignalPrinter : public QObject
{
    Q_OBJECT

public slots:
    void print(const QDBusMessage &signal) { say(signal.member()); }
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SERVICE INTERFACE\n", argv[0]);
        return 2;
    }
    const QString service = QString::fromLocal8Bit(argv[1]);
    const QString interface = QString::fromLocal8Bit(argv[2]);
    QDBusConnection bus = QDBusConnection::systemBus();

    // A departure reaches every subscriber after each signal the service sent before it.
    QDBusServiceWatcher departure(service, bus, QDBusServiceWatcher::WatchForUnregistration);
    QObject::connect(&departure, &QDBusServiceWatcher::serviceUnregistered, &app, [&app] {
        say(QStringLiteral("gone"));
        app.quit();
    });
    SignalPrinter printer;
    if (!bus.connect(service, QString(), interface, QString(), &printer, SLOT(print(QDBusMessage)))) {
        std::fprintf(stderr, "cannot subscribe: %s\n", bus.lastError().message().toLocal8Bit().constData());
        return 1;
    }
    // The bus handles one connection's messages in order: once it has answered this
    // call, it holds the match rules sent before it.
    if (!bus.interface()->isServiceRegistered(service).value()) {
        std::fprintf(stderr, "%s is not on the bus\n", argv[1]);
        return 1;
    }
    say(QStringLiteral("listening"));
    return app.exec();
}

#include "signal_listener.moc"
