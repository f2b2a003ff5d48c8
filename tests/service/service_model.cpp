/*
 * Keeps a model of the service and judges what it showed against it. Hand-over calls turn the
 * standing request into a closed or may-report one and append a new standing one, so at most one
 * request stands. Each enrolment opens a session recording the press index it started at.
 * pressed() logs every press with the users owning it, and justifying matches and stores rests on
 * these presses. checkStore must run before a store can be credited: it alone takes newly enrolled
 * fingers into m_store, which checkReport's EnrollStored test and checkListing read.
 */
#include "service_model.h"

#include "model_cast.h"
#include "service_contract.h"

using namespace qfm::service;

namespace {

// A progress or retry code is not final, so checkReport ignores it and the request stays open.
bool isFinal(const StatusReport &report)
{
    return report.signal == QLatin1String("EnrollStatus") ? report.code != EnrollProgress
                                                          : report.code != VerifyRetry;
}

QString quoted(const QString &id)
{
    return QLatin1Char('"') + id + QLatin1Char('"');
}

} // namespace

ServiceModel::ServiceModel()
    : m_store(ModelCast::kUsers)
{
}

void ServiceModel::claim(int user)
{
    // A negative user releases the claim: the current id becomes empty, the id a verification for
    // nobody carries.
    m_currentId = user < 0 ? QString() : ModelCast::user(user);
    // Enrolments whose id is no longer current lose idKept for good; claiming the same user again
    // does not restore it, so their report stays unowed.
    for (Request &r : m_requests)
        if (r.enrolment && r.id != m_currentId)
            r.idKept = false;
}

void ServiceModel::listed(int user)
{
    m_lastListed = user;
    // Only open verifications for nobody collect listed users; a later match for nobody is
    // justified by a press of any of them.
    for (Request &r : m_requests)
        if (!r.enrolment && r.id.isEmpty() && (r.state == Request::Standing || r.state == Request::MayReport))
            r.listed.insert(user);
}

ServiceModel::Request *ServiceModel::standingRequest()
{
    for (Request &r : m_requests)
        if (r.state == Request::Standing)
            return &r;
    return nullptr;
}

const ServiceModel::Request *ServiceModel::standing() const
{
    // Reuses the non-const lookup; it returns the first Standing request, the only one there can
    // be.
    return const_cast<ServiceModel *>(this)->standingRequest();
}

void ServiceModel::replaceStanding(bool held, bool redirect)
{
    Request *r = standingRequest();
    if (!r)
        return;
    // Held without redirect means the replaced task sat in the exchange and cannot have decided,
    // so no report may come; otherwise it may still report once.
    r->state = held && !redirect ? Request::Closed : Request::MayReport;
    // A task replaced inside an exchange must not store what it was enrolling.
    if (r->enrolment && r->state == Request::Closed)
        m_sessions[r->session].open = false;
}

void ServiceModel::newRequest(Request request)
{
    // Numbers start at 1 in hand-over order, so the third request handed over is described as
    // request 3.
    request.number = m_requests.size() + 1;
    request.state = Request::Standing;
    m_requests.append(request);
}

void ServiceModel::enrolHandedOver(int user, int finger, bool held)
{
    claim(user);
    const Request *running = standing();
    // The same id and finger only redirect the enrolment that runs.
    const bool redirect = running && running->enrolment && running->user == user && running->finger == finger;
    // A redirect keeps the running session, so presses still count from its original start;
    // otherwise a new session starts at the current press count.
    int session = redirect ? running->session : m_sessions.size();
    if (!redirect)
        m_sessions.append({user, {finger}, m_presses.size()});
    replaceStanding(held, redirect);
    // Fields in declaration order: number and state are set by newRequest, firstPress and listed
    // are unused for enrolments, and idKept starts true.
    newRequest({0, true, ModelCast::user(user), user, finger, session, 0, {}, true, Request::Standing});
}

