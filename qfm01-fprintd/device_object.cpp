/*
 * Serves fprintd's device interface and the standard Properties interface on one bus object,
 * dispatching raw messages by hand. Device calls are looked up in a fixed table that maps member
 * name and exact signature to a DeviceSession method. The session answers later through a Done
 * callback, which turns its Outcome into a reply or an error and keeps count of the calls still
 * open. Session signals flow the other way: status signals become signals targeted at the
 * claimant, and finger property changes become broadcast PropertiesChanged signals. Those signals
 * are built from the same property map that Get and GetAll read.
 */
#include "device_object.h"

#include "fprint_names.h"

#include <QDBusMessage>
#include <QDBusVariant>

#include <functional>

namespace {

const char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";

// fprintd's device interface as its clients introspect it.
const char kDeviceIntrospection[] = R"(  <interface name="net.reactivated.Fprint.Device">
    <method name="ListEnrolledFingers">
      <arg type="s" name="username" direction="in"/>
      <arg type="as" name="enrolled_fingers" direction="out"/>
    </method>
    <method name="DeleteEnrolledFingers">
      <arg type="s" name="username" direction="in"/>
    </method>
    <method name="DeleteEnrolledFingers2"/>
    <method name="DeleteEnrolledFinger">
      <arg type="s" name="finger_name" direction="in"/>
    </method>
    <method name="Claim">
      <arg type="s" name="username" direction="in"/>
    </method>
    <method name="Release"/>
    <method name="VerifyStart">
      <arg type="s" name="finger_name" direction="in"/>
    </method>
    <method name="VerifyStop"/>
    <signal name="VerifyFingerSelected">
      <arg type="s" name="finger_name"/>
    </signal>
    <signal name="VerifyStatus">
      <arg type="s" name="result"/>
      <arg type="b" name="done"/>
    </signal>
    <method name="EnrollStart">
      <arg type="s" name="finger_name" direction="in"/>
    </method>
    <method name="EnrollStop"/>
    <signal name="EnrollStatus">
      <arg type="s" name="result"/>
      <arg type="b" name="done"/>
    </signal>
    <property name="name" type="s" access="read"/>
    <property name="num-enroll-stages" type="i" access="read"/>
    <property name="scan-type" type="s" access="read"/>
    <property name="finger-present" type="b" access="read"/>
    <property name="finger-needed" type="b" access="read"/>
  </interface>
)";

using Handler = std::function<void(DeviceSession &, const QString &sender, const QVariantList &args,
                                   const DeviceSession::Done &)>;

// One dispatch entry: the exact D-Bus signature the call must carry and the session call it maps
// to.
struct Method {
    const char *name;
    const char *signature;
    Handler handler;
};

// Takes the first argument as a string; a missing argument gives an empty string, though dispatch
// has already required one.
QString text(const QVariantList &args)
{
    return args.value(0).toString();
}

// Searched linearly by member name. Each handler passes on the sender's bus name so the session
// can check who holds the claim. This table, the introspection XML and properties() are kept in
// step by hand; nothing checks that they agree.
const Method kMethods[] = {
    {"Claim", "s", [](DeviceSession &s, const QString &from, const QVariantList &a, const DeviceSession::Done &d) { s.claim(from, text(a), d); }},
    {"Release", "", [](DeviceSession &s, const QString &from, const QVariantList &, const DeviceSession::Done &d) { s.release(from, d); }},
    {"ListEnrolledFingers", "s", [](DeviceSession &s, const QString &from, const QVariantList &a, const DeviceSession::Done &d) { s.listEnrolledFingers(from, text(a), d); }},
    {"DeleteEnrolledFingers", "s", [](DeviceSession &s, const QString &from, const QVariantList &a, const DeviceSession::Done &d) { s.deleteEnrolledFingers(from, text(a), d); }},
    {"DeleteEnrolledFingers2", "", [](DeviceSession &s, const QString &from, const QVariantList &, const DeviceSession::Done &d) { s.deleteEnrolledFingers2(from, d); }},
    {"DeleteEnrolledFinger", "s", [](DeviceSession &s, const QString &from, const QVariantList &a, const DeviceSession::Done &d) { s.deleteEnrolledFinger(from, text(a), d); }},
    {"VerifyStart", "s", [](DeviceSession &s, const QString &from, const QVariantList &a, const DeviceSession::Done &d) { s.verifyStart(from, text(a), d); }},
    {"VerifyStop", "", [](DeviceSession &s, const QString &from, const QVariantList &, const DeviceSession::Done &d) { s.verifyStop(from, d); }},
    {"EnrollStart", "s", [](DeviceSession &s, const QString &from, const QVariantList &a, const DeviceSession::Done &d) { s.enrollStart(from, text(a), d); }},
    {"EnrollStop", "", [](DeviceSession &s, const QString &from, const QVariantList &, const DeviceSession::Done &d) { s.enrollStop(from, d); }},
};

} // namespace

