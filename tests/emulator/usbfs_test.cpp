// The emulated module through the real usbfs calls, under umockdev-wrapper.
#include "closed_clients.h"
#include "emulated_module.h"
#include "usb_host.h"

#include <gtest/gtest.h>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

// glibc's fortified read, declared here so the test can call it the way a program built with
// _FORTIFY_SOURCE would. Passing buflen equal to nbytes keeps its size check satisfied.
extern "C" ssize_t __read_chk(int fd, void* buf, size_t nbytes, size_t buflen);

namespace qfm::emu {
namespace {

using namespace test;

// These are the 18 bytes a read on a freshly opened module node must return. They are compared
// whole against both the plain read and the fortified read.
const std::vector<std::uint8_t> kDescriptor = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0xBC,
                                               0x22, 0x09, 0x20, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};

// Each test gets its own EmulatedModule and one descriptor opened on it in SetUp. Helpers such as
// exchange, sendBlock, fetchBlock and bulk drive that descriptor through the real usbfs calls, and
// the module's logs and state show what it saw.
class UsbfsTest : public ::testing::Test {
protected:
    // module_ is built with the fixture, before SetUp runs, so the module exists by the time
    // openModule is called. If the first assertion fails, SetUp stops with fd_ still at -1, and
    // TearDown checks for that.
    void SetUp() override
    {
        ASSERT_TRUE(umockdev_in_mock_environment_()) << "run under umockdev-wrapper";
        fd_ = openModule();
        ASSERT_GE(fd_, 0) << strerror(errno);
    }
    // Closes only a descriptor the test still owns; a test that closes fd_ itself sets it back to
    // -1.
    void TearDown() override
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // Detects the wrapper by finding "umockdev" anywhere in LD_PRELOAD. An unset variable gives
    // false.
    static bool umockdev_in_mock_environment_()
    {
        const char* preload = getenv("LD_PRELOAD");
        return preload && strstr(preload, "umockdev");
    }

    // Brings the module to its initialised state with command 0x1000 and four zero bytes, which
    // most tests do first. An ASSERT failing here returns from this helper only, and the calling
    // test goes on.
    void initialise()
    {
        const Exchange init = exchange(fd_, 0x1000, {0, 0, 0, 0});
        ASSERT_TRUE(init.ok);
        ASSERT_EQ(init.status, status::kOk);
    }

