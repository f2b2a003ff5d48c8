// The USB link and the packet exchange as the module sees them on usbfs: discovery,
// wrappers, chunking, time-outs, the retry after EINTR, and every transport failure.
#include "module_fixture.h"

#include <cstring>
#include <filesystem>
#include <fstream>

namespace qfm::test {
namespace {

Bytes cbw(unsigned char opcode, unsigned length)
{
    // A 31-byte bulk-only command wrapper. It holds the "USBC" signature, then the tag bytes, then
    // the transfer length little-endian at bytes 8-11. The flag, LUN and block-length bytes are
    // fixed, and the opcode is at byte 15.
    Bytes b = {'U', 'S', 'B', 'C', 0xB0, 0xFA, 0x69, 0x86,
               static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
               static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24),
               0x80, 0x00, 10, opcode};
    b.resize(31, 0);
    return b;
}

// One bulk transfer as expected on the wire: endpoint, byte count and time-out in milliseconds.
struct Expected {
    unsigned endpoint;
    unsigned length;
    unsigned timeoutMs;
};

void expectRequests(const std::vector<WireRecord> &seen, const std::vector<Expected> &expected)
{
    // The count is asserted first so the loop below never indexes past either vector.
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].endpoint, expected[i].endpoint);
        EXPECT_EQ(seen[i].length, expected[i].length);
        EXPECT_EQ(seen[i].timeoutMs, expected[i].timeoutMs);
    }
}

// Opening is what is under test here, so the module is not opened beforehand.
class OpenTest : public InScratchDir, public ::testing::Test {
protected:
    emu::EmulatedModule module_{{}, moduleFrontEnd()};
    // Zeroed so a slot that opening leaves alone reads as 0.
    int handles_[QFM_MAX_MODULES] = {};
    int count_ = 0;
};

TEST_F(OpenTest, FindsTheModuleDetachesTheDriverAndResetsIt)
{
    ASSERT_EQ(openWhenPlugged(module_, handles_, &count_), QFM_OK);
    EXPECT_EQ(count_, 1);
    EXPECT_GT(handles_[0], 0);
    // Only one module is plugged, so the second slot stays empty.
    EXPECT_EQ(handles_[1], 0);
    EXPECT_EQ(module_.openDescriptors(), 1);

    if (usbfsView()) {
        const auto wire = module_.wireLog();
        ASSERT_EQ(wire.size(), 2u);
        // Opening detaches the driver from interface 0 and then resets the device. Those two
        // operations are all the wire shows.
        EXPECT_EQ(wire[0].op, WireOp::Disconnect);
        EXPECT_EQ(wire[0].interface, 0u);
        EXPECT_EQ(wire[1].op, WireOp::Reset);
    }

    EXPECT_EQ(CmdCloseUsb(handles_, 0), QFM_OK);
    EXPECT_EQ(handles_[0], 0);
    // A gadget stays configured when its host closes the node.
    if (usbfsView()) {
        // Waits up to five seconds for the emulated module to see its node closed.
        EXPECT_TRUE(module_.waitForOpenDescriptors(0, std::chrono::seconds(5)));
    }
}

// The older usbfs tree is searched first; the newer one only when the older yields no module.
class OlderUsbfsTree : public OpenTest {
protected:
    // A device node under the testbed's /proc/bus/usb holding this 18-byte descriptor.
    void oldNode(const std::string &relative, unsigned vendor, unsigned product)
    {
        const std::filesystem::path path = std::filesystem::path(module_.testbedDir()) / "proc/bus/usb" / relative;
        std::filesystem::create_directories(path.parent_path());
        // An 18-byte device descriptor: the type is 1, the USB version is 0x0200, the maximum
        // packet size is 64, and vendor and product are little-endian at bytes 8-11.
        Bytes d = {18, 1, 0, 2, 0, 0, 0, 64, static_cast<std::uint8_t>(vendor), static_cast<std::uint8_t>(vendor >> 8),
                   static_cast<std::uint8_t>(product), static_cast<std::uint8_t>(product >> 8), 0, 1, 1, 2, 3, 1};
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(d.data()), d.size());
    }
};

TEST_F(OlderUsbfsTree, WithoutTheModuleTheNewerTreeIsSearched)
{
    QFM_NEEDS_USBFS_VIEW();
    // An ID pair the library does not take as the module, so the older tree yields nothing.
    oldNode("001/001", 0x1D6B, 0x0002);
    ASSERT_EQ(CmdOpenUsb(handles_, &count_), QFM_OK);
    EXPECT_EQ(count_, 1);
    EXPECT_EQ(module_.openDescriptors(), 1);
    CmdCloseUsb(handles_, 0);
}

