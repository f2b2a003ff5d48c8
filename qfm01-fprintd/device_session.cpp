/*
 * Keeps fprintd-style device state for one claimant and drives the fingerprint service through
 * FingerDeviceProxy. Each public call checks the claim, asks CallerAuthority and then talks to the
 * service, answering through Done after one or more asynchronous replies. Two counters guard those
 * late callbacks: m_generation changes with every claim and release, and m_actionGeneration with
 * every start and stop. A reply that arrives after the state has moved on is therefore refused or
 * ignored. Starting an operation sets m_starting, and claim, stop and idle-claimant steps queue
 * behind it with afterStart. finishStart runs them once the service has answered the start, which
 * keeps the calls to the service in order.
 */
#include "device_session.h"

#include "fprint_names.h"
#include "pending_answer.h"
#include "service_contract.h"

#include <QDBusConnectionInterface>

namespace {

DeviceSession::Outcome ok(const QVariantList &values = {})
{
    return {values, std::nullopt};
}

DeviceSession::Outcome failed(const char *error, const QString &message)
{
    return {{}, Refusal{QString::fromLatin1(error), message}};
}

DeviceSession::Outcome failed(const Refusal &refusal)
{
    return {{}, refusal};
}

// Anything other than a method return, error messages included, counts as a failure.
bool isError(const QDBusMessage &reply)
{
    return reply.type() != QDBusMessage::ReplyMessage;
}

// Wraps the service's own error text in fprintd's internal error.
DeviceSession::Outcome serviceFailed(const QDBusMessage &reply)
{
    return failed(fprint::error::kInternal,
                  QStringLiteral("the fingerprint service failed: %1").arg(reply.errorMessage()));
}

QStringList actions(std::initializer_list<const char *> names)
{
    QStringList list;
    for (const char *name : names)
        list << QString::fromLatin1(name);
    return list;
}

// A finger as fprintd's clients name it; the store's other spellings are not accepted here.
bool isFingerName(const QString &finger)
{
    return fprint::fingerNames().contains(finger);
}

} // namespace

// m_claimantWatch starts with no name to watch; claim adds the claimant's name and endClaim
// removes it.
DeviceSession::DeviceSession(const QDBusConnection &bus, CallerAuthority &authority, QObject *parent)
    : QObject(parent),
      m_bus(bus),
      m_authority(authority),
      m_driver(QString::fromLatin1(qfm::service::kBusName), QString::fromLatin1(qfm::service::kObjectPath), m_bus),
      m_claimantWatch(QString(), m_bus, QDBusServiceWatcher::WatchForUnregistration)
{
    connect(&m_driver, &FingerDeviceProxy::EnrollStatus, this, &DeviceSession::onEnrollStatus);
    connect(&m_driver, &FingerDeviceProxy::VerifyStatus, this, &DeviceSession::onVerifyStatus);
    // A claimant that drops off the bus loses its claim just as if it had released, with no one
    // waiting for the stop to finish.
    connect(&m_claimantWatch, &QDBusServiceWatcher::serviceUnregistered, this, [this](const QString &name) {
        if (m_claim && m_claim->busName == name)
            endClaim({});
    });
    // A task whose service left will never report its outcome.
    auto *serviceWatch = new QDBusServiceWatcher(QString::fromLatin1(qfm::service::kBusName), m_bus,
                                                 QDBusServiceWatcher::WatchForUnregistration, this);
    // Only a running task is ended, and the client hears a disconnected status with done true.
    // m_action is left as it was, so a later stop call from the claimant is still accepted.
    connect(serviceWatch, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
        if (!m_taskRunning)
            return;
        m_taskRunning = false;
        setFingerNeeded(false);
        if (m_action == Action::Verify)
            emit verifyStatus(QStringLiteral("verify-disconnected"), true);
        else if (m_action == Action::Enroll)
            emit enrollStatus(QStringLiteral("enroll-disconnected"), true);
    });
}

// Gives the error for a sender that may not use the device, or nothing for the claimant. An
// unclaimed device and a device claimed by someone else get different fprintd errors.
std::optional<Refusal> DeviceSession::notClaimant(const QString &sender) const
{
    if (!m_claim)
        return Refusal{QString::fromLatin1(fprint::error::kClaimDevice),
                       QStringLiteral("Device was not claimed before use")};
    if (m_claim->busName != sender)
        return Refusal{QString::fromLatin1(fprint::error::kAlreadyInUse),
                       QStringLiteral("Device already in use by another user")};
    return std::nullopt;
}

