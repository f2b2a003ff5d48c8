#include "session_fixture.h"
#include "wait_until.h"

// Whose fingers a verification matches and whom its outcome is reported for: a press
// only ever decides for the user whose finger it is.

namespace {

const QString kVerify = QStringLiteral("VerifyStatus");
const QString kMatchCommand = QStringLiteral("0x10B0");

bool isVerifyOutcome(const StatusReport &r)
{
    return r.signal == kVerify && r.code != 3;
}

// Two users with one finger each, enrolled once for the whole suite.
class VerificationOwner : public ServiceSession
{
protected:
    static constexpr int kAliceFinger = 81;
    static constexpr int kBobFinger = 82;
    const QString alice = QStringLiteral("owner-alice");
    const QString bob = QStringLiteral("owner-bob");

    void SetUp() override
    {
        ServiceSession::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(enrolledOnce(alice, QStringLiteral("a"), kAliceFinger));
        ASSERT_TRUE(enrolledOnce(bob, QStringLiteral("b"), kBobFinger));
    }

    void TearDown() override { world->call(QStringLiteral("Claim"), {QString(), false}); }

    // Starts alice's verification and presses her finger while the module holds the
    // match command; true once the module holds it.
    ::testing::AssertionResult aliceMatchHeld()
    {
        world->fingers(alice);
        world->call(QStringLiteral("Claim"), {alice, true});
        if (!world->emulator().ok(QStringLiteral("hold ") + kMatchCommand))
            return ::testing::AssertionFailure() << "the emulator refused the hold";
        world->call(QStringLiteral("Verify"), {QStringLiteral("any")});
        if (!world->waitForCaptures(3) || !world->emulator().ok(QStringLiteral("press %1").arg(kAliceFinger)))
            return ::testing::AssertionFailure() << "no capture before the press";
        if (!waitUntil([] { return world->emulator().stateNumber(QStringLiteral("held")) == 1; }, kPatienceMs))
            return ::testing::AssertionFailure() << "the match was never sent";
        return ::testing::AssertionSuccess();
    }
};

} // namespace

// The fingers listed last belong to alice; bob claimed the device since, and his
// verification matches his own fingers only.
TEST_F(VerificationOwner, ClaimedUserMatchesOwnFingersNotTheLastListed)
{
    world->fingers(alice);
    world->call(QStringLiteral("Claim"), {bob, true});
    const QVector<StatusReport> alicePress = world->verifyPress(kAliceFinger);
    ASSERT_FALSE(alicePress.isEmpty());
    EXPECT_EQ(alicePress.last(), (StatusReport{kVerify, bob, 1, QString()}));

    const QVector<StatusReport> bobPress = world->verifyPress(kBobFinger);
    ASSERT_FALSE(bobPress.isEmpty());
    EXPECT_EQ(bobPress.last(), (StatusReport{kVerify, bob, 0, QString()}));
}

// A claim that changes while the module compares alice's press decides nothing for bob:
// the outcome is reported for alice, whose fingers it was decided against.
TEST_F(VerificationOwner, OutcomeIsReportedForTheUserItWasDecidedFor)
{
    ASSERT_TRUE(aliceMatchHeld());
    const int from = world->reports().mark();
    world->call(QStringLiteral("Claim"), {bob, true});
    ASSERT_TRUE(world->emulator().ok(QStringLiteral("release")));

    ASSERT_GE(world->reports().waitFor(from, isVerifyOutcome, kPatienceMs), 0);
    ASSERT_TRUE(world->waitUntilWorkerIdle());
    world->barrier();
    QVector<StatusReport> outcomes;
    for (const StatusReport &report : world->reports().since(from))
        if (isVerifyOutcome(report))
            outcomes << report;
    EXPECT_EQ(outcomes, (QVector<StatusReport>{{kVerify, alice, 0, QString()}}));
}

struct FreshRequestCase {
    const char *name;
    bool stopFirst; // StopVerify before bob's Claim, ListFingers and Verify
};

class VerificationReplacedDuringTheMatch : public VerificationOwner,
                                           public ::testing::WithParamInterface<FreshRequestCase>
{ };

// Bob's verification is handed over while alice's press is being compared: that press
// decides nothing for bob, who gets his outcome from a press of his own.
TEST_P(VerificationReplacedDuringTheMatch, OldPressDecidesNothingForTheNewRequest)
{
    ASSERT_TRUE(aliceMatchHeld());
    const int from = world->reports().mark();
    if (GetParam().stopFirst)
        world->call(QStringLiteral("StopVerify"));
    world->call(QStringLiteral("Claim"), {bob, true});
    world->fingers(bob);
    world->call(QStringLiteral("Verify"), {QStringLiteral("any")});
    ASSERT_TRUE(world->emulator().ok(QStringLiteral("release")));
    ASSERT_TRUE(world->emulator().ok(QStringLiteral("lift")));
    ASSERT_TRUE(world->waitForCaptures(6));
    world->barrier();
    for (const StatusReport &report : world->reports().since(from))
        EXPECT_FALSE(isVerifyOutcome(report)) << ::testing::PrintToString(report);

    ASSERT_TRUE(world->emulator().ok(QStringLiteral("press %1").arg(kBobFinger)));
    const int outcome = world->reports().waitFor(from, isVerifyOutcome, kPatienceMs);
    ASSERT_GE(outcome, 0);
    EXPECT_EQ(world->reports().since(outcome).first(), (StatusReport{kVerify, bob, 0, QString()}));
    ASSERT_TRUE(world->waitUntilWorkerIdle());
}

INSTANTIATE_TEST_SUITE_P(By, VerificationReplacedDuringTheMatch,
    ::testing::Values(FreshRequestCase{"StopThenVerify", true}, FreshRequestCase{"VerifyAlone", false}),
    [](const auto &info) { return std::string(info.param.name); });

// Ids that differ only outside Latin-1 share a file. A change to one id's fingers
// reloads the tables for the id they were listed for, never for the other.
TEST_F(ServiceSession, ChangeForAnIdSharingTheFileKeepsTheListedUsersFingers)
{
    const QString listed = QStringLiteral("用户");
    const QString other = QStringLiteral("名字");
    ASSERT_TRUE(world->enrol(listed, QStringLiteral("u"), 83));
    ASSERT_TRUE(world->enrol(other, QStringLiteral("n"), 84));
    ASSERT_EQ(world->fingers(listed), QStringList{QStringLiteral("u")});
    world->call(QStringLiteral("Claim"), {QString(), false});

    world->call(QStringLiteral("DeleteFinger"), {other, QStringLiteral("not-there")});
    const QVector<StatusReport> otherPress = world->verifyPress(84);
    ASSERT_FALSE(otherPress.isEmpty());
    EXPECT_TRUE(otherPress.last().is(kVerify, 1, QString())) << ::testing::PrintToString(otherPress.last());
    const QVector<StatusReport> listedPress = world->verifyPress(83);
    ASSERT_FALSE(listedPress.isEmpty());
    EXPECT_TRUE(listedPress.last().is(kVerify, 0, QString())) << ::testing::PrintToString(listedPress.last());
}
