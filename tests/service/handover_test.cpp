#include "session_fixture.h"
#include "wait_until.h"

namespace {

const QString kEnroll = QStringLiteral("EnrollStatus");

bool isOutcome(const StatusReport &r)
{
    return r.signal == QLatin1String("VerifyStatus") || r.code != 2;
}

bool isEnrolmentOutcome(const StatusReport &r)
{
    return r.signal == QLatin1String("EnrollStatus") && r.code != 2;
}

// Starts an enrolment on an empty sensor and waits until the worker reports captures.
::testing::AssertionResult startEnrolment(
    ServiceWorld &world, const QString &id, const QString &finger)
{
    const int from = world.reports().mark();
    world.call(QStringLiteral("Enroll"), {id, finger});
    if (world.reports().waitFor(
            from, [](const StatusReport &r) { return r.code == 2; }, kPatienceMs)
        < 0)
        return ::testing::AssertionFailure() << "the enrolment reports no progress";
    return ::testing::AssertionSuccess();
}

// A verification reported from `from` on (for `id`, when one is given); it is stopped then.
::testing::AssertionResult verificationRan(ServiceWorld &world, int from, const QString &id)
{
    const int found = world.reports().waitFor(
        from,
        [&](const StatusReport &r) {
            return r.signal == QLatin1String("VerifyStatus") && (id.isEmpty() || r.id == id);
        },
        kPatienceMs);
    world.call(QStringLiteral("StopVerify"));
    if (found < 0)
        return ::testing::AssertionFailure() << "the verification did not run";
    return ::testing::AssertionSuccess();
}

} // namespace

struct InterruptCase {
    const char *name;
    const char *method;
    bool runs; // the interrupting request runs once the enrolment has ended
};

class EnrolmentInterrupted : public ServiceSession,
                             public ::testing::WithParamInterface<InterruptCase>
{ };