DeviceObject::DeviceObject(const QDBusConnection &bus, DeviceSession &session, QObject *parent)
    : QDBusVirtualObject(parent), m_bus(bus), m_session(session)
{
    // Status signals go only to the claimant through sendToClaimant, while property changes are
    // broadcast to everyone.
    connect(&session, &DeviceSession::verifyFingerSelected, this,
            [this](const QString &finger) { sendToClaimant("VerifyFingerSelected", {finger}); });
    connect(&session, &DeviceSession::verifyStatus, this,
            [this](const QString &result, bool done) { sendToClaimant("VerifyStatus", {result, done}); });
    connect(&session, &DeviceSession::enrollStatus, this,
            [this](const QString &result, bool done) { sendToClaimant("EnrollStatus", {result, done}); });
    connect(&session, &DeviceSession::fingerPresentChanged, this, [this] { announceProperty("finger-present"); });
    connect(&session, &DeviceSession::fingerNeededChanged, this, [this] { announceProperty("finger-needed"); });
}

// The path is ignored: every path this object serves describes the same device interface.
QString DeviceObject::introspect(const QString &) const
{
    return QString::fromLatin1(kDeviceIntrospection);
}

bool DeviceObject::handleMessage(const QDBusMessage &message, const QDBusConnection &)
{
    // Returning false leaves signals, replies and errors to other handlers.
    if (message.type() != QDBusMessage::MethodCallMessage)
        return false;
    // A call that names no interface is treated as a device call, since D-Bus lets a caller omit
    // the interface.
    if (message.interface() == QLatin1String(kPropertiesInterface))
        handlePropertiesCall(message);
    else if (message.interface().isEmpty() || message.interface() == QLatin1String(fprint::kDeviceInterface))
        handleDeviceCall(message);
    else
        return false;
    return true;
}

void DeviceObject::handleDeviceCall(const QDBusMessage &message)
{
    for (const Method &method : kMethods) {
        if (message.member() != QLatin1String(method.name))
            continue;
        // Signatures must match exactly. For example, Claim sent with no argument gets InvalidArgs
        // with "Claim takes (s)".
        if (message.signature() != QLatin1String(method.signature)) {
            m_bus.send(message.createErrorReply(QDBusError::InvalidArgs,
                QStringLiteral("%1 takes (%2)").arg(message.member(), QLatin1String(method.signature))));
            return;
        }
        // Counted before the handler runs, since a handler may call back synchronously, for
        // example on an immediate refusal, and decrement at once.
        ++m_pendingCalls;
        emit activity();
        // On an incoming call, message.service() is the sender's unique bus name. The message is
        // captured by value so the reply can be built whenever the session calls back, possibly
        // after several bus round trips.
        method.handler(m_session, message.service(), message.arguments(),
                       [this, message](const DeviceSession::Outcome &outcome) {
            // A refusal becomes an error reply carrying fprintd's error name; otherwise the
            // outcome's values become the reply's arguments.
            m_bus.send(outcome.refusal
                           ? message.createErrorReply(outcome.refusal->error, outcome.refusal->message)
                           : message.createReply(outcome.values));
            --m_pendingCalls;
            emit activity();
        });
        return;
    }
    // Only reached when no table entry has this member name.
    m_bus.send(message.createErrorReply(QDBusError::UnknownMethod,
                                        QStringLiteral("No such method: %1").arg(message.member())));
}

