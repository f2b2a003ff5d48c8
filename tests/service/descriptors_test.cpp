/*
 * Runs a hundred cycles of a stopped enrolment followed by a stopped verification against the
 * service. It then checks two things: the service's open descriptor count after the last cycle
 * equals the count after the first, and the emulator reports no open module. enrolVerifyStop
 * drives one cycle and returns a gtest AssertionResult, so the test can name the cycle that went
 * wrong.
 */
#include "session_fixture.h"

namespace {

// One enrolment, with a transport failure that makes it reopen the module, stopped;
// then one verification, stopped.
::testing::AssertionResult enrolVerifyStop(ServiceWorld &world)
{
    int from = world.reports().mark();
    world.call(QStringLiteral("Enroll"), {QStringLiteral("cycle-user"), QStringLiteral("f")});
    // A report with code 2 is taken as the sign that the enrolment has begun capturing; the fault
    // is armed only after that.
    if (world.reports().waitFor(
            from, [](const StatusReport &r) { return r.code == 2; }, kPatienceMs)
        < 0)
        return ::testing::AssertionFailure() << "the enrolment did not start";
    // Three captures after the stalled one show that the worker went on with the enrolment instead
    // of ending it.
    if (!world.emulator().ok(QStringLiteral("fault 0x100F stall")) || !world.waitForCaptures(3))
        return ::testing::AssertionFailure()
            << "the enrolment did not go on after a failed capture";
    world.call(QStringLiteral("StopEnroll"));
    // The enrolment must be idle before Verify is called, so that the two requests never overlap
    // within one cycle.
    if (!world.waitUntilWorkerIdle())
        return ::testing::AssertionFailure() << "the enrolment did not stop";

    from = world.reports().mark();
    world.call(QStringLiteral("Verify"), {QStringLiteral("f")});
    // The verification counts as started at its first poor-capture report (code 3, subcode 5),
    // which the empty sensor's capture gives.
    if (world.reports().waitFor(
            from, QStringLiteral("VerifyStatus"), 3, QStringLiteral("{\"subcode\":5}"), kPatienceMs)
        < 0)
        return ::testing::AssertionFailure() << "the verification did not start";
    world.call(QStringLiteral("StopVerify"));
    if (!world.waitUntilWorkerIdle())
        return ::testing::AssertionFailure() << "the verification did not stop";
    return ::testing::AssertionSuccess();
}

} // namespace

class DescriptorCycles : public ServiceSession
{ };

TEST_F(DescriptorCycles, ServiceHoldsNoMoreDescriptorsAfterAHundredCyclesThanAfterOne)
{
    ASSERT_TRUE(enrolVerifyStop(*world));
    // The baseline is taken after one full cycle rather than before any, so descriptors opened
    // once on first use are not counted as growth.
    const int afterFirst = world->openDescriptors();
    ASSERT_GT(afterFirst, 0);
    for (int cycle = 2; cycle <= 100; ++cycle)
        ASSERT_TRUE(enrolVerifyStop(*world)) << "cycle " << cycle;
    EXPECT_EQ(world->openDescriptors(), afterFirst);
    // An "open" count of 0 means every cycle left the emulated module closed.
    EXPECT_EQ(world->emulator().stateNumber(QStringLiteral("open")), 0);
}
