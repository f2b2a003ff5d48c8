// The smallest Qt D-Bus service: an application object, one adaptor with a property
// and a method, its name on the system bus, the event loop. Its resident memory is
// what any service built on Qt Core and Qt D-Bus maps before doing anything of its
// own: the floor beside which the driver service's own memory is read.
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QStringList>

namespace {

const char kName[] = "com.corvalix.bench.QtFloor";
const char kPath[] = "/com/corvalix/bench/QtFloor";

} // namespace

class QtFloorAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.corvalix.bench.QtFloor")
    Q_PROPERTY(QString Name READ name)

public:
    explicit QtFloorAdaptor(QObject *parent) : QDBusAbstractAdaptor(parent) {}
    QString name() const { return QStringLiteral("floor"); }

public slots:
    QStringList ListFingers(QString) { return {}; }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QtFloorAdaptor adaptor(&app);
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.registerService(kName) || !bus.registerObject(kPath, &app, QDBusConnection::ExportAdaptors))
        return 1;
    return app.exec();
}

#include "qt_floor_service.moc"