    EmulatedModule module_;
    int fd_ = -1;
};

TEST_F(UsbfsTest, DescriptorReadsAsTheModule)
{
    std::vector<std::uint8_t> plain(18), fortified(18);
    // The plain read on fd_ must return exactly 18 bytes, the whole descriptor.
    ASSERT_EQ(read(fd_, plain.data(), plain.size()), 18);
    EXPECT_EQ(plain, kDescriptor);
    // Programs built with _FORTIFY_SOURCE call __read_chk instead of read.
    const int again = openModule();
    ASSERT_GE(again, 0);
    // The same 18 bytes must come back through __read_chk on the second descriptor.
    EXPECT_EQ(__read_chk(again, fortified.data(), fortified.size(), fortified.size()), 18);
    EXPECT_EQ(fortified, kDescriptor);
    close(again);
}

TEST_F(UsbfsTest, CommandRoundTripEchoesTheTagAndTheModuleResidue)
{
    // request frames command 0x1000 with its four-byte payload. sendBlock writes it behind a
    // wrapper and reads back the 13-byte status wrapper.
    const std::vector<std::uint8_t> packet = request(0x1000, {0, 0, 0, 0});
    const Transaction out = sendBlock(fd_, packet);
    ASSERT_TRUE(out.ok);
    // The 13 bytes of the status wrapper are the "USBS" signature, four tag bytes, a four-byte
    // little-endian residue and one status byte.
    ASSERT_EQ(out.csw.size(), 13u);
    // The outbound status wrapper carries the whole announced length as residue.
    const std::vector<std::uint8_t> expected = {'U', 'S', 'B', 'S', 0xB0, 0xFA, 0x69, 0x86,
                                                static_cast<std::uint8_t>(packet.size()), 0, 0, 0, 0};
    EXPECT_EQ(out.csw, expected);

    // The inbound status carries a zero residue because all 64 requested bytes arrived; byte 8 of
    // the data carries the command's status.
    const Transaction in = fetchBlock(fd_, 64);
    ASSERT_TRUE(in.ok);
    EXPECT_EQ(in.data.size(), 64u);
    EXPECT_EQ(in.data[0], 0xA5);
    EXPECT_EQ(in.data[1], 0xFF);
    EXPECT_EQ(in.data[8], status::kOk);
    const std::vector<std::uint8_t> inStatus = {'U', 'S', 'B', 'S', 0xB0, 0xFA, 0x69, 0x86, 0, 0, 0, 0, 0};
    EXPECT_EQ(in.csw, inStatus);

    // wireLog keeps every usbfs request in order. Record 0 is the 31-byte wrapper to endpoint 0x01
    // with a 1000 ms time-out, and record 1 is the payload itself. A full round trip needs a
    // wrapper, data and status both out and in, hence at least six records.
    const auto log = module_.wireLog();
    ASSERT_GE(log.size(), 6u);
    EXPECT_EQ(log[0].endpoint, 0x01u);
    EXPECT_EQ(log[0].length, 31u);
    EXPECT_EQ(log[0].timeoutMs, 1000u);
    EXPECT_EQ(log[1].data, packet);
    EXPECT_EQ(module_.commandLog().at(0).command, 0x1000);
    EXPECT_TRUE(module_.state().initialised);
    // A zero-length in request on 0x81 gets result 0 rather than an error.
    EXPECT_EQ(bulk(fd_, 0x81, {}, 0).result, 0) << "zero-length requests are answered";
}

TEST_F(UsbfsTest, DisconnectAndResetAreAnsweredAndResetNeedsANewInitialisation)
{
    initialise();
    // The disconnect is sent as a USBDEVFS_IOCTL on interface 0 with no argument, and the emulator
    // answers it with 0.
    usbdevfs_ioctl detach{0, static_cast<int>(USBDEVFS_DISCONNECT), nullptr};
    EXPECT_EQ(ioctl(fd_, USBDEVFS_IOCTL, &detach), 0);
    // The reset clears the initialised state, so the next command, 0x1001, gets kNotInitialised
    // instead of being served.
    EXPECT_EQ(ioctl(fd_, USBDEVFS_RESET, nullptr), 0);
    EXPECT_FALSE(module_.state().initialised);
    EXPECT_EQ(exchange(fd_, 0x1001).status, status::kNotInitialised);
    // Claiming an interface is not emulated. The ioctl fails with ENOTTY and is logged as
    // WireOp::Other.
    EXPECT_EQ(ioctl(fd_, USBDEVFS_CLAIMINTERFACE, &detach.ifno), -1);
    EXPECT_EQ(errno, ENOTTY);

    // Bulk records are dropped, which leaves the disconnect, the reset and the claim attempt in
    // the order they were made.
    std::vector<WireOp> ops;
    for (const WireRecord& r : module_.wireLog())
        if (r.op != WireOp::Bulk)
            ops.push_back(r.op);
    EXPECT_EQ(ops, (std::vector<WireOp>{WireOp::Disconnect, WireOp::Reset, WireOp::Other}));
}

TEST_F(UsbfsTest, WrittenCapacityTakesEffectAtTheNextResetOrReplug)
{
    initialise();
    // Example: capacity starts at 100. Writing record[0] = 40 stores the record at once, so
    // systemRecord matches, but state().capacity stays 100 until the reset and only then reads 40.
    SystemRecord record = module_.systemRecord();
    record[0] = 40;
    ASSERT_EQ(exchange(fd_, 0x1002, std::vector<std::uint8_t>(record.begin(), record.end())).status, status::kOk);
    EXPECT_EQ(module_.systemRecord(), record);
    EXPECT_EQ(module_.state().capacity, 100);
    ASSERT_EQ(ioctl(fd_, USBDEVFS_RESET, nullptr), 0);
    EXPECT_EQ(module_.state().capacity, 40);

    initialise();
    // The second round writes 60 and uses an unplug and replug instead of a reset to apply it.
    record[0] = 60;
    ASSERT_EQ(exchange(fd_, 0x1002, std::vector<std::uint8_t>(record.begin(), record.end())).status, status::kOk);
    module_.unplug();
    module_.replug();
    EXPECT_EQ(module_.state().capacity, 60) << "a replugged module has restarted";
}

TEST_F(UsbfsTest, CaptureAnswersLaterWithoutHoldingUpOtherRequests)
{
    initialise();
    const auto captureTime = std::chrono::milliseconds(1000);
    module_.setCaptureTime(captureTime);
    // The second value given to press comes back in byte 16 of the reply.
    module_.press(77, 88);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(sendBlock(fd_, request(0x100F, {50})).ok);
    // fetchBlock runs on its own thread because the module keeps its data request open for the
    // whole capture time.
    auto answer = std::async(std::launch::async, [this] { return fetchBlock(fd_, 64); });

    // Once the module holds the data request, another descriptor is still served.
    const auto holding = [this] {
        const auto log = module_.wireLog();
        return !log.empty() && log.back().endpoint == 0x81 && log.back().length == 64;
    };
    while (!holding())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int other = openModule();
    ASSERT_GE(other, 0);
    // The disconnect on a second descriptor must be answered while the first request is still
    // open. The future still reporting timeout afterwards shows the held request had not finished
    // first.
    usbdevfs_ioctl detach{0, static_cast<int>(USBDEVFS_DISCONNECT), nullptr};
    EXPECT_EQ(ioctl(other, USBDEVFS_IOCTL, &detach), 0);
    close(other);
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    const Transaction reply = answer.get();
    // Elapsed time is measured from before the request was sent, so it must be at least the
    // one-second capture time.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, captureTime);
    // The capture time is the module's own; it can take no longer than the host waited.
    EXPECT_GE(module_.state().moduleTime, captureTime);
    EXPECT_LE(module_.state().moduleTime, elapsed);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.data[8], status::kOk);
    EXPECT_EQ(reply.data[16], 88);
}