void DeviceSession::claim(const QString &sender, const QString &username, const Done &done)
{
    // Checked here so a busy device is refused at once, before the polkit round trip.
    if (m_claim) {
        done(failed(fprint::error::kAlreadyInUse, QStringLiteral("Device was already claimed")));
        return;
    }
    // Claiming needs either verify or enroll. The verdict names the user, who may be someone else
    // when setusername is granted.
    m_authority.check(sender, username, actions({fprint::action::kVerify, fprint::action::kEnroll}),
                      [=](const CallerAuthority::Verdict &verdict) {
        if (!verdict.allowed) {
            done(failed(verdict.refusal));
            return;
        }
        // Behind the stop of an earlier claimant's operation, which must reach the service first.
        afterStart([=] {
            // Checked again because the device may have been claimed while polkit was answering.
            if (m_claim) {
                done(failed(fprint::error::kAlreadyInUse, QStringLiteral("Device was already claimed")));
                return;
            }
            // The claim is recorded before the service confirms it, so calls that arrive meanwhile
            // already see it. The new generation marks this claim for the checks in the replies
            // below.
            m_claim = Claim{sender, verdict.user};
            const quint64 generation = ++m_generation;
            m_claimantWatch.addWatchedService(sender);
            // The service labels its verification reports with the claimed user.
            whenAnswered(m_driver.Claim(verdict.user, true), this, [=](const QDBusMessage &reply) {
                // If stillClaimed rejects this claim's generation, the claim ended while the
                // service was answering, and the caller gets ClaimDevice.
                if (!stillClaimed(generation)) {
                    done(failed(fprint::error::kClaimDevice, QStringLiteral("the claim ended")));
                    return;
                }
                // The service refused, so the local claim is undone as well.
                if (isError(reply)) {
                    endClaim({});
                    done(serviceFailed(reply));
                    return;
                }
                // A claimant that left before its name was watched is gone now.
                whenAnswered(m_bus.interface()->asyncCall(QStringLiteral("NameHasOwner"), sender), this,
                             [=](const QDBusMessage &owner) {
                    if (!stillClaimed(generation)) {
                        done(failed(fprint::error::kClaimDevice, QStringLiteral("the claim ended")));
                        return;
                    }
                    // Only a definite "no owner" ends the claim; an error from NameHasOwner leaves
                    // it in place. The call is still answered with success, since a departed
                    // caller has no one left to use the device.
                    if (!isError(owner) && !owner.arguments().value(0).toBool())
                        endClaim({});
                    done(ok());
                });
            });
        });
    });
}

void DeviceSession::release(const QString &sender, const Done &done)
{
    // Only the claimant may release.
    if (const auto refusal = notClaimant(sender)) {
        done(failed(*refusal));
        return;
    }
    // The reply waits until any running operation has been stopped at the service.
    endClaim([done] { done(ok()); });
}

void DeviceSession::endClaim(std::function<void()> then)
{
    // Without a claim nothing happens and then is never called. release cannot reach this
    // unclaimed, because notClaimant has just checked.
    if (!m_claim)
        return;
    m_claimantWatch.removeWatchedService(m_claim->busName);
    m_claim.reset();
    // The bump makes the old claim's pending callbacks stale, and lets the continuation tell
    // whether a new claim arrived during the stop.
    const quint64 generation = ++m_generation;
    stopAction([this, generation, then] {
        // The service is told to unclaim only if no new claim came in meanwhile. For example, a
        // release at generation 4 followed by a new claim at 5 skips this, so the new Claim call
        // is not undone.
        if (!m_claim && m_generation == generation)
            m_driver.Claim(QString(), false);
        if (then)
            then();
    });
    // Emitted at once, before the stop has reached the service.
    emit unclaimed();
}

void DeviceSession::afterStart(std::function<void()> then)
{
    // While a start is waiting on the service, later steps queue in the order they arrive.
    if (m_starting)
        m_afterStart.push_back(std::move(then));
    else
        then();
}

void DeviceSession::finishStart()
{
    m_starting = false;
    // A queued step may start an operation again; the rest then waits for that one.
    while (!m_starting && !m_afterStart.empty()) {
        // The step leaves the queue before it runs, because running it may append to m_afterStart.
        const std::function<void()> next = std::move(m_afterStart.front());
        m_afterStart.erase(m_afterStart.begin());
        next();
    }
}