TEST_F(OlderUsbfsTree, AModuleThereEndsTheSearch)
{
    QFM_NEEDS_USBFS_VIEW();
    // An ID pair the library does take as the module, so only this node is opened.
    oldNode("003/009", 0x22BC, 0x2009);
    ASSERT_EQ(CmdOpenUsb(handles_, &count_), QFM_OK);
    EXPECT_EQ(count_, 1);
    EXPECT_EQ(module_.openDescriptors(), 0) << "the node under /dev/bus/usb was opened as well";
    EXPECT_EQ(handles_[1], 0);
    CmdCloseUsb(handles_, 0);
}

TEST_F(OpenTest, WithoutAModuleFailsAndLaterCommandsSendNothing)
{
    ASSERT_EQ(openWhenPlugged(module_, handles_, &count_), QFM_OK);
    module_.unplug();
    waitUntilGone();
    int again[QFM_MAX_MODULES] = {};
    // Seeded with 7 to show a failed open leaves the caller's count untouched.
    int kept = 7;
    EXPECT_EQ(CmdOpenUsb(again, &kept), QFM_ERR_NO_DEVICE);
    EXPECT_EQ(kept, 7);
    EXPECT_EQ(again[0], 0);

    // OpenTest does not derive from FileLogTest, so file logging is switched on here and off at
    // the end.
    SetLog(0, 1);
    module_.clearLogs();
    unsigned char info[32] = {};
    EXPECT_EQ(CmdGetSysinfo(handles_[0], 0, info), QFM_ERR_NO_DEVICE);
    EXPECT_EQ(CmdInitDevice(handles_[0], 0, 0), QFM_ERR_NO_DEVICE);
    // A handle whose module is gone fails with QFM_ERR_NO_DEVICE before anything reaches the wire.
    EXPECT_TRUE(module_.wireLog().empty());
    EXPECT_TRUE(std::regex_search(logText(), std::regex(R"(CmdGetSysinfo\(\d+\)\]:SendCommand function is error!\n)")));
    SetLog(0, 0);
    CmdCloseUsb(handles_, 0);
}

TEST_F(ModuleTest, RegularExchangeIsTwoBulkOnlyTransactionsWithTheRightWrappers)
{
    QFM_NEEDS_USBFS_VIEW();
    unsigned char info[32];
    ASSERT_EQ(CmdGetSysinfo(fd(), 0, info), 1);
    const auto seen = bulks();
    // Command phase: a 31-byte wrapper and the 10-byte request on 0x01, then the 13-byte status on
    // 0x81, all with a 1 s time-out. Response phase: the wrapper goes out with 8 s, then 64 data
    // bytes and the status come in with 10 s.
    expectRequests(seen, {{0x01, 31, 1000}, {0x01, 10, 1000}, {0x81, 13, 1000},
                          {0x01, 31, 8000}, {0x81, 64, 10000}, {0x81, 13, 10000}});
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].data, cbw(0x86, 10));
    EXPECT_EQ(seen[1].data, (Bytes{0xA5, 0xEE, 0x00, 0x00, 0x01, 0x10, 0x00, 0x00, 0xA4, 0x01}));
    // Opcode 0x86 sends the 10-byte request. Opcode 0x85 fetches the fixed 64-byte response.
    EXPECT_EQ(seen[3].data, cbw(0x85, 64));
}

TEST_F(ModuleTest, OutboundBlocksGoOutInChunksOf4096)
{
    QFM_NEEDS_USBFS_VIEW();
    Bytes firmware(9988, 0x3C);
    // 9988 firmware bytes plus 2 more payload bytes give a length field of 9990. With framing the
    // packet is 10000 bytes.
    ASSERT_EQ(CmdIapDowndata(fd(), 0, 3, firmware.data(), static_cast<int>(firmware.size())), 1);
    // 4096 + 4096 + 1808 = 10000: full chunks, then the rest, between the two wrappers.
    EXPECT_EQ(lengthsOn(0x01), (std::vector<unsigned>{31, 4096, 4096, 1808, 31}));
    const Bytes request = lastRequest();
    ASSERT_EQ(request.size(), 10000u);
    EXPECT_EQ(request[6] | request[7] << 8, 9990);
}

TEST_F(ModuleTest, InterruptedRequestIsIssuedAgainAndCompletes)
{
    QFM_NEEDS_USBFS_VIEW();
    module_.injectFault(0x1001, FaultKind::Interrupt, FaultPhase::ResponseData);
    unsigned char info[32];
    ASSERT_EQ(CmdGetSysinfo(fd(), 0, info), 1);
    const auto seen = bulks();
    // Seven bulks instead of the usual six: the interrupted read is issued again.
    ASSERT_EQ(seen.size(), 7u);
    // The fifth transfer, the 64-byte response read, is the one interrupted, and the next one
    // repeats it in full.
    EXPECT_EQ(seen[4].error, EINTR);
    EXPECT_EQ(seen[5].endpoint, 0x81u);
    EXPECT_EQ(seen[5].length, 64u);
    EXPECT_EQ(seen[5].result, 64);
}

