#ifndef CALLER_AUTHORITY_H
#define CALLER_AUTHORITY_H

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

// An answer to a method call that failed: one of fprintd's error names and a message.
struct Refusal {
    QString error;
    QString message;
};

// Who a caller on the bus is and what polkit lets it do, decided as fprintd decides:
// the caller's uid comes from the bus, its name from the password database; acting
// for another user needs the setusername action; the actions are checked with polkit
// for the caller's bus name, letting polkit ask the user to authenticate. Root needs
// no polkit answer, as polkit grants root everything.
class CallerAuthority : public QObject
{
    Q_OBJECT

public:
    // The user a permitted call acts for, or why it is refused.
    struct Verdict {
        bool allowed = false;
        QString user;
        Refusal refusal;
    };
    using Answer = std::function<void(const Verdict &)>;

    explicit CallerAuthority(const QDBusConnection &bus, QObject *parent = nullptr);

    // Checks that sender may act for username ("" or its own name: itself) with one of
    // anyOf, and answers with the user it acts for.
    void check(const QString &sender, const QString &username, const QStringList &anyOf,
               const Answer &answer);

private:
    // Asks polkit for each action in turn until one is granted (or must all be when
    // allOf); answers with whether that happened.
    void askPolkit(const QString &sender, QStringList actions, bool allOf,
                   const std::function<void(bool granted)> &answer);

    QDBusConnection m_bus;
};

#endif
