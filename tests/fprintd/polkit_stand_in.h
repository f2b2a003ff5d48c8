#ifndef POLKIT_STAND_IN_H
#define POLKIT_STAND_IN_H

#include <QDBusVirtualObject>
#include <QMutex>
#include <QSet>
#include <QThread>
#include <QVector>

#include <memory>

// org.freedesktop.PolicyKit1 on a private bus, answering CheckAuthorization per caller
// uid and action: root is granted everything, others only what a test allowed. It
// answers on a thread of its own, so a test may block while a client waits for it.
class PolkitStandIn
{
public:
    // One CheckAuthorization as it arrived.
    struct Check {
        QString subjectKind;
        QString subjectName;
        uint subjectUid;
        QString action;
        uint flags;
    };

    explicit PolkitStandIn(const QString &busAddress);
    ~PolkitStandIn();
    PolkitStandIn(const PolkitStandIn &) = delete;
    PolkitStandIn &operator=(const PolkitStandIn &) = delete;

    // Empty when it owns its name; otherwise what went wrong.
    QString problem() const { return m_problem; }
    void allow(uint uid, const QString &action);
    QVector<Check> checks() const;

private:
    class Authority;

    QString m_connectionName;
    QThread m_thread;
    std::unique_ptr<Authority> m_authority;
    QString m_problem;
};

#endif