TEST_F(UsbfsTest, HeldAnswerWaitsForTheReleaseOrFailsAtItsTimeOut)
{
    initialise();
    // holdAnswer keeps the data request for 0x1000 pending, and state().held counts the answers
    // being held.
    module_.holdAnswer(0x1000);
    ASSERT_TRUE(sendBlock(fd_, request(0x1000, {0, 0, 0, 0})).ok);
    auto answer = std::async(std::launch::async, [this] { return fetchBlock(fd_, 64); });
    // The release waits until the request is actually held, so releaseAnswers finds it.
    while (module_.state().held == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    module_.releaseAnswers();
    const Transaction released = answer.get();
    ASSERT_TRUE(released.ok);
    EXPECT_EQ(released.data[8], status::kOk);
    EXPECT_EQ(module_.state().held, 0);

    // Not released: the data request fails at its own time-out, and the module takes the
    // next command afresh.
    module_.holdAnswer(0x1000);
    ASSERT_TRUE(sendBlock(fd_, request(0x1000, {0, 0, 0, 0})).ok);
    // The wrapper and the in transfer are sent by hand rather than with fetchBlock, so the in
    // transfer can carry its own 200 ms time-out.
    ASSERT_EQ(bulkOut(fd_, wrapper(0x85, 64)).result, 31);
    const BulkReply timedOut = bulk(fd_, 0x81, {}, 64, 200);
    EXPECT_EQ(timedOut.result, -1);
    EXPECT_EQ(timedOut.error, ETIMEDOUT);
    // The timed-out request leaves no held answer behind, so the next exchange of 0x1000 is served
    // normally.
    EXPECT_EQ(module_.state().held, 0);
    const Exchange after = exchange(fd_, 0x1000, {0, 0, 0, 0});
    ASSERT_TRUE(after.ok);
    EXPECT_EQ(after.status, status::kOk);
}

TEST_F(UsbfsTest, InterruptedRequestIsReissuedAndServedOnce)
{
    initialise();
    // With the Interrupt fault on 0x1001, the first write of the payload fails with EINTR.
    module_.injectFault(0x1001, FaultKind::Interrupt);
    const std::vector<std::uint8_t> packet = request(0x1001, {});
    // The wrapper announcing the payload length is written separately, so that only the payload
    // write meets the fault.
    ASSERT_EQ(bulkOut(fd_, wrapper(0x86, static_cast<std::uint32_t>(packet.size()))).result, 31);
    const BulkReply interrupted = bulkOut(fd_, packet);
    EXPECT_EQ(interrupted.result, -1);
    EXPECT_EQ(interrupted.error, EINTR);
    // The same bytes sent again are accepted in full. The 13-byte status and then the 64-byte
    // answer follow as usual.
    EXPECT_EQ(bulkOut(fd_, packet).result, static_cast<int>(packet.size()));
    EXPECT_EQ(bulkIn(fd_, 13).result, 13);
    const Transaction answer = fetchBlock(fd_, 64);
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.data[8], status::kOk);
    // Two logged commands, initialisation and 0x1001, show that the interrupted write was not
    // served as a command of its own.
    EXPECT_EQ(module_.commandLog().size(), 2u) << "initialisation and one system-record request";
}