void DeviceObject::handlePropertiesCall(const QDBusMessage &message)
{
    // Every Properties method takes the interface name first, so it is checked before the member;
    // even Set on another interface gets UnknownInterface.
    const QString interface = message.arguments().value(0).toString();
    const QString member = message.member();
    if (interface != QLatin1String(fprint::kDeviceInterface)) {
        m_bus.send(message.createErrorReply(QDBusError::UnknownInterface,
                                            QStringLiteral("No such interface: %1").arg(interface)));
    } else if (member == QLatin1String("Get") && message.signature() == QLatin1String("ss")) {
        // An unknown name gives an invalid QVariant from the map lookup, hence UnknownProperty. A
        // known value is wrapped in QDBusVariant to match Get's v return type.
        const QVariant value = property(message.arguments().value(1).toString());
        m_bus.send(value.isValid()
                       ? message.createReply(QVariant::fromValue(QDBusVariant(value)))
                       : message.createErrorReply(QDBusError::UnknownProperty, QStringLiteral("No such property")));
    } else if (member == QLatin1String("GetAll") && message.signature() == QLatin1String("s")) {
        // GetAll answers with the whole map, marshalled as a{sv}.
        m_bus.send(message.createReply(properties()));
    } else if (member == QLatin1String("Set")) {
        // Set is refused whatever its arguments, since every property is read-only.
        m_bus.send(message.createErrorReply(QDBusError::PropertyReadOnly, QStringLiteral("The properties are read-only")));
    } else {
        // Also catches Get or GetAll sent with the wrong signature, which is reported as an
        // unknown method rather than as invalid arguments.
        m_bus.send(message.createErrorReply(QDBusError::UnknownMethod,
                                            QStringLiteral("No such method: %1").arg(member)));
    }
}

QVariant DeviceObject::property(const QString &name) const
{
    return properties().value(name);
}

QVariantMap DeviceObject::properties() const
{
    // Built afresh on each call, so finger-present and finger-needed show the session's state at
    // that moment; the other entries are constants.
    return {
        {QStringLiteral("name"), QStringLiteral("QFM01 fingerprint module")},
        {QStringLiteral("num-enroll-stages"), DeviceSession::kEnrollStages},
        {QStringLiteral("scan-type"), QStringLiteral("press")},
        {QStringLiteral("finger-present"), m_session.fingerPresent()},
        {QStringLiteral("finger-needed"), m_session.fingerNeeded()},
    };
}

void DeviceObject::sendToClaimant(const char *signal, const QVariantList &arguments)
{
    // With no claimant there is no one to receive the signal, so it is dropped.
    if (!m_session.claimed())
        return;
    // A targeted signal carries a destination, so only the claimant's connection receives it.
    QDBusMessage message = QDBusMessage::createTargetedSignal(
        m_session.claimant(), QString::fromLatin1(fprint::kDevicePath),
        QString::fromLatin1(fprint::kDeviceInterface), QString::fromLatin1(signal));
    message.setArguments(arguments);
    m_bus.send(message);
}

void DeviceObject::announceProperty(const char *name)
{
    QDBusMessage message = QDBusMessage::createSignal(QString::fromLatin1(fprint::kDevicePath),
        QString::fromLatin1(kPropertiesInterface), QStringLiteral("PropertiesChanged"));
    // Carries only the one changed property with its current value, plus an empty invalidated
    // list.
    message << QString::fromLatin1(fprint::kDeviceInterface)
            << QVariantMap{{QString::fromLatin1(name), property(QString::fromLatin1(name))}} << QStringList();
    m_bus.send(message);
}
