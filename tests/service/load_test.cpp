// Many callers at once while a verification runs: every call is answered, the store
// never shows a finger lost or doubled, and the verification still decides right.
#include "session_fixture.h"
#include "wait_until.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QThread>

#include <atomic>
#include <memory>
#include <vector>

namespace {

const QString kUser = QStringLiteral("load-user");
// Emulated identity both enrolled as "index" and pressed to end the verification.
const int kFinger = 61;
// 8 callers times 125 calls gives the 1000 calls the test name counts; the finger goes down once
// half of them, 500, are answered.
const int kCallers = 8;
const int kCallsPerCaller = 125;

// Each thread writes only its own tally, so tallies need no lock; the shared count is an atomic
// because the main thread reads it while callers run.
struct CallerTally {
    int answered = 0;
    QStringList problems;
};

// One caller on a connection of its own: listings, property reads and renames of the
// finger to a spare name and back, one after the other.
void callRepeatedly(const QString &address, int caller, std::atomic<int> &answered, CallerTally &tally)
{
    // A distinct connection name per caller makes connectToBus open a separate connection for each
    // thread instead of handing back a shared named one.
    const QString name = QStringLiteral("load-caller-%1").arg(caller);
    {
        // The inner scope drops the local handle before disconnectFromBus removes the named
        // connection at the end.
        QDBusConnection bus = QDBusConnection::connectToBus(address, name);
        const QStringList properties{QStringLiteral("Name"), QStringLiteral("State"),
            QStringLiteral("Type"), QStringLiteral("Capability")};
        for (int i = 0; i < kCallsPerCaller; ++i) {
            QDBusMessage message;
            // Adding the caller number staggers the mix: at i = 0 caller 0 lists, caller 1 reads a
            // property and callers 2 and 3 rename, so all four kinds of call are in flight
            // together.
            switch ((i + caller) % 4) {
            case 0:
                message = ServiceWorld::methodCall(QStringLiteral("ListFingers"), {kUser});
                break;
            case 1:
                // Within one caller, case 1 always falls on the same i % 4, for example i = 1, 5,
                // 9 for caller 0, which reads "State". Each caller therefore reads one property,
                // and the eight callers cover all four.
                message = ServiceWorld::propertyGet(properties.at(i % properties.size()));
                break;
            case 2:
                message = ServiceWorld::methodCall(QStringLiteral("RenameFinger"),
                    {kUser, QStringLiteral("index"), QStringLiteral("spare")});
                break;
            default:
                message = ServiceWorld::methodCall(QStringLiteral("RenameFinger"),
                    {kUser, QStringLiteral("spare"), QStringLiteral("index")});
            }
            // A call that times out returns an error message, so it is counted as a problem rather
            // than blocking the thread forever.
            const QDBusMessage reply = bus.call(message, QDBus::Block, kPatienceMs);
            // Renames only move the one finger between "index" and "spare", so any listing with
            // other than one name means a finger was lost or doubled.
            if (reply.type() != QDBusMessage::ReplyMessage)
                tally.problems << message.member() + QStringLiteral(": ") + reply.errorMessage();
            else if (message.member() == QLatin1String("ListFingers")
                && reply.arguments().value(0).toStringList().size() != 1)
                tally.problems << QStringLiteral("listed %1").arg(
                    reply.arguments().value(0).toStringList().join(QLatin1Char(',')));
            // Counted even when the call went wrong, so the total checks that every iteration
            // finished; errors are reported separately through problems.
            ++tally.answered;
            ++answered;
        }
    }
    QDBusConnection::disconnectFromBus(name);
}

} // namespace

TEST_F(ServiceSession, ThousandCallsFromEightCallersDuringAVerificationAreAllAnswered)
{
    ASSERT_TRUE(enrolledOnce(kUser, QStringLiteral("index"), kFinger));
    ASSERT_EQ(world->fingers(kUser), QStringList{QStringLiteral("index")});
    world->call(QStringLiteral("Claim"), {kUser, true});
    const int from = world->reports().mark();
    world->call(QStringLiteral("Verify"), {QStringLiteral("any")});
    // Three captures show the verification worker is already reading the module before the load
    // starts.
    ASSERT_TRUE(world->waitForCaptures(3));

    std::atomic<int> answered{0};
    std::vector<CallerTally> tallies(kCallers);
    std::vector<std::unique_ptr<QThread>> callers;
    for (int caller = 0; caller < kCallers; ++caller) {
        // The vector of tallies is sized before the threads start and never grows, so the
        // references passed through std::ref stay valid for the threads' whole lifetime.
        callers.emplace_back(QThread::create(callRepeatedly, world->bus().address(), caller,
            std::ref(answered), std::ref(tallies[size_t(caller)])));
        callers.back()->start();
    }
    // The finger comes down while the calls pour in.
    waitUntil([&] { return answered.load() >= kCallers * kCallsPerCaller / 2; }, kPatienceMs);
    // The press happens even if the 500 answers were not reached in time, because the result of
    // waitUntil is not checked.
    ASSERT_TRUE(world->emulator().ok(QStringLiteral("press %1").arg(kFinger)));
    for (const auto &caller : callers)
        ASSERT_TRUE(caller->wait(10 * kPatienceMs)) << "a caller hangs";

    int total = 0;
    for (const CallerTally &tally : tallies) {
        total += tally.answered;
        EXPECT_TRUE(tally.problems.isEmpty()) << tally.problems.join(QLatin1Char('\n')).toStdString();
    }
    EXPECT_EQ(total, kCallers * kCallsPerCaller);

    // The first VerifyStatus whose code is not 3; reports with code 3 are passed over as not
    // deciding.
    const int decided = world->reports().waitFor(from,
        [](const StatusReport &r) { return r.signal == QLatin1String("VerifyStatus") && r.code != 3; },
        kPatienceMs);
    ASSERT_GE(decided, 0) << "the verification did not decide";
    EXPECT_EQ(world->reports().since(decided).first(), (StatusReport{QStringLiteral("VerifyStatus"), kUser, 0, QString()}));
    // Lifting the finger before waiting lets the worker end after its match.
    world->emulator().ok(QStringLiteral("lift"));
    ASSERT_TRUE(world->waitUntilWorkerIdle());

    // Every rename moved the one finger: it is there under one of its two names.
    const QStringList left = world->fingers(kUser);
    ASSERT_EQ(left.size(), 1);
    EXPECT_TRUE(left.first() == QLatin1String("index") || left.first() == QLatin1String("spare"));
    // Moves the finger back to "index" so the stored finger ends under the name it was enrolled
    // with.
    if (left.first() != QLatin1String("index"))
        world->call(QStringLiteral("RenameFinger"), {kUser, left.first(), QStringLiteral("index")});
}
