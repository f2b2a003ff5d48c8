// The control socket's line commands, applied to a module in this process.
#include "control.h"
#include "emulated_module.h"

#include <gtest/gtest.h>

namespace qfm::emu {
namespace {

// Each test gets a fresh EmulatedModule, so nothing one test scripts reaches another; run hands
// one control line to runControlCommand and returns the reply text unchanged.
class ControlTest : public ::testing::Test {
protected:
    std::string run(const std::string& line) { return runControlCommand(module_, line); }
    EmulatedModule module_;
};

TEST_F(ControlTest, ScriptsTheSensorAndReportsIt)
{
    // rfind with position 0 finds the text only at the very start, so this pins how a fresh
    // module's state line begins, while the find checks below accept their fields anywhere in it.
    EXPECT_EQ(run("state").rfind("ok sensor=none open=0 initialised=0 commands=0 enrolled=0", 0), 0u);
    EXPECT_NE(run("state").find(" capacity=100"), std::string::npos);
    EXPECT_NE(run("state").find(" module_us=0"), std::string::npos) << "no command, no module time";
    // A press without a score leaves the sensor at 80; the next press shows that numbers may be
    // written in hex, 0x2A being 42, and the state then reports identity and score as "42:30".
    EXPECT_EQ(run("press 42"), "ok");
    EXPECT_EQ(module_.sensor().score, 80) << "default score";
    EXPECT_EQ(run("press 0x2A 30"), "ok");
    EXPECT_NE(run("state").find("sensor=42:30 "), std::string::npos);
    EXPECT_EQ(run("lift"), "ok");
    EXPECT_FALSE(module_.sensor().finger);
}

TEST_F(ControlTest, ChangesPressesAndPlugState)
{
    EXPECT_EQ(run("presses 5"), "ok");
    EXPECT_EQ(module_.state().pressesNeeded, 5);
    EXPECT_EQ(run("unplug"), "ok");
    EXPECT_NE(run("state").find("plugged=0"), std::string::npos);
    EXPECT_EQ(run("replug"), "ok");
    EXPECT_TRUE(module_.state().plugged);
}

TEST_F(ControlTest, AcceptsFaultsByNameAndPhase)
{
    // Every line must be answered exactly "ok"; together they accept a code or "any", a fault
    // name, an optional "@phase", an optional count, and "status=" with decimal or hex values up
    // to 65535.
    for (const char* line : {"fault 0x100F stall", "fault any timeout 3", "fault 4111 csw-tag@command-status",
                             "fault 0x10A0 oversize", "fault any eintr@response-wrapper 2", "fault 0x1001 status=65535",
                             "fault any status=0 3", "fault 0x1080 status=0x10@response-data", "hold 0x10A0",
                             "hold any", "release", "clear"})
        EXPECT_EQ(run(line), "ok") << line;
}

TEST_F(ControlTest, RefusesMalformedCommands)
{
    // Every line must get a reply starting "error: ": missing or extra arguments, zero or
    // out-of-range numbers (identity 0 or 65536, score 256, code 0x10000, status 65536 or -1),
    // unknown names and phases, and fault and phase pairs the parser does not allow.
    for (const char* line : {"", "press", "press 0", "press 65536", "press 7 256", "press -1", "press 7x",
                             "presses 0", "presses", "lift now", "fault", "fault 0x100F", "fault 0x10000 stall",
                             "fault 0x100F melt", "fault 0x100F stall@nowhere", "fault 0x100F csw-residue@response-data",
                             "fault 0x100F short@command-status", "fault 0x100F stall 0", "fault 0x1001 status",
                             "fault 0x1001 status=", "fault 0x1001 status=65536", "fault 0x1001 status=-1",
                             "fault 0x1001 stall=5", "fault 0x1001 status=5@command-data", "hold", "hold 0x10000",
                             "hold 0x10A0 2", "release now", "teleport"}) {
        const std::string reply = run(line);
        EXPECT_EQ(reply.rfind("error: ", 0), 0u) << '"' << line << "\" gave " << reply;
    }
    // After all the refusals the sensor still has no finger and three presses are still needed, so
    // no refused line left a partial change behind.
    EXPECT_EQ(module_.sensor().finger, false) << "a refused command changes nothing";
    EXPECT_EQ(module_.state().pressesNeeded, 3);
}

}  // namespace
}  // namespace qfm::emu