TEST_F(UsbfsTest, TimeoutFailsTheResponseAtOnceAndTheNextExchangeWorks)
{
    initialise();
    // With the Timeout fault on 0x1001, the 64-byte in transfer fails with ETIMEDOUT.
    module_.injectFault(0x1001, FaultKind::Timeout);
    ASSERT_TRUE(sendBlock(fd_, request(0x1001, {})).ok);
    ASSERT_EQ(bulkOut(fd_, wrapper(0x85, 64)).result, 31);
    const BulkReply failed = bulkIn(fd_, 64);
    EXPECT_EQ(failed.result, -1);
    EXPECT_EQ(failed.error, ETIMEDOUT);
    const Exchange next = exchange(fd_, 0x1001);
    EXPECT_TRUE(next.ok);
    EXPECT_EQ(next.status, status::kOk);
}

// As on a real device, a stalled endpoint stays halted until the host clears the halt or
// resets the device; the other endpoint goes on working.
TEST_F(UsbfsTest, StallKeepsItsEndpointHaltedUntilClearedOrReset)
{
    // Each entry ends the halt in its own way and returns 0 on success. The reset lambda turns a
    // failed ioctl into errno, so both entries report failure the same way clearHalt does.
    const struct {
        const char* how;
        int (*end)(int fd);
    } ends[] = {
        {"clear halt", [](int fd) { return clearHalt(fd, 0x81); }},
        {"reset", [](int fd) { return ioctl(fd, USBDEVFS_RESET, nullptr) == 0 ? 0 : errno; }},
    };
    // Both passes run on the same module and descriptor. Each pass starts with initialise, because
    // the reset in the second pass clears initialisation.
    for (const auto& e : ends) {
        SCOPED_TRACE(e.how);
        initialise();
        module_.injectFault(0x1001, FaultKind::Stall);
        ASSERT_TRUE(sendBlock(fd_, request(0x1001, {})).ok);
        ASSERT_EQ(bulkOut(fd_, wrapper(0x85, 64)).result, 31);
        // The stalled 64-byte request fails with EPIPE, and so does the read of its status
        // wrapper.
        EXPECT_EQ(bulkIn(fd_, 64).error, EPIPE);
        EXPECT_EQ(bulkIn(fd_, 13).error, EPIPE);
        EXPECT_EQ(bulkOut(fd_, wrapper(0x85, 64)).result, 31) << "the out endpoint is not halted";
        EXPECT_EQ(bulkIn(fd_, 64).error, EPIPE) << "a new transaction does not end the halt";
        // While 0x81 is halted, a whole exchange fails as well.
        EXPECT_FALSE(exchange(fd_, 0x1001).ok);

        // The test initialises again after ending the halt, whichever way was used, before
        // checking that 0x1001 is served.
        EXPECT_EQ(e.end(fd_), 0);
        initialise();
        const Exchange next = exchange(fd_, 0x1001);
        EXPECT_TRUE(next.ok);
        EXPECT_EQ(next.status, status::kOk);
    }
    // Only the first ClearHalt record, from the clear-halt pass, is checked: endpoint 0x81, result
    // 0.
    const auto wire = module_.wireLog();
    const auto clear =
        std::find_if(wire.begin(), wire.end(), [](const WireRecord& r) { return r.op == WireOp::ClearHalt; });
    ASSERT_NE(clear, wire.end());
    EXPECT_EQ(clear->endpoint, 0x81u);
    EXPECT_EQ(clear->result, 0);
    // clearHalt returns an errno value, and 0x02 is not an endpoint the module has.
    EXPECT_EQ(clearHalt(fd_, 0x02), ENOENT) << "no such endpoint";
}