// One injected failure in the exchange behind CmdGetSysinfo. It gives the result code expected and
// the text its log line must contain.
struct FaultCase {
    const char *what;
    FaultKind kind;
    FaultPhase phase;
    int expected;
    const char *logText;  // the exchange's line naming CmdGetSysinfo
};

// Every way a regular exchange can fail ends in its one code, with the outputs untouched.
TEST_F(ModuleTest, RegularExchangeFailuresEndInTheirCodes)
{
    QFM_NEEDS_USBFS_VIEW();
    const FaultCase cases[] = {
        {"data write stalls", FaultKind::Stall, FaultPhase::CommandData, QFM_ERR_SEND, "SendCommand function is error!"},
        {"data write short", FaultKind::ShortData, FaultPhase::CommandData, QFM_ERR_SEND, "SendCommand function is error!"},
        {"residue 0", FaultKind::CswResidue, FaultPhase::CommandStatus, QFM_ERR_SEND, "SendCommand function is error!"},
        {"outbound CSW tag", FaultKind::CswTag, FaultPhase::CommandStatus, QFM_ERR_SEND, "SendCommand function is error!"},
        {"outbound CSW status", FaultKind::CswStatus, FaultPhase::CommandStatus, QFM_ERR_SEND, "SendCommand function is error!"},
        {"outbound CSW times out", FaultKind::Timeout, FaultPhase::CommandStatus, QFM_ERR_SEND, "SendCommand function is error!"},
        {"response CBW stalls", FaultKind::Stall, FaultPhase::ResponseWrapper, QFM_ERR_RECEIVE, "GetPackage function is error!"},
        {"response times out", FaultKind::Timeout, FaultPhase::ResponseData, QFM_ERR_RECEIVE, "GetPackage function is error!"},
        {"response short", FaultKind::ShortData, FaultPhase::ResponseData, QFM_ERR_RECEIVE, "GetPackage function is error!"},
        {"inbound CSW tag", FaultKind::CswTag, FaultPhase::ResponseStatus, QFM_ERR_RECEIVE, "GetPackage function is error!"},
        {"inbound CSW status", FaultKind::CswStatus, FaultPhase::ResponseStatus, QFM_ERR_RECEIVE, "GetPackage function is error!"},
        {"checksum", FaultKind::Checksum, FaultPhase::ResponseData, QFM_ERR_FRAME, "CheckReceive function is error!"},
        {"request echoed", FaultKind::Head, FaultPhase::ResponseData, QFM_ERR_FRAME, "CheckReceive function is error!"},
        {"other address", FaultKind::Address, FaultPhase::ResponseData, QFM_ERR_ADDRESS, "CheckReceive function is error!"},
        {"other command", FaultKind::Command, FaultPhase::ResponseData, QFM_ERR_FRAME, "CheckReceive function is error!"},
        {"length beyond carrier", FaultKind::Length, FaultPhase::ResponseData, QFM_ERR_FRAME, "CheckReceive function is error!"},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove("qfmlog.txt");
        module_.injectFault(0x1001, c.kind, c.phase);
        // The 0xEE fill must survive every failure, as checked below.
        Guarded info(32);
        EXPECT_EQ(CmdGetSysinfo(fd(), 0, info.data()), c.expected);
        EXPECT_EQ(info.contents(), Bytes(32, 0xEE));
        EXPECT_TRUE(logged("CmdGetSysinfo", c.logText)) << logText();
        // Faults are cleared before the follow-up call so it can show the link recovered.
        module_.clearFaults();
        // The link recovers for the next command.
        EXPECT_EQ(CmdGetSysinfo(fd(), 0, info.data()), 1);
    }
}