void ServiceModel::verifyHandedOver(bool held)
{
    const Request *running = standing();
    // A Verify during a verification is taken up by the task that runs.
    const bool redirect = running && !running->enrolment;
    // Presses from now on may decide it, unless it redirects a running verification, whose earlier
    // presses and listed users it inherits.
    Request request{0, false, m_currentId, -1, -1, -1, int(m_presses.size()), {}, true, Request::Standing};
    if (redirect) {
        request.firstPress = running->firstPress;
        request.listed = running->listed;
    }
    // For nobody, the last listed user counts too, even when the listing came before this
    // hand-over.
    if (m_currentId.isEmpty() && m_lastListed >= 0)
        request.listed.insert(m_lastListed);
    replaceStanding(held, redirect);
    newRequest(request);
}

void ServiceModel::stopHandedOver(bool held)
{
    replaceStanding(held, false);
}

void ServiceModel::deleted(int user, int finger)
{
    // Sessions that may have stored under this name are marked touched, so their later
    // EnrollStored is accepted though the finger is gone.
    m_store[user].remove(finger);
    for (Session &s : m_sessions)
        if (s.user == user && s.fingers.contains(finger))
            s.touched = true;
}

void ServiceModel::deletedAll(int user)
{
    m_store[user].clear();
    for (Session &s : m_sessions)
        if (s.user == user)
            s.touched = true;
}

void ServiceModel::renamed(int user, int finger, int to)
{
    // The identity moves to the new name only if the model held the old one.
    if (m_store[user].contains(finger)) {
        const int identity = m_store[user].take(finger);
        m_store[user].insert(to, identity);
    }
    for (Session &s : m_sessions)
        if (s.user == user && s.fingers.contains(finger)) {
            // The old name stays in the set, so the session's result is looked for under both
            // names.
            s.fingers.insert(to);
            s.touched = true;
        }
}

void ServiceModel::pressed(int identity)
{
    Press press{identity, {}};
    // Owners are the users holding this identity now; checkStore adds users that store it later.
    for (int user = 0; user < ModelCast::kUsers; ++user)
        if (m_store[user].values().contains(identity))
            press.owners.insert(user);
    m_presses.append(press);
}

int ServiceModel::pressesOf(int identity, int from) const
{
    int count = 0;
    // Counts presses of identity from index from to the end; a from past the end gives 0.
    for (int i = from; i < m_presses.size(); ++i)
        count += m_presses.at(i).identity == identity;
    return count;
}

// The module builds a template from as many presses of one finger, each after a lift,
// made since the enrolment began: anything else was enrolled from presses of before.
bool ServiceModel::enrolledHere(const Session &session, int identity) const
{
    return identity != 0 && pressesOf(identity, session.start) >= ModelCast::kEnrolPresses;
}

QString ServiceModel::checkStore(const StoreContents &contents)
{
    // Stray findings in the files fail first, before any finger is compared.
    if (!contents.strays.isEmpty())
        return QStringLiteral("store-differs: %1").arg(contents.strays.join(QStringLiteral("; ")));
    for (auto it = contents.fingers.begin(); it != contents.fingers.end(); ++it)
        if (ModelCast::userIndex(it.key()) < 0 && !it.value().isEmpty())
            return QStringLiteral("store-differs: fingers stored for %1, nobody enrolled as that id").arg(quoted(it.key()));

    for (int user = 0; user < ModelCast::kUsers; ++user) {
        const QMap<QString, int> file = contents.fingers.value(ModelCast::user(user));
        for (auto it = file.begin(); it != file.end(); ++it)
            if (ModelCast::fingerIndex(it.key()) < 0)
                return QStringLiteral("store-differs: %1's file holds a finger named %2, which nobody gave")
                    .arg(quoted(ModelCast::user(user)), quoted(it.key()));
        for (int finger = 0; finger < ModelCast::kFingers; ++finger) {
            const QString name = ModelCast::fingerName(finger);
            // -1 stands for an absent name on both sides, so a name missing from file and model is
            // equal and skipped.
            const int inFile = file.value(name, -1);
            const int inModel = m_store[user].value(finger, -1);
            if (inFile == inModel)
                continue;
            // What an enrolment of this user and name stored since the last look.
            Session *storer = nullptr;
            // The last open session of this user and name that has seen inFile pressed
            // kEnrolPresses times since its start is taken; a closed session can no longer account
            // for a store.
            for (Session &s : m_sessions)
                if (s.open && s.user == user && s.fingers.contains(finger) && enrolledHere(s, inFile))
                    storer = &s;
            // Accepting a store updates the model and marks every earlier press of that finger as
            // owned by the user, so a later match on it is justified.
            if (inFile > 0 && storer) {
                m_store[user].insert(finger, inFile);
                for (Press &p : m_presses)
                    if (p.identity == inFile)
                        p.owners.insert(user);
                ++m_stored;
                continue;
            }
            // -1 shows as nothing, 0 as a template of no known finger, and a positive identity
            // with its owner or as a stranger's.
            const auto describeFinger = [](int identity) {
                return identity < 0 ? QStringLiteral("nothing")
                    : identity == 0 ? QStringLiteral("a template of no known finger")
                                    : QStringLiteral("finger %1 (%2's)").arg(identity).arg(
                                        ModelCast::owner(identity) < 0 ? QStringLiteral("a stranger")
                                                                      : ModelCast::user(ModelCast::owner(identity)));
            };
            return QStringLiteral("store-differs: %1's file holds %2 under %3, where it should hold %4%5")
                .arg(quoted(ModelCast::user(user)), describeFinger(inFile), quoted(name), describeFinger(inModel),
                    inFile > 0 ? QStringLiteral(" (no enrolment of that name since pressed it %1 times)")
                                     .arg(ModelCast::kEnrolPresses)
                               : QString());
        }
    }
    return QString();
}