// The running enrolment ends silently at its next turn and stores nothing; a Verify
// that replaced it then runs, so that its caller gets an answer.
TEST_P(EnrolmentInterrupted, EndsWithoutAReportAndStoresNothing)
{
    const QString id = QStringLiteral("interrupted-%1").arg(GetParam().name);
    const int from = world->reports().mark();
    ASSERT_TRUE(startEnrolment(*world, id, QStringLiteral("f")));
    ASSERT_TRUE(world->pressForEnrolment(41));

    const QString method = QString::fromLatin1(GetParam().method);
    const int interrupted = world->reports().mark();
    world->call(method,
        method == QLatin1String("Verify") ? QVariantList{QStringLiteral("f")} : QVariantList{});
    if (GetParam().runs) {
        EXPECT_TRUE(verificationRan(*world, interrupted, QString()));
    }
    ASSERT_TRUE(world->waitUntilWorkerIdle());
    world->barrier();

    for (const StatusReport &report : world->reports().since(from))
        EXPECT_FALSE(isEnrolmentOutcome(report)) << ::testing::PrintToString(report);
    EXPECT_TRUE(world->fingers(id).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(By, EnrolmentInterrupted,
    ::testing::Values(InterruptCase{"StopEnroll", "StopEnroll", false}, InterruptCase{"Verify", "Verify", true}),
    [](const auto &info) { return std::string(info.param.name); });

enum class Handover { ClaimAndVerify, StopEnroll, StopAndEnrollAnother };

struct LastExchangeCase {
    const char *name;
    Handover handover;
};

class HandoverDuringTheLastExchange : public ServiceSession,
                                      public ::testing::WithParamInterface<LastExchangeCase>
{ };

// The module holds the template read-out of the last press while another request
// arrives: the replaced enrolment stores nothing and reports nothing, above all not
// alice's finger as bob's, also when bob's request is an enrolment of his own.
TEST_P(HandoverDuringTheLastExchange, StoresNothingAndReportsNothing)
{
    const Handover handover = GetParam().handover;
    const QString alice = QStringLiteral("last-exchange-alice-%1").arg(GetParam().name);
    const QString bob = QStringLiteral("last-exchange-bob-%1").arg(GetParam().name);
    const int from = world->reports().mark();
    ASSERT_TRUE(startEnrolment(*world, alice, QStringLiteral("thumb")));
    ASSERT_TRUE(world->pressForEnrolment(44));
    ASSERT_TRUE(world->pressForEnrolment(44));
    ASSERT_TRUE(world->emulator().ok(QStringLiteral("hold 0x10A0")));
    ASSERT_TRUE(world->pressForEnrolment(44));
    ASSERT_TRUE(waitUntil([] { return world->emulator().stateNumber(QStringLiteral("held")) == 1; }, kPatienceMs));

    const int handedOver = world->reports().mark();
    if (handover == Handover::ClaimAndVerify) {
        world->call(QStringLiteral("Claim"), {bob, true});
        world->call(QStringLiteral("Verify"), {QStringLiteral("thumb")});
    } else {
        world->call(QStringLiteral("StopEnroll"));
        if (handover == Handover::StopAndEnrollAnother)
            world->call(QStringLiteral("Enroll"), {bob, QStringLiteral("thumb")});
    }
    ASSERT_TRUE(world->emulator().ok(QStringLiteral("release")));
    if (handover == Handover::ClaimAndVerify) {
        EXPECT_TRUE(verificationRan(*world, handedOver, bob));
    } else if (handover == Handover::StopAndEnrollAnother) {
        ASSERT_TRUE(world->waitForCaptures(6));
        world->call(QStringLiteral("StopEnroll"));
    }
    ASSERT_TRUE(world->waitUntilWorkerIdle());
    world->barrier();

    for (const StatusReport &report : world->reports().since(from))
        EXPECT_FALSE(isEnrolmentOutcome(report)) << ::testing::PrintToString(report);
    EXPECT_TRUE(world->fingers(alice).isEmpty());
    EXPECT_TRUE(world->fingers(bob).isEmpty());
    world->call(QStringLiteral("Claim"), {bob, false});
}

INSTANTIATE_TEST_SUITE_P(By, HandoverDuringTheLastExchange,
    ::testing::Values(LastExchangeCase{"ClaimAndVerify", Handover::ClaimAndVerify},
        LastExchangeCase{"StopEnroll", Handover::StopEnroll},
        LastExchangeCase{"StopAndEnrollAnother", Handover::StopAndEnrollAnother}),
    [](const auto &info) { return std::string(info.param.name); });

struct SecondEnrollCase {
    const char *name;
    bool sameUser;
    bool sameFinger;
    int pressesLeft; // presses the enrolment still needs after the second Enroll
};

class SecondEnrollDuringAnEnrolment : public ServiceSession,
                                      public ::testing::WithParamInterface<SecondEnrollCase>
{ };

// An Enroll for what the running enrolment already does is taken by it; one for another
// user or finger replaces it with a fresh enrolment, so that the presses taken so far
// are never stored under the new request.
TEST_P(SecondEnrollDuringAnEnrolment, ContinuesTheSameRequestAndStartsAnyOtherAnew)
{
    const SecondEnrollCase &c = GetParam();
    const QString first = QStringLiteral("second-enroll-%1").arg(c.name);
    const QString secondId = c.sameUser ? first : first + QStringLiteral("-other");
    const QString secondFinger = c.sameFinger ? QStringLiteral("f") : QStringLiteral("g");
    const int from = world->reports().mark();
    ASSERT_TRUE(startEnrolment(*world, first, QStringLiteral("f")));
    ASSERT_TRUE(world->pressForEnrolment(42));
    ASSERT_TRUE(world->pressForEnrolment(42));

    const int second = world->reports().mark();
    world->call(QStringLiteral("Enroll"), {secondId, secondFinger});
    // A fresh enrolment first sees the sensor empty for a few captures, as any does.
    ASSERT_TRUE(world->waitForCaptures(6));
    for (int press = 1; press < c.pressesLeft; ++press)
        ASSERT_TRUE(world->pressForEnrolment(42, second)) << "press " << press << " after the second Enroll";
    ASSERT_TRUE(world->waitForCaptures(3));
    world->barrier();
    EXPECT_LT(world->reports().find(second, isEnrolmentOutcome), 0) << "the enrolment ended too early";

    ASSERT_TRUE(world->pressForEnrolment(42, second));
    const int done = world->reports().waitFor(second, kEnroll, 0, QString(), kPatienceMs);
    ASSERT_GE(done, 0) << ::testing::PrintToString(world->reports().since(second));
    EXPECT_EQ(world->reports().since(done).first().id, secondId);
    ASSERT_TRUE(world->waitUntilWorkerIdle());
    world->barrier();
    EXPECT_EQ(world->reports().find(from, [&](const StatusReport &r) {
        return isEnrolmentOutcome(r) && (r.id != secondId || r.code != 0);
    }), -1);
    EXPECT_EQ(world->fingers(secondId), QStringList{secondFinger});
    if (!c.sameUser) {
        EXPECT_TRUE(world->fingers(first).isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(By, SecondEnrollDuringAnEnrolment,
    ::testing::Values(SecondEnrollCase{"SameUserAndFinger", true, true, 1},
        SecondEnrollCase{"AnotherUser", false, true, 3}, SecondEnrollCase{"AnotherFinger", true, false, 3}),
    [](const auto &info) { return std::string(info.param.name); });

// A release while the enrolment runs: the template is still stored, but the result
// has no user to be reported for and is dropped; progress goes on with an empty id.
TEST_F(ServiceSession, ReleaseBeforeTheResultDropsCodeZeroButKeepsTheFinger)
{
    const int from = world->reports().mark();
    ASSERT_TRUE(startEnrolment(*world, QStringLiteral("released-user"), QStringLiteral("f")));
    ASSERT_TRUE(world->pressForEnrolment(43));
    ASSERT_TRUE(world->pressForEnrolment(43));
    world->call(QStringLiteral("Claim"), {QStringLiteral("released-user"), false});
    const int released = world->reports().mark();
    ASSERT_TRUE(world->pressForEnrolment(43));
    ASSERT_TRUE(world->waitUntilWorkerIdle());
    world->barrier();

    for (const StatusReport &report : world->reports().since(from))
        EXPECT_FALSE(isOutcome(report)) << ::testing::PrintToString(report);
    const QVector<StatusReport> afterRelease = world->reports().since(released);
    ASSERT_FALSE(afterRelease.isEmpty());
    for (const StatusReport &report : afterRelease)
        EXPECT_EQ(report.id, QString()) << ::testing::PrintToString(report);
    EXPECT_EQ(world->fingers(QStringLiteral("released-user")), QStringList{QStringLiteral("f")});
}

// Enroll's one-second wait keeps serving the bus: a StopEnroll sent right behind it is
// answered first, and the enrolment starts when the wait is over.
TEST_F(ServiceSession, StopEnrollDuringTheEnrollWaitIsServedFirst)
{
    const int from = world->reports().mark();
    QDBusPendingCall enroll = world->callAsync(
        QStringLiteral("Enroll"), {QStringLiteral("waiting-user"), QStringLiteral("f")});
    const QDBusMessage stop = world->call(QStringLiteral("StopEnroll"));
    ASSERT_EQ(stop.type(), QDBusMessage::ReplyMessage);
    EXPECT_FALSE(enroll.isFinished()) << "StopEnroll waited for the enrolment's wait";

    enroll.waitForFinished();
    EXPECT_FALSE(enroll.isError()) << enroll.error().message().toStdString();
    EXPECT_GE(world->reports().waitFor(
                  from, [](const StatusReport &r) { return r.code == 2; }, kPatienceMs),
        0)
        << "the enrolment did not start after the wait";
    world->call(QStringLiteral("StopEnroll"));
    ASSERT_TRUE(world->waitUntilWorkerIdle());
}

// A second Enroll queued right behind the first is served inside the first's wait: both
// are answered, and the later request is the one that runs and gets the final report.
TEST_F(ServiceSession, EnrollQueuedBehindAnotherReplacesItAndGetsTheFinalReport)
{
    const int from = world->reports().mark();
    QDBusPendingCall first = world->callAsync(
        QStringLiteral("Enroll"), {QStringLiteral("nested-first"), QStringLiteral("f")});
    QDBusPendingCall second = world->callAsync(
        QStringLiteral("Enroll"), {QStringLiteral("nested-second"), QStringLiteral("g")});
    first.waitForFinished();
    second.waitForFinished();
    EXPECT_FALSE(first.isError()) << first.error().message().toStdString();
    EXPECT_FALSE(second.isError()) << second.error().message().toStdString();

    for (int press = 1; press <= 3; ++press)
        ASSERT_TRUE(world->pressForEnrolment(45, press < 3 ? from : -1)) << "press " << press;
    const int done = world->reports().waitFor(from, isEnrolmentOutcome, kPatienceMs);
    ASSERT_GE(done, 0);
    EXPECT_EQ(world->reports().since(done).first(),
        (StatusReport{kEnroll, QStringLiteral("nested-second"), 0, QString()}));
    ASSERT_TRUE(world->waitUntilWorkerIdle());
    EXPECT_EQ(world->fingers(QStringLiteral("nested-second")), QStringList{QStringLiteral("g")});
    EXPECT_TRUE(world->fingers(QStringLiteral("nested-first")).isEmpty());
}