void DeviceSession::stopAction(std::function<void()> then)
{
    // The old action, and whether its task was running, are captured before the state is cleared,
    // because the service call below needs both.
    const Action action = m_action;
    const bool running = m_taskRunning;
    m_action = Action::None;
    m_taskRunning = false;
    // Bumping the action generation makes any start still waiting on the service treat itself as
    // stopped when its replies arrive.
    ++m_actionGeneration;
    m_enrolment.reset();
    setFingerNeeded(false);
    setFingerPresent(false);
    // Queued behind a pending start, so the stop reaches the service after that start call and not
    // before it.
    afterStart([=] {
        // A task that has finished, or never ran, needs no service call. For example, VerifyStop
        // after a final VerifyStatus is answered without asking the service.
        if (!running) {
            then();
            return;
        }
        // Any action other than enrolment is stopped as a verification.
        const QDBusPendingCall stop = action == Action::Enroll ? QDBusPendingCall(m_driver.StopEnroll())
                                                               : QDBusPendingCall(m_driver.StopVerify());
        // The reply's content is ignored; the stop counts as done either way.
        whenAnswered(stop, this, [then](const QDBusMessage &) { then(); });
    });
}

void DeviceSession::listFingers(const QString &user, std::function<void(const QStringList *, const Refusal &)> then)
{
    // Listing another user while this user is being verified would change the fingers the service
    // matches against, so it is refused.
    if (m_action == Action::Verify && m_taskRunning && m_claim && m_claim->user != user) {
        then(nullptr, {QString::fromLatin1(fprint::error::kAlreadyInUse),
                       QStringLiteral("the device is verifying another user")});
        return;
    }
    // The pointer handed on points at a local and is valid only during then. A null pointer
    // together with a refusal means failure.
    whenAnswered(m_driver.ListFingers(user), this, [then](const QDBusMessage &reply) {
        if (isError(reply)) {
            then(nullptr, *serviceFailed(reply).refusal);
            return;
        }
        const QStringList stored = reply.arguments().value(0).toStringList();
        then(&stored, {});
    });
}

void DeviceSession::listEnrolledFingers(const QString &sender, const QString &username, const Done &done)
{
    // Listing needs only the verify action.
    m_authority.check(sender, username, actions({fprint::action::kVerify}),
                      [=](const CallerAuthority::Verdict &verdict) {
        if (!verdict.allowed) {
            done(failed(verdict.refusal));
            return;
        }
        listFingers(verdict.user, [done](const QStringList *stored, const Refusal &refusal) {
            if (!stored) {
                done(failed(refusal));
                return;
            }
            // An empty result, which includes having no stored prints at all, becomes
            // NoEnrolledPrints.
            const QStringList fingers = fprint::fprintdFingers(*stored);
            if (fingers.isEmpty())
                done(failed(fprint::error::kNoEnrolledPrints, QStringLiteral("Failed to discover prints")));
            else
                done(ok({fingers}));
        });
    });
}

void DeviceSession::deleteFingers(const QString &user, const QStringList &fingers, const Done &done)
{
    // Deletes one finger per service call and recurses on the rest; the first failure ends the
    // chain, and earlier deletions stay. For example, with [a, b, c] and b failing, a is deleted
    // and the error names b. An empty list succeeds at once.
    if (fingers.isEmpty()) {
        done(ok());
        return;
    }
    const QString finger = fingers.first();
    whenAnswered(m_driver.DeleteFinger(user, finger), this, [=](const QDBusMessage &reply) {
        if (isError(reply)) {
            done(failed(fprint::error::kPrintsNotDeleted,
                        QStringLiteral("Failed to delete %1: %2").arg(finger, reply.errorMessage())));
            return;
        }
        deleteFingers(user, fingers.mid(1), done);
    });
}

void DeviceSession::deleteEnrolledFingers(const QString &sender, const QString &username, const Done &done)
{
    // Without a claim the call acts as if it held one for its duration.
    const auto inUse = [this, sender] { return m_claim && m_claim->busName != sender; };
    // Checked both before and after polkit, since someone else's claim may arrive while polkit is
    // answering.
    if (inUse()) {
        done(failed(fprint::error::kAlreadyInUse, QStringLiteral("Device already in use by another user")));
        return;
    }
    m_authority.check(sender, username, actions({fprint::action::kEnroll}),
                      [=](const CallerAuthority::Verdict &verdict) {
        if (!verdict.allowed) {
            done(failed(verdict.refusal));
            return;
        }
        if (inUse()) {
            done(failed(fprint::error::kAlreadyInUse, QStringLiteral("Device already in use by another user")));
            return;
        }
        // Deletes every enrolled finger; with none enrolled, this succeeds through deleteFingers'
        // empty case.
        listFingers(verdict.user, [=](const QStringList *stored, const Refusal &refusal) {
            if (!stored)
                done(failed(refusal));
            else
                deleteFingers(verdict.user, fprint::fprintdFingers(*stored), done);
        });
    });
}

