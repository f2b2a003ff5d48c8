#ifndef DEVICE_SESSION_H
#define DEVICE_SESSION_H

#include "caller_authority.h"
#include "fingerdevice_proxy.h"
#include "result_mapping.h"

#include <QDBusServiceWatcher>
#include <QObject>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <optional>
#include <vector>

// fprintd's device on top of the driver service: who holds the claim, for which user,
// and which operation runs, with every check fprintd makes before a method acts. Each
// method answers through done, once: with the reply's values, or with a refusal.
class DeviceSession : public QObject
{
    Q_OBJECT

public:
    struct Outcome {
        QVariantList values;
        std::optional<Refusal> refusal;
    };
    using Done = std::function<void(const Outcome &)>;

    // The number of presses the module merges into one template.
    static constexpr int kEnrollStages = 3;

    DeviceSession(const QDBusConnection &bus, CallerAuthority &authority, QObject *parent = nullptr);

    void claim(const QString &sender, const QString &username, const Done &done);
    void release(const QString &sender, const Done &done);
    void listEnrolledFingers(const QString &sender, const QString &username, const Done &done);
    void deleteEnrolledFingers(const QString &sender, const QString &username, const Done &done);
    void deleteEnrolledFingers2(const QString &sender, const Done &done);
    void deleteEnrolledFinger(const QString &sender, const QString &finger, const Done &done);
    void verifyStart(const QString &sender, const QString &finger, const Done &done);
    void verifyStop(const QString &sender, const Done &done);
    void enrollStart(const QString &sender, const QString &finger, const Done &done);
    void enrollStop(const QString &sender, const Done &done);

    bool claimed() const { return m_claim.has_value(); }
    // The claimant's bus name, the only receiver of the status signals.
    QString claimant() const { return m_claim ? m_claim->busName : QString(); }
    bool fingerPresent() const { return m_fingerPresent; }
    bool fingerNeeded() const { return m_fingerNeeded; }

signals:
    void verifyFingerSelected(const QString &finger);
    void verifyStatus(const QString &result, bool done);
    void enrollStatus(const QString &result, bool done);
    void fingerPresentChanged(bool present);
    void fingerNeededChanged(bool needed);
    // The device has no claimant any more.
    void unclaimed();

private:
    struct Claim {
        QString busName;
        QString user;
    };
    enum class Action { None, Verify, Enroll };

    // Refusal for a call that needs the claim and does not come from its holder.
    std::optional<Refusal> notClaimant(const QString &sender) const;
    // Runs then once the claimant's call to the service that starts an operation has
    // been answered: a stop sent before it would run first and not stop the operation.
    void afterStart(std::function<void()> then);
    // The start under way has been answered: runs what waited for it.
    void finishStart();
    // The checks of a call that acts on the claimed device: from the claimant, granted
    // action by polkit, and (behind a start under way) still claimed with nothing
    // running; then runs with the claimed user.
    void asIdleClaimant(const QString &sender, const char *action, const Done &done,
                        std::function<void(const QString &user)> then);
    // The operation starts: its generation.
    quint64 beginStart(Action action);
    // Answers the start of operation actionGeneration; a refused start runs nothing.
    void endStart(quint64 actionGeneration, const Outcome &outcome, const Done &done);
    void stopRunning(const QString &sender, Action action, const char *nothingMessage, const Done &done);
    // The claimant's fingers: all of them (finger empty) or the one named.
    void deleteClaimedFingers(const QString &sender, const QString &finger, const Done &done);
    // Ends the running operation (stopping the service's task if it still runs), then calls then.
    void stopAction(std::function<void()> then);
    // Drops the claim and ends its operation; then runs once the service was told.
    void endClaim(std::function<void()> then);
    // The user's fprintd fingers as the service lists them. Listing also loads the
    // fingers a verification matches against, so it is refused while another user's
    // verification runs.
    void listFingers(const QString &user, std::function<void(const QStringList *stored, const Refusal &)> then);
    void deleteFingers(const QString &user, const QStringList &fingers, const Done &done);
    // The claim a continuation began under still holds.
    bool stillClaimed(quint64 generation) const { return m_claim && m_generation == generation; }
    void setFingerNeeded(bool needed);
    void setFingerPresent(bool present);

    void onEnrollStatus(const QString &id, int code, const QString &msg);
    void onVerifyStatus(const QString &id, int code, const QString &msg);

    QDBusConnection m_bus;
    CallerAuthority &m_authority;
    FingerDeviceProxy m_driver;
    QDBusServiceWatcher m_claimantWatch;
    std::optional<Claim> m_claim;
    // Tells a claim from the one before it, for answers that arrive after it ended.
    quint64 m_generation = 0;
    Action m_action = Action::None;
    // Tells an operation from the one before it.
    quint64 m_actionGeneration = 0;
    // The service's task for the operation runs (its outcome has not come yet).
    bool m_taskRunning = false;
    bool m_starting = false;
    std::vector<std::function<void()>> m_afterStart;
    std::optional<EnrolmentProgress> m_enrolment;
    bool m_fingerPresent = false;
    bool m_fingerNeeded = false;
};

#endif
