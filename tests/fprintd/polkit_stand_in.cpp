/*
 * Serves a minimal polkit authority on a private bus: a QDBusVirtualObject answers
 * CheckAuthorization, records each call and grants by caller uid and action. PolkitStandIn opens a
 * uniquely named connection, moves the authority to its own thread and registers it at the
 * authority path and the polkit service name, keeping any failure in problem(). allow() and
 * checks() reach the authority's state under a mutex, since the test's calls and message handling
 * may overlap. Destruction disconnects before stopping the thread.
 */
#include "polkit_stand_in.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QMutexLocker>
#include <QPair>

using PolkitDetails = QMap<QString, QString>;

namespace {
const char kPath[] = "/org/freedesktop/PolicyKit1/Authority";
const char kInterface[] = "org.freedesktop.PolicyKit1.Authority";
int connectionCount = 0;
} // namespace

class PolkitStandIn::Authority : public QDBusVirtualObject
{
public:
    explicit Authority(const QDBusConnection &bus) : m_bus(bus) { }

    // The path argument is ignored, as the object is registered at a single path.
    QString introspect(const QString &) const override
    {
        return QStringLiteral("  <interface name=\"%1\">\n"
                              "    <method name=\"CheckAuthorization\">\n"
                              "      <arg type=\"(sa{sv})\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>\n"
                              "      <arg type=\"a{ss}\" direction=\"in\"/><arg type=\"u\" direction=\"in\"/>\n"
                              "      <arg type=\"s\" direction=\"in\"/><arg type=\"(bba{ss})\" direction=\"out\"/>\n"
                              "    </method>\n  </interface>\n").arg(QLatin1String(kInterface));
    }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &) override
    {
        // Any other member or signature is left unhandled by returning false, and no reply is sent
        // from here.
        if (message.member() != QLatin1String("CheckAuthorization")
            || message.signature() != QLatin1String("(sa{sv})sa{ss}us"))
            return false;
        Check check;
        // The subject is a struct of its kind and a details map; only the map's "name" entry is
        // kept.
        const QDBusArgument subject = message.arguments().at(0).value<QDBusArgument>();
        QVariantMap details;
        subject.beginStructure();
        subject >> check.subjectKind >> details;
        subject.endStructure();
        check.subjectName = details.value(QStringLiteral("name")).toString();
        check.action = message.arguments().at(1).toString();
        // Argument 2, the details map, and argument 4, a string, are not recorded.
        check.flags = message.arguments().at(3).toUInt();
        // This thread may block: the bus answers on Qt's own D-Bus thread.
        const QDBusReply<uint> uid = m_bus.interface()->serviceUid(check.subjectName);
        // A name the bus cannot resolve gives uint(-1), 4294967295, and the check is still
        // recorded.
        check.subjectUid = uid.isValid() ? uid.value() : uint(-1);
        bool granted = false;
        {
            QMutexLocker lock(&m_mutex);
            m_checks << check;
            // Granting needs a system-bus-name subject with a resolved uid, then either uid 0 or
            // an exact pair from allow(); uid 1000 asking for an action allowed only to 1001 is
            // refused.
            granted = check.subjectKind == QLatin1String("system-bus-name") && uid.isValid()
                && (check.subjectUid == 0 || m_allowed.contains({check.subjectUid, check.action}));
        }
        QDBusArgument result;
        result.beginStructure();
        // The reply struct is authorized, not challenged, and an empty details map.
        result << granted << false << PolkitDetails();
        result.endStructure();
        m_bus.send(message.createReply(QVariant::fromValue(result)));
        return true;
    }

    void allow(uint uid, const QString &action)
    {
        QMutexLocker lock(&m_mutex);
        m_allowed.insert({uid, action});
    }

    QVector<Check> checks() const
    {
        QMutexLocker lock(&m_mutex);
        return m_checks;
    }

private:
    QDBusConnection m_bus;
    mutable QMutex m_mutex;
    QSet<QPair<uint, QString>> m_allowed;
    QVector<Check> m_checks;
};

PolkitStandIn::PolkitStandIn(const QString &busAddress)
{
    // Registering the a{ss} type lets handleMessage stream an empty PolkitDetails into its reply.
    qDBusRegisterMetaType<PolkitDetails>();
    m_connectionName = QStringLiteral("qfm-polkit-stand-in-%1").arg(++connectionCount);
    QDBusConnection bus = QDBusConnection::connectToBus(busAddress, m_connectionName);
    m_authority = std::make_unique<Authority>(bus);
    m_thread.setObjectName(QStringLiteral("polkit-stand-in"));
    m_thread.start();
    // The thread runs and the authority is moved to it before registration, so no call reaches the
    // object before it has its thread.
    m_authority->moveToThread(&m_thread);
    // registerService fails if the name is already owned on this bus; either failure records the
    // connection's last error.
    if (!bus.registerVirtualObject(QString::fromLatin1(kPath), m_authority.get())
        || !bus.registerService(QStringLiteral("org.freedesktop.PolicyKit1")))
        m_problem = QStringLiteral("the polkit stand-in cannot serve: %1").arg(bus.lastError().message());
}

PolkitStandIn::~PolkitStandIn()
{
    // Dropping the connection first stops new calls; the thread is then joined before m_authority
    // is destroyed as a member.
    QDBusConnection::disconnectFromBus(m_connectionName);
    m_thread.quit();
    m_thread.wait();
}

void PolkitStandIn::allow(uint uid, const QString &action)
{
    m_authority->allow(uid, action);
}

QVector<PolkitStandIn::Check> PolkitStandIn::checks() const
{
    // The copy is taken under the mutex, so a test can read it while calls keep arriving.
    return m_authority->checks();
}