void DeviceSession::deleteEnrolledFingers2(const QString &sender, const Done &done)
{
    // An empty finger means all of the claimant's fingers.
    deleteClaimedFingers(sender, QString(), done);
}

void DeviceSession::deleteEnrolledFinger(const QString &sender, const QString &finger, const Done &done)
{
    // The name is validated before any claim or polkit check.
    if (!isFingerName(finger)) {
        done(failed(fprint::error::kInvalidFingername, QStringLiteral("Invalid finger name")));
        return;
    }
    deleteClaimedFingers(sender, finger, done);
}

void DeviceSession::deleteClaimedFingers(const QString &sender, const QString &finger, const Done &done)
{
    // Needs the claim, the enroll action and an idle device; the user is the claimed one, never an
    // argument.
    asIdleClaimant(sender, fprint::action::kEnroll, done, [=](const QString &user) {
        listFingers(user, [=](const QStringList *stored, const Refusal &refusal) {
            if (!stored) {
                done(failed(refusal));
                return;
            }
            const QStringList enrolled = fprint::fprintdFingers(*stored);
            if (finger.isEmpty()) {
                deleteFingers(user, enrolled, done);
            } else if (!enrolled.contains(finger)) {
                done(failed(fprint::error::kNoEnrolledPrints,
                            QStringLiteral("Fingerprint for finger %1 is not enrolled").arg(finger)));
            } else {
                deleteFingers(user, {finger}, done);
            }
        });
    });
}

void DeviceSession::asIdleClaimant(const QString &sender, const char *action, const Done &done,
                                   std::function<void(const QString &user)> then)
{
    // Checked synchronously; the claim generation is then kept for the re-check after polkit.
    if (const auto refusal = notClaimant(sender)) {
        done(failed(*refusal));
        return;
    }
    const quint64 generation = m_generation;
    // An empty username makes the authority check the caller acting for itself.
    m_authority.check(sender, QString(), actions({action}), [=](const CallerAuthority::Verdict &verdict) {
        if (!verdict.allowed) {
            done(failed(verdict.refusal));
            return;
        }
        // Waits for any pending start, then checks again: the claim may have ended, or another
        // operation may have begun, while polkit answered.
        afterStart([=] {
            if (!stillClaimed(generation)) {
                done(failed(fprint::error::kClaimDevice, QStringLiteral("the claim ended")));
                return;
            }
            if (m_action != Action::None) {
                done(failed(fprint::error::kAlreadyInUse, QStringLiteral("Another operation is already in progress")));
                return;
            }
            then(m_claim->user);
        });
    });
}

// Marks the action both running and starting. Each path here ends in endStart, which is what
// drains the afterStart queue.
quint64 DeviceSession::beginStart(Action action)
{
    m_action = action;
    m_starting = true;
    m_taskRunning = true;
    return ++m_actionGeneration;
}

void DeviceSession::endStart(quint64 actionGeneration, const Outcome &outcome, const Done &done)
{
    // A failed start clears the action only if no stop or newer start has taken over since;
    // otherwise the newer one owns the state.
    if (outcome.refusal && actionGeneration == m_actionGeneration) {
        m_action = Action::None;
        m_taskRunning = false;
        m_enrolment.reset();
    }
    // The reply goes out before finger-needed changes, so the client hears the call succeed before
    // the property signal.
    done(outcome);
    if (!outcome.refusal && actionGeneration == m_actionGeneration)
        setFingerNeeded(true);
    // Releases the queue whatever the outcome.
    finishStart();
}

