// The emulated module through the real usbfs calls, under umockdev-wrapper.
#include "emulated_module.h"
#include "usb_host.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

extern "C" ssize_t __read_chk(int fd, void* buf, size_t nbytes, size_t buflen);

namespace qfm::emu {
namespace {

using namespace test;

const std::vector<std::uint8_t> kDescriptor = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0xBC,
                                               0x22, 0x09, 0x20, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};

class UsbfsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(umockdev_in_mock_environment_()) << "run under umockdev-wrapper";
        fd_ = openModule();
        ASSERT_GE(fd_, 0) << strerror(errno);
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            close(fd_);
    }
    static bool umockdev_in_mock_environment_() { return getenv("LD_PRELOAD") && strstr(getenv("LD_PRELOAD"), "umockdev"); }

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
    ASSERT_EQ(read(fd_, plain.data(), plain.size()), 18);
    EXPECT_EQ(plain, kDescriptor);
    // Programs built with _FORTIFY_SOURCE call __read_chk instead of read.
    const int again = openModule();
    ASSERT_GE(again, 0);
    EXPECT_EQ(__read_chk(again, fortified.data(), fortified.size(), fortified.size()), 18);
    EXPECT_EQ(fortified, kDescriptor);
    close(again);
}

TEST_F(UsbfsTest, CommandRoundTripEchoesTheTagAndTheModuleResidue)
{
    const std::vector<std::uint8_t> packet = request(0x1000, {0, 0, 0, 0});
    const Transaction out = sendBlock(fd_, packet);
    ASSERT_TRUE(out.ok);
    ASSERT_EQ(out.csw.size(), 13u);
    // The outbound status wrapper carries the whole announced length as residue.
    const std::vector<std::uint8_t> expected = {'U', 'S', 'B', 'S', 0xB0, 0xFA, 0x69, 0x86,
                                                static_cast<std::uint8_t>(packet.size()), 0, 0, 0, 0};
    EXPECT_EQ(out.csw, expected);

    const Transaction in = fetchBlock(fd_, 64);
    ASSERT_TRUE(in.ok);
    EXPECT_EQ(in.data.size(), 64u);
    EXPECT_EQ(in.data[0], 0xA5);
    EXPECT_EQ(in.data[1], 0xFF);
    EXPECT_EQ(in.data[8], status::kOk);
    const std::vector<std::uint8_t> inStatus = {'U', 'S', 'B', 'S', 0xB0, 0xFA, 0x69, 0x86, 0, 0, 0, 0, 0};
    EXPECT_EQ(in.csw, inStatus);

    const auto log = module_.wireLog();
    ASSERT_GE(log.size(), 6u);
    EXPECT_EQ(log[0].endpoint, 0x01u);
    EXPECT_EQ(log[0].length, 31u);
    EXPECT_EQ(log[0].timeoutMs, 1000u);
    EXPECT_EQ(log[1].data, packet);
    EXPECT_EQ(module_.commandLog().at(0).command, 0x1000);
    EXPECT_TRUE(module_.state().initialised);
}
}  // namespace
}  // namespace qfm::emu