TEST_F(UsbfsTest, UnpluggedModuleFailsItsDescriptorsForGood)
{
    initialise();
    module_.unplug();
    // After the unplug, transfers on the descriptor opened before it fail with ENODEV.
    EXPECT_EQ(bulkOut(fd_, wrapper(0x85, 64)).error, ENODEV);
    // Opening a node while the module is unplugged may fail or succeed. If it succeeds, a read
    // must not return the full 18-byte descriptor.
    const int whileGone = openModule();
    std::vector<std::uint8_t> descriptor(18);
    if (whileGone >= 0) {
        EXPECT_NE(read(whileGone, descriptor.data(), descriptor.size()), 18) << "discovery must not find it";
        close(whileGone);
    }
    module_.replug();
    EXPECT_EQ(bulkOut(fd_, wrapper(0x85, 64)).error, ENODEV) << "a descriptor from before stays dead";
    const int fresh = openModule();
    ASSERT_GE(fresh, 0);
    EXPECT_EQ(read(fresh, descriptor.data(), descriptor.size()), 18);
    // A fresh descriptor works after the replug, and the module has to be initialised again.
    EXPECT_EQ(exchange(fresh, 0x1001).status, status::kNotInitialised) << "a replugged module starts afresh";
    close(fresh);
}

TEST_F(UsbfsTest, UnplugFaultTakesTheModuleAwayMidCommand)
{
    initialise();
    // With the Unplug fault on 0x1001, the payload write fails with ENODEV and the module reports
    // itself unplugged.
    module_.injectFault(0x1001, FaultKind::Unplug);
    const std::vector<std::uint8_t> packet = request(0x1001, {});
    ASSERT_EQ(bulkOut(fd_, wrapper(0x86, static_cast<std::uint32_t>(packet.size()))).result, 31);
    EXPECT_EQ(bulkOut(fd_, packet).error, ENODEV);
    EXPECT_FALSE(module_.state().plugged);
    // Only the initialising 0x1000 is logged.
    EXPECT_EQ(module_.commandLog().size(), 1u) << "the command never reached the firmware";
}

TEST_F(UsbfsTest, OpenDescriptorsAreCounted)
{
    // waitForOpenDescriptors waits up to five seconds for the module's count of open descriptors
    // to reach the given value. SetUp's fd_ accounts for the first.
    EXPECT_TRUE(module_.waitForOpenDescriptors(1, std::chrono::seconds(5)));
    const int second = openModule();
    ASSERT_GE(second, 0);
    EXPECT_TRUE(module_.waitForOpenDescriptors(2, std::chrono::seconds(5)));
    close(second);
    EXPECT_TRUE(module_.waitForOpenDescriptors(1, std::chrono::seconds(5)));
    close(fd_);
    // fd_ is set to -1 so TearDown does not close it a second time.
    fd_ = -1;
    EXPECT_TRUE(module_.waitForOpenDescriptors(0, std::chrono::seconds(5)));
}

// A client closed before an open one is released, and only it: the open one stays
// counted and referenced (the launcher crashed when the open one was released instead).
TEST(ClosedClients, AreReleasedOnceAndTheOpenOnesKeptInOrder)
{
    // The second member marks a client as still open; clients 1 and 3 are closed.
    std::vector<std::pair<int, bool>> clients = {{1, false}, {2, true}, {3, false}, {4, true}};
    std::vector<int> released;
    // Here forgetClosed keeps the entries the first callable accepts, in their original order, and
    // hands each of the others once to the second callable.
    forgetClosed(
        clients, [](const auto& entry) { return entry.second; },
        [&](const auto& entry) { released.push_back(entry.first); });
    EXPECT_EQ(released, (std::vector<int>{1, 3}));
    EXPECT_EQ(clients, (std::vector<std::pair<int, bool>>{{2, true}, {4, true}}));
}
}  // namespace
}  // namespace qfm::emu