void DeviceSession::verifyStart(const QString &sender, const QString &finger, const Done &done)
{
    // kAnyFinger is accepted in addition to the named fingers.
    if (finger != QLatin1String(fprint::kAnyFinger) && !isFingerName(finger)) {
        done(failed(fprint::error::kInvalidFingername, QStringLiteral("Invalid finger name")));
        return;
    }
    asIdleClaimant(sender, fprint::action::kVerify, done, [=](const QString &user) {
        const quint64 generation = beginStart(Action::Verify);
        // The service matches against the fingers listed last: this user's, listed
        // right before the verification starts.
        listFingers(user, [=](const QStringList *stored, const Refusal &refusal) {
            // A stop during the listing bumped the action generation. The start is then refused,
            // but it still goes through endStart so the queue drains.
            if (generation != m_actionGeneration) {
                endStart(generation, failed(fprint::error::kInternal, QStringLiteral("the verification was stopped")), done);
                return;
            }
            if (!stored) {
                endStart(generation, failed(refusal), done);
                return;
            }
            const QStringList enrolled = fprint::fprintdFingers(*stored);
            // Refused when nothing is enrolled, or when a named finger is not enrolled. For
            // example, asking for one finger when only another is enrolled fails, while kAnyFinger
            // succeeds.
            if (enrolled.isEmpty()
                || (finger != QLatin1String(fprint::kAnyFinger) && !enrolled.contains(finger))) {
                endStart(generation, failed(fprint::error::kNoEnrolledPrints, QStringLiteral("No fingerprints enrolled")), done);
                return;
            }
            // endStart sends the reply and releases the queue; the selected-finger signal follows
            // only for a start that is still current.
            whenAnswered(m_driver.Verify(finger), this, [=](const QDBusMessage &reply) {
                endStart(generation, isError(reply) ? serviceFailed(reply) : ok(), done);
                // Clients drop what comes before VerifyStart's reply.
                if (!isError(reply) && generation == m_actionGeneration)
                    emit verifyFingerSelected(finger);
            });
        });
    });
}

void DeviceSession::enrollStart(const QString &sender, const QString &finger, const Done &done)
{
    if (!isFingerName(finger)) {
        done(failed(fprint::error::kInvalidFingername, QStringLiteral("Invalid finger name")));
        return;
    }
    asIdleClaimant(sender, fprint::action::kEnroll, done, [=](const QString &user) {
        const quint64 generation = beginStart(Action::Enroll);
        // Enrolment progress is tracked over kEnrollStages stages; stopAction and a failed start
        // both reset it.
        m_enrolment.emplace(kEnrollStages);
        // The service answers Enroll a second after the call, then starts the task; an
        // existing finger of the name is replaced only once the new one is stored.
        whenAnswered(m_driver.Enroll(user, finger), this, [=](const QDBusMessage &reply) {
            endStart(generation, isError(reply) ? serviceFailed(reply) : ok(), done);
        });
    });
}

void DeviceSession::stopRunning(const QString &sender, Action action, const char *nothingMessage, const Done &done)
{
    if (const auto refusal = notClaimant(sender)) {
        done(failed(*refusal));
        return;
    }
    // A stop for the other kind of operation, or when none exists, is refused. One whose task has
    // already finished is still accepted and clears the action.
    if (m_action != action) {
        done(failed(fprint::error::kNoActionInProgress, QString::fromLatin1(nothingMessage)));
        return;
    }
    stopAction([done] { done(ok()); });
}

void DeviceSession::verifyStop(const QString &sender, const Done &done)
{
    stopRunning(sender, Action::Verify, "No verification in progress", done);
}

void DeviceSession::enrollStop(const QString &sender, const Done &done)
{
    stopRunning(sender, Action::Enroll, "No enrollment in progress", done);
}

void DeviceSession::onEnrollStatus(const QString &id, int code, const QString &msg)
{
    // Reports are dropped unless an enrolment task is running and the report's id equals the
    // claimed user.
    if (m_action != Action::Enroll || !m_taskRunning || !m_enrolment || !m_claim || id != m_claim->user)
        return;
    // One service report may yield several fprintd statuses. A done status ends the task and
    // clears finger-needed before it is emitted.
    for (const FprintResult &result : m_enrolment->onReport(code, msg)) {
        if (result.done) {
            m_taskRunning = false;
            setFingerNeeded(false);
        }
        emit enrollStatus(result.result, result.done);
    }
    // Finger presence follows the enrolment's view only while the task runs, and drops to false
    // once it has finished.
    setFingerPresent(m_taskRunning && m_enrolment->fingerPresent());
}

void DeviceSession::onVerifyStatus(const QString &id, int code, const QString &msg)
{
    if (m_action != Action::Verify || !m_taskRunning || !m_claim || id != m_claim->user)
        return;
    // Each report yields exactly one status; a done status ends the task before it is emitted.
    const FprintResult result = verifyResult(code, msg);
    if (result.done) {
        m_taskRunning = false;
        setFingerNeeded(false);
    }
    emit verifyStatus(result.result, result.done);
}

void DeviceSession::setFingerNeeded(bool needed)
{
    // Signals only real changes, so PropertiesChanged is never sent for a repeated value.
    if (needed == m_fingerNeeded)
        return;
    m_fingerNeeded = needed;
    emit fingerNeededChanged(needed);
}

void DeviceSession::setFingerPresent(bool present)
{
    if (present == m_fingerPresent)
        return;
    m_fingerPresent = present;
    emit fingerPresentChanged(present);
}
