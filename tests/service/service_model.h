#ifndef SERVICE_MODEL_H
#define SERVICE_MODEL_H

#include "status_recorder.h"
#include "store_contents.h"

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

// What the service owes its callers, as far as a caller can know it: each user's stored
// fingers, who is claimed and listed, every request handed over and whether it may,
// must or must not still report, and every press of a finger. It is told what the test
// did and what the service showed, and answers with the first broken promise it sees.
// Every violation starts with a word for its kind ("wrong-match: ...").
class ServiceModel
{
public:
    struct Request {
        enum State {
            Standing,  // the latest hand-over: its final report is owed
            MayReport, // replaced while it may already have decided
            Closed,    // replaced while the worker sat inside an exchange, or past a settle: no report
            Answered,
        };
        int number;
        bool enrolment;
        QString id; // the id its outcome must carry
        int user;   // enrolment: the person and the finger enrolled
        int finger;
        int session;    // enrolment: presses count from the session's start
        int firstPress; // verification: the presses that may decide it start here
        QSet<int> listed; // verification for nobody: the users whose fingers the tables held since
        bool idKept;      // enrolment: the service's current id stayed the enrolling one
        State state;
    };

    ServiceModel();

    // Hand-overs and calls as the service took them. `held`: the worker sat in one held
    // exchange from before the hand-over until after it, so the task it replaced cannot
    // have decided before it.
    void claim(int user); // -1: released
    void listed(int user);
    void enrolHandedOver(int user, int finger, bool held);
    void verifyHandedOver(bool held);
    void stopHandedOver(bool held);
    void deleted(int user, int finger);
    void deletedAll(int user);
    void renamed(int user, int finger, int to);
    void pressed(int identity);

    // Each check returns the first violation, or an empty string.
    // The files against the model; what an open enrolment stored meanwhile is taken in.
    QString checkStore(const StoreContents &contents);
    QString checkReport(const StatusReport &report);
    QString checkListing(int user, const QStringList &names) const;

    // The request whose final report is still owed (or which still runs), or null.
    const Request *standing() const;
    // Whether its report is owed whatever happens (an enrolment's code 0 is dropped once
    // the service's id changed).
    bool owed(const Request &request) const;
    // The fingers that can end it: those pressed during the enrolment first, then the one
    // meant; for a verification one of its user's stored fingers, or a stranger's.
    QList<int> candidateFingers(const Request &request) const;
    // After a settle the worker is idle and every report has arrived: whatever was not
    // answered can no longer be.
    void closeAll();

    int answered() const { return m_answered; }
    int matches() const { return m_matches; }
    int stored() const { return m_stored; }
    QString describe(const Request &request) const;

private:
    struct Session {
        int user;
        QSet<int> fingers; // the names it may store under (a rename moves its result)
        int start;         // the first press it may use
        bool open = true;
        bool touched = false; // deleted or renamed since: its result may be gone
    };
    struct Press {
        int identity;
        QSet<int> owners; // users that stored this finger at some moment since the press
    };

    Request *standingRequest();
    void replaceStanding(bool held, bool redirect);
    void newRequest(Request request);
    int pressesOf(int identity, int from) const;
    bool enrolledHere(const Session &session, int identity) const;
    bool justifiesMatch(const Request &request, int userIndex) const;
    QString owners(int identity) const;

    QVector<QMap<int, int>> m_store; // user -> finger -> identity
    QString m_currentId;
    int m_lastListed = -1;
    QVector<Request> m_requests;
    QVector<Session> m_sessions;
    QVector<Press> m_presses;
    int m_answered = 0;
    int m_matches = 0;
    int m_stored = 0;
};

#endif
