// Discovery over a usbfs-like directory tree, and closing handles. Device nodes are stood
// in for by plain files holding an 18-byte device descriptor.
#include "PCUsb.h"
#include "QFM_Interface.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string descriptor(unsigned vendor, unsigned product, unsigned char bLength = 18, std::size_t size = 18)
{
    std::string d(size, '\0');
    d[0] = static_cast<char>(bLength);
    if (size >= 12) {
        d[8] = static_cast<char>(vendor), d[9] = static_cast<char>(vendor >> 8);
        d[10] = static_cast<char>(product), d[11] = static_cast<char>(product >> 8);
    }
    return d;
}

const std::string kModule = descriptor(0x22BC, 0x2009);

int openDescriptors()
{
    return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

std::string pathOf(int fd)
{
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
}

class Discovery : public ::testing::Test {
protected:
    void node(const std::string &relative, const std::string &bytes)
    {
        const fs::path path = root_.path() / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    std::string at(const std::string &relative) const { return (root_.path() / relative).string(); }

    int search(int *handles) { return usb_search(handles, root_.path().c_str(), 0x22BC, 0x2009); }

    void closeAll(const int *handles, int count)
    {
        for (int i = 0; i < count; ++i)
            close(handles[i]);
    }

    void SetUp() override { usbnov = 0; }

    qfm::test::ScratchDir root_;
};

TEST_F(Discovery, RecordsMatchingNodesOnlyAndClosesTheRest)
{
    node("001/001", descriptor(0x1D6B, 0x0002));      // another vendor
    node("001/002", kModule);
    node("001/003", descriptor(0x22BC, 0x2008));      // another product
    node("001/004", kModule.substr(0, 17));          // short descriptor
    node("001/005", descriptor(0x22BC, 0x2009, 9));   // wrong bLength
    node("001/1ab", kModule);                         // only the first character must be a digit
    node("001/devices", kModule);
    node("002/usb1", kModule);
    node("002/0001", kModule);
    node("002/007", kModule);
    node("x03/001", kModule);                         // the bus directory's own name is tested too

    const int before = openDescriptors();
    int handles[QFM_MAX_MODULES] = {};
    ASSERT_EQ(search(handles), 3);
    EXPECT_EQ(usbnov, 3);
    EXPECT_EQ(openDescriptors(), before + 3);
    std::set<std::string> found = {pathOf(handles[0]), pathOf(handles[1]), pathOf(handles[2])};
    EXPECT_EQ(found, (std::set<std::string>{at("001/002"), at("001/1ab"), at("002/007")}));
    EXPECT_EQ(handles[3], 0);
    closeAll(handles, 3);
}

TEST_F(Discovery, KeepsAtMostTenModulesAndClosesTheOthers)
{
    for (int i = 1; i <= 13; ++i)
        node("001/" + std::string(i < 10 ? "00" : "0") + std::to_string(i), kModule);
    const int before = openDescriptors();
    int handles[QFM_MAX_MODULES + 2];
    std::fill(std::begin(handles), std::end(handles), -77);
    EXPECT_EQ(search(handles), QFM_MAX_MODULES);
    EXPECT_EQ(openDescriptors(), before + QFM_MAX_MODULES);
    EXPECT_EQ(handles[QFM_MAX_MODULES], -77);
    EXPECT_EQ(handles[QFM_MAX_MODULES + 1], -77);
    closeAll(handles, QFM_MAX_MODULES);
}

TEST_F(Discovery, UnreadableDirectoryGivesMinusOne)
{
    int handles[QFM_MAX_MODULES] = {};
    EXPECT_EQ(usb_search(handles, (root_.path() / "absent").c_str(), 0x22BC, 0x2009), -1);
}

TEST(CloseUsb, ClosesAnOpenSlotOnceAndRefusesIndexesOutsideTheTable)
{
    int handles[QFM_MAX_MODULES] = {};
    handles[1] = open("/dev/null", O_RDONLY);
    ASSERT_GT(handles[1], 0);
    const int fd = handles[1];
    EXPECT_EQ(CmdCloseUsb(handles, 1), QFM_OK);
    EXPECT_EQ(handles[1], 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // really closed
    EXPECT_EQ(CmdCloseUsb(handles, 1), QFM_SLOT_EMPTY);
    EXPECT_EQ(CmdCloseUsb(handles, 0), QFM_SLOT_EMPTY);
    EXPECT_EQ(CmdCloseUsb(handles, -1), QFM_ERR_ARGUMENT);
    EXPECT_EQ(CmdCloseUsb(handles, QFM_MAX_MODULES), QFM_ERR_ARGUMENT);
    EXPECT_EQ(CmdCloseUsb(nullptr, 0), QFM_ERR_ARGUMENT);
}

}  // namespace