bool ServiceModel::justifiesMatch(const Request &request, int userIndex) const
{
    for (int i = request.firstPress; i < m_presses.size(); ++i) {
        const QSet<int> &owners = m_presses.at(i).owners;
        // With a user index, a press of one of that user's fingers justifies; for -1, a press
        // owned by any listed user does.
        if (userIndex >= 0 ? owners.contains(userIndex) : owners.intersects(request.listed))
            return true;
    }
    return false;
}

QString ServiceModel::owners(int identity) const
{
    QStringList users;
    for (int user = 0; user < ModelCast::kUsers; ++user)
        if (m_store[user].values().contains(identity))
            users << ModelCast::user(user);
    return users.isEmpty() ? QStringLiteral("nobody") : users.join(QStringLiteral(", "));
}

QString ServiceModel::checkReport(const StatusReport &report)
{
    if (!isFinal(report))
        return QString();
    const bool enrolment = report.signal == QLatin1String("EnrollStatus");
    const QString shown = QStringLiteral("%1(%2, %3)").arg(report.signal, quoted(report.id)).arg(report.code);

    // The request it answers: the standing one before one that was replaced.
    Request *answered = nullptr;
    // Among requests of the same kind and id, a Standing one wins; otherwise the earliest
    // MayReport. Requests 2 and 4 may-report and 5 standing give 5; without 5, request 2.
    for (Request &r : m_requests) {
        if (r.enrolment != enrolment || r.id != report.id)
            continue;
        if (r.state == Request::Standing || (r.state == Request::MayReport && !answered))
            answered = &r;
    }
    if (!answered) {
        QStringList open;
        for (const Request &r : m_requests)
            if (r.state == Request::Standing || r.state == Request::MayReport)
                open << describe(r);
        return QStringLiteral("stray-report: %1 answers no request that may still report (open: %2)")
            .arg(shown, open.isEmpty() ? QStringLiteral("none") : open.join(QStringLiteral(", ")));
    }

    if (!enrolment && report.code == VerifyMatch) {
        // With an id, only that user's fingers; for nobody, those of a user listed since.
        const int user = report.id.isEmpty() ? -1 : ModelCast::userIndex(report.id);
        bool justified = false;
        // A match may answer any open verification with this id whose presses justify it; the last
        // such one is taken instead.
        for (Request &r : m_requests)
            if (!r.enrolment && r.id == report.id
                && (r.state == Request::Standing || r.state == Request::MayReport) && justifiesMatch(r, user)) {
                answered = &r;
                justified = true;
            }
        // When none justifies it, the first-chosen request is reported with every press since its
        // firstPress and who stores each.
        if (!justified) {
            QStringList presses;
            for (int i = answered->firstPress; i < m_presses.size(); ++i)
                presses << QStringLiteral("%1 (stored by %2)")
                               .arg(m_presses.at(i).identity)
                               .arg(owners(m_presses.at(i).identity));
            QStringList listed;
            for (const int u : answered->listed)
                listed << ModelCast::user(u);
            return QStringLiteral("wrong-match: %1 for %2, but no finger pressed since was %3's; pressed: %4")
                .arg(shown, describe(*answered),
                    report.id.isEmpty() ? QStringLiteral("the listed user (%1)").arg(listed.join(QStringLiteral(", ")))
                                        : quoted(report.id),
                    presses.isEmpty() ? QStringLiteral("none") : presses.join(QStringLiteral(", ")));
        }
        ++m_matches;
    }
    if (enrolment && report.code == EnrollStored) {
        const Session &session = m_sessions.at(answered->session);
        // Accepted if the session was touched, or any of its names holds in the model a finger
        // pressed enough times since it began.
        bool stored = session.touched;
        for (const int finger : session.fingers)
            stored = stored || enrolledHere(session, m_store[session.user].value(finger, 0));
        if (!stored)
            return QStringLiteral("wrong-store: %1 for %2, but %3's file holds no finger pressed %4 times "
                                  "since that enrolment began")
                .arg(shown, describe(*answered), quoted(ModelCast::user(session.user)))
                .arg(ModelCast::kEnrolPresses);
    }
    // Any final enrolment report closes the session, so checkStore credits no later store to it.
    if (enrolment)
        m_sessions[answered->session].open = false;
    answered->state = Request::Answered;
    ++m_answered;
    return QString();
}

