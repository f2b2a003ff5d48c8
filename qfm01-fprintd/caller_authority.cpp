/*
 * Decides, asynchronously, whether a caller on the bus may act and for which user. check asks the
 * bus daemon for the sender's uid and maps it to a name through the password database. For uid 0
 * it answers at once; for anyone else it chains askPolkit rounds: setusername first when acting
 * for another user, then the requested actions. askPolkit makes one CheckAuthorization call per
 * action and recurses from each reply, so every result reaches the caller through a callback. The
 * constructor's metatype registration must come before any askPolkit marshalling.
 */
#include "caller_authority.h"

#include "fprint_names.h"
#include "pending_answer.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace {

// polkit's subject: a kind and its details.
struct PolkitSubject {
    QString kind;
    QVariantMap details;
};

// Marshals the subject as polkit's (sa{sv}) structure, kind first and then the details map.
QDBusArgument &operator<<(QDBusArgument &argument, const PolkitSubject &subject)
{
    argument.beginStructure();
    argument << subject.kind << subject.details;
    argument.endStructure();
    return argument;
}

// qDBusRegisterMetaType needs this reader as well as the writer above, and its field order must
// match the writer's.
const QDBusArgument &operator>>(const QDBusArgument &argument, PolkitSubject &subject)
{
    argument.beginStructure();
    argument >> subject.kind >> subject.details;
    argument.endStructure();
    return argument;
}

using PolkitDetails = QMap<QString, QString>;

} // namespace

// Once declared, QVariant can carry both types; PolkitDetails then marshals as a{ss}, the type of
// polkit's details and result maps.
Q_DECLARE_METATYPE(PolkitSubject)
Q_DECLARE_METATYPE(PolkitDetails)

namespace {

// CheckAuthorization's flag that lets polkit ask the user for a password: GNOME
// Settings and pam_fprintd send none of their own.
constexpr uint kAllowUserInteraction = 1;
// A person may take a while to type a password.
constexpr int kPolkitPatienceMs = 5 * 60 * 1000;

// Uses the reentrant getpwuid_r with a fixed 16 KiB buffer. An error, a missing entry or an entry
// too big for the buffer all give an empty string, which check turns into a refusal.
QString userName(uint uid)
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    if (::getpwuid_r(uid_t(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return QString();
    return QString::fromLocal8Bit(found->pw_name);
}

// The Verdict keeps allowed false from its default and carries only the error name and message.
CallerAuthority::Verdict refused(const char *error, const QString &message)
{
    CallerAuthority::Verdict verdict;
    verdict.refusal = {QString::fromLatin1(error), message};
    return verdict;
}

} // namespace

CallerAuthority::CallerAuthority(const QDBusConnection &bus, QObject *parent)
    : QObject(parent), m_bus(bus)
{
    // Registered here so the types are known before askPolkit first marshals a subject or a
    // details map.
    qDBusRegisterMetaType<PolkitSubject>();
    qDBusRegisterMetaType<PolkitDetails>();
}

void CallerAuthority::check(const QString &sender, const QString &username,
                            const QStringList &anyOf, const Answer &answer)
{
    // The uid comes from the bus daemon's record of the sender's connection, not from any argument
    // of the call.
    QDBusMessage uidCall = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixUser"));
    uidCall << sender;
    whenAnswered(m_bus.asyncCall(uidCall), this, [=](const QDBusMessage &reply) {
        // A failed lookup, such as a sender that has already left the bus, ends in an
        // internal-error refusal without asking polkit.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            answer(refused(fprint::error::kInternal, QStringLiteral("the caller is not on the bus")));
            return;
        }
        const uint uid = reply.arguments().first().toUInt();
        const QString own = userName(uid);
        if (own.isEmpty()) {
            answer(refused(fprint::error::kInternal,
                           QStringLiteral("uid %1 has no user name").arg(uid)));
            return;
        }
        // Naming oneself counts the same as passing an empty username, so no setusername check
        // follows. For example, a uid whose name is alice passing "alice" is treated as passing
        // "".
        const bool forItself = username.isEmpty() || username == own;
        Verdict verdict;
        verdict.allowed = true;
        verdict.user = forItself ? own : username;
        // Root is answered before any polkit call, even when it acts for another user.
        if (uid == 0) {
            answer(verdict);
            return;
        }
        // Shared last step. A grant yields the verdict built above; a denial names every action of
        // anyOf, joined by commas.
        const auto onActions = [=](bool granted) {
            answer(granted ? verdict
                           : refused(fprint::error::kPermissionDenied,
                                     QStringLiteral("Not Authorized: %1").arg(anyOf.join(QLatin1String(", ")))));
        };
        if (forItself) {
            askPolkit(sender, anyOf, false, onActions);
            return;
        }
        // Acting for another user takes two polkit rounds, one after the other. setusername goes
        // alone with allOf true, so a single denial ends it; anyOf is asked only once that reply
        // grants.
        askPolkit(sender, {QString::fromLatin1(fprint::action::kSetUsername)}, true, [=](bool granted) {
            if (!granted)
                answer(refused(fprint::error::kPermissionDenied,
                               QStringLiteral("Not Authorized: %1").arg(QLatin1String(fprint::action::kSetUsername))));
            else
                askPolkit(sender, anyOf, false, onActions);
        });
    });
}

void CallerAuthority::askPolkit(const QString &sender, QStringList actions, bool allOf,
                                const std::function<void(bool)> &answer)
{
    // An exhausted list answers allOf. In any-of mode nothing was granted, so false; in all-of
    // mode nothing was denied, so true. An empty anyOf is therefore refused.
    if (actions.isEmpty()) {
        answer(allOf);
        return;
    }
    // actions is a by-value copy, so taking its head here leaves the rest for the recursive call
    // captured below.
    const QString action = actions.takeFirst();
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.PolicyKit1"), QStringLiteral("/org/freedesktop/PolicyKit1/Authority"),
        QStringLiteral("org.freedesktop.PolicyKit1.Authority"), QStringLiteral("CheckAuthorization"));
    // The subject is the caller's connection, never this daemon.
    const PolkitSubject subject{QStringLiteral("system-bus-name"),
                                {{QStringLiteral("name"), QVariant::fromValue(sender)}}};
    // Arguments in CheckAuthorization's order: subject, action id, empty details, flags, and an
    // empty cancellation id.
    call << QVariant::fromValue(subject) << action << QVariant::fromValue(PolkitDetails())
         << kAllowUserInteraction << QString();
    whenAnswered(m_bus.asyncCall(call, kPolkitPatienceMs), this, [=](const QDBusMessage &reply) {
        // Any message other than a method return, including an error or a timeout, leaves granted
        // false.
        bool granted = false;
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            // The result is polkit's (bba{ss}) structure: is-authorized, is-challenge, details.
            // Only the first decides here.
            const QDBusArgument result = reply.arguments().first().value<QDBusArgument>();
            bool challenge = false;
            PolkitDetails details;
            result.beginStructure();
            result >> granted >> challenge >> details;
            result.endStructure();
        }
        // Stops at the first answer that settles the mode: any-of stops on a grant, all-of on a
        // denial; otherwise the next action is tried. For example, anyOf [verify, enroll] with
        // verify denied and enroll granted answers true after two calls.
        if (granted != allOf)
            answer(granted);
        else
            askPolkit(sender, actions, allOf, answer);
    });
}