// A stalled endpoint stays halted until cleared. The library clears it before it returns
// the exchange's failure, retries nothing, and the next exchange goes through.
TEST_F(ModuleTest, AStallIsClearedOnItsEndpointAndTheNextExchangeWorks)
{
    QFM_NEEDS_USBFS_VIEW();
    const struct {
        FaultPhase phase;
        unsigned endpoint;
        int expected;
    } cases[] = {
        {FaultPhase::CommandData, 0x01, QFM_ERR_SEND},
        {FaultPhase::CommandStatus, 0x81, QFM_ERR_SEND},
        {FaultPhase::ResponseWrapper, 0x01, QFM_ERR_RECEIVE},
        {FaultPhase::ResponseData, 0x81, QFM_ERR_RECEIVE},
        {FaultPhase::ResponseStatus, 0x81, QFM_ERR_RECEIVE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(emu::faultPhaseName(c.phase));
        module_.clearLogs();
        module_.injectFault(0x1001, FaultKind::Stall, c.phase);
        unsigned char info[32];
        EXPECT_EQ(CmdGetSysinfo(fd(), 0, info), c.expected);
        const auto wire = module_.wireLog();
        ASSERT_GE(wire.size(), 2u);
        // The stalled bulk is the second-to-last wire record, failing with EPIPE.
        const WireRecord &stalled = wire[wire.size() - 2];
        EXPECT_EQ(stalled.op, WireOp::Bulk);
        EXPECT_EQ(stalled.endpoint, c.endpoint);
        EXPECT_EQ(stalled.error, EPIPE);
        // The last record must be the clear on the same endpoint. Anything after it would mean the
        // exchange went on.
        const WireRecord &cleared = wire.back();
        EXPECT_EQ(cleared.op, WireOp::ClearHalt) << "the failed exchange ends with the clear, resumed in no way";
        EXPECT_EQ(cleared.endpoint, c.endpoint);
        EXPECT_EQ(cleared.result, 0);
        EXPECT_EQ(CmdGetSysinfo(fd(), 0, info), 1);
    }
}

// A response that fails its checks is not read: no command copies anything out of it.
TEST_F(ModuleTest, NoCommandWritesItsOutputsFromARejectedResponse)
{
    struct Case {
        const char *name;
        std::uint16_t code;
        int (*call)(int fd, Guarded &out);
    };
    // Four commands that copy results out of a response, each with its own command code. Each gets
    // the same 3000-byte guarded buffer as output.
    const Case cases[] = {
        {"CmdGetImage", 0x100F,
         [](int fd, Guarded &out) {
             return CmdGetImage(fd, 0, reinterpret_cast<unsigned int *>(out.data()), out.data() + 4);
         }},
        {"CmdSearch", 0x1070,
         [](int fd, Guarded &out) {
             return CmdSearch(fd, 0, reinterpret_cast<unsigned short *>(out.data()),
                              reinterpret_cast<unsigned short *>(out.data() + 2), out.data() + 4);
         }},
        {"CmdGetEmptyID", 0x1030,
         [](int fd, Guarded &out) { return CmdGetEmptyID(fd, 0, reinterpret_cast<unsigned short *>(out.data())); }},
        {"CmdGetFingerList", 0x1040, [](int fd, Guarded &out) { return CmdGetFingerList(fd, 0, out.data(), 100); }},
    };
    capture(4242);
    for (const Case &c : cases) {
        // A bad checksum and a wrong address are both injected, and each must be rejected before
        // any output byte changes.
        for (const FaultKind kind : {FaultKind::Checksum, FaultKind::Address}) {
            SCOPED_TRACE(testing::Message() << c.name << " " << faultKindName(kind));
            module_.injectFault(c.code, kind);
            Guarded out(3000, 0xEE);
            EXPECT_LT(c.call(fd(), out), 0);
            EXPECT_EQ(out.contents(), Bytes(3000, 0xEE));
        }
    }
}

TEST_F(ModuleTest, UnpluggedModuleFailsEveryCommandUntilReopened)
{
    module_.unplug();
    unsigned char info[32];
    // With the module unplugged, every command fails when its request is sent.
    EXPECT_EQ(CmdGetSysinfo(fd(), 0, info), QFM_ERR_SEND);
    EXPECT_EQ(CmdCancle(fd(), 0), QFM_ERR_SEND);
    module_.replug();
    // Plugging back in does not revive the old handle; only a new open does.
    EXPECT_EQ(CmdGetSysinfo(fd(), 0, info), QFM_ERR_SEND);

    CmdCloseUsb(handles_, 0);
    ASSERT_EQ(openWhenPlugged(module_, handles_, &count_), QFM_OK);
    // After reopening, the reset module answers 5 instead of 1 until CmdInitDevice succeeds.
    EXPECT_EQ(CmdGetSysinfo(fd(), 0, info), 5) << "a reset module wants CmdInitDevice again";
    ASSERT_EQ(CmdInitDevice(fd(), 0, 0), 1);
    EXPECT_EQ(CmdGetSysinfo(fd(), 0, info), 1);
}

TEST_F(ModuleTest, ClosedHandleFailsWhenTheRequestIsSent)
{
    // The handle's value is kept so it can be used after close zeroes its slot.
    const int closed = fd();
    ASSERT_EQ(CmdCloseUsb(handles_, 0), QFM_OK);
    // A closed handle is not rejected up front: the failure shows when the request is sent, and it
    // is logged.
    EXPECT_EQ(CmdCancle(closed, 0), QFM_ERR_SEND);
    EXPECT_TRUE(logged("CmdCancle", "SendCommand function is error!"));
}

}  // namespace
}  // namespace qfm::test