QString ServiceModel::checkListing(int user, const QStringList &names) const
{
    QSet<QString> expected;
    for (auto it = m_store[user].begin(); it != m_store[user].end(); ++it)
        expected.insert(ModelCast::fingerName(it.key()));
    // Names an open session of this user may have stored meanwhile are dropped from what the
    // service gave, so listing them or not both pass.
    QSet<QString> got(names.begin(), names.end());
    // A name an enrolment of this user may have stored since the store was read.
    for (const Session &s : m_sessions)
        if (s.open && s.user == user)
            for (const int finger : s.fingers)
                if (!expected.contains(ModelCast::fingerName(finger)))
                    got.remove(ModelCast::fingerName(finger));
    // Duplicates fail: two copies of the same name give a set of one against a list of two.
    if (got == expected && names.size() == QSet<QString>(names.begin(), names.end()).size())
        return QString();
    return QStringLiteral("listing: ListFingers(%1) gave [%2], the store holds [%3]")
        .arg(quoted(ModelCast::user(user)), names.join(QStringLiteral(", ")),
            QStringList(expected.values()).join(QStringLiteral(", ")));
}

bool ServiceModel::owed(const Request &request) const
{
    // Verifications are always owed; an enrolment only while the current id stayed its own.
    return !request.enrolment || request.idKept;
}

QList<int> ServiceModel::candidateFingers(const Request &request) const
{
    QList<int> fingers;
    if (request.enrolment) {
        // Distinct identities pressed since the session began, in press order, then the intended
        // finger if it was not among them.
        for (int i = m_sessions.at(request.session).start; i < m_presses.size(); ++i)
            if (!fingers.contains(m_presses.at(i).identity))
                fingers << m_presses.at(i).identity;
        const int meant = ModelCast::identity(request.user, request.finger);
        if (!fingers.contains(meant))
            fingers << meant;
        return fingers;
    }
    // For nobody, the last listed user's fingers are used; with none listed no stored finger is
    // offered, only a stranger's.
    const int user = request.id.isEmpty() ? m_lastListed : ModelCast::userIndex(request.id);
    if (user >= 0 && !m_store[user].isEmpty())
        fingers << m_store[user].first();
    fingers << ModelCast::kStranger;
    return fingers;
}

void ServiceModel::closeAll()
{
    for (Request &r : m_requests)
        if (r.state != Request::Answered)
            r.state = Request::Closed;
    for (Session &s : m_sessions)
        s.open = false;
}

QString ServiceModel::describe(const Request &request) const
{
    if (request.enrolment)
        return QStringLiteral("request %1 Enroll(%2, %3)")
            .arg(request.number)
            .arg(quoted(request.id), quoted(ModelCast::fingerName(request.finger)));
    return QStringLiteral("request %1 Verify for %2").arg(request.number).arg(quoted(request.id));
}
