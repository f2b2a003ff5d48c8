// Discovery over a sysfs-like and a usbfs-like directory tree, and closing handles. Device
// nodes are stood in for by plain files holding an 18-byte device descriptor.
#include "PCUsb.h"
#include "QFM_Interface.h"
#include "file_log_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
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

// A scratch sysfs (sys/, like /sys/bus/usb/devices) beside a scratch usbfs (dev/, like
// /dev/bus/usb), in the working directory where the library logs.
class Discovery : public qfm::test::FileLogTest {
protected:
    struct Device {
        std::string name;  // the sysfs entry, like 1-1
        unsigned vendor, product, bus, device;
    };

    // The device's sysfs entry and its node holding `bytes`; returns the node's path.
    fs::path plug(const Device &d, const std::string &bytes = kModule)
    {
        const fs::path entry = sysfs() / d.name;
        fs::create_directories(entry);
        attribute(entry, "idVendor", hex(d.vendor));
        attribute(entry, "idProduct", hex(d.product));
        attribute(entry, "busnum", std::to_string(d.bus));
        attribute(entry, "devnum", std::to_string(d.device));
        const fs::path node = nodeAt(d.bus, d.device);
        fs::create_directories(node.parent_path());
        std::ofstream(node, std::ios::binary) << bytes;
        return node;
    }
    static void attribute(const fs::path &entry, const char *name, const std::string &value)
    {
        std::ofstream(entry / name) << value << "\n";
    }
    static std::string hex(unsigned value)
    {
        char text[8];
        std::snprintf(text, sizeof text, "%04x", value);
        return text;
    }
    fs::path sysfs() const { return scratch_.path() / "sys"; }
    fs::path usbfs() const { return scratch_.path() / "dev"; }
    fs::path nodeAt(unsigned bus, unsigned device) const
    {
        char name[16];
        std::snprintf(name, sizeof name, "%03u/%03u", bus, device);
        return usbfs() / name;
    }

    int search(int *handles)
    {
        fs::create_directories(usbfs());
        fs::create_directories(sysfs());
        return usb_search(handles, usbfs().c_str(), 0x22BC, 0x2009, sysfs().c_str());
    }

    void closeAll(const int *handles, int count)
    {
        for (int i = 0; i < count; ++i)
            close(handles[i]);
    }

    void SetUp() override
    {
        FileLogTest::SetUp();
        usbnov = 0;
    }
};

// Opening a node wakes a suspended device: only the module's own node may be opened, and
// what sysfs says decides which that is, whatever another node holds.
TEST_F(Discovery, OpensOnlyTheNodesThatSysfsNamesAsModulesInBusOrder)
{
    const fs::path hub = plug({"usb1", 0x1D6B, 0x0002, 1, 1}, kModule);  // even with the module's descriptor
    const fs::path otherProduct = plug({"1-2", 0x22BC, 0x2008, 1, 5});
    const fs::path stray = nodeAt(1, 9);  // a node sysfs does not list
    std::ofstream(stray, std::ios::binary) << kModule;
    plug({"2-1", 0x22BC, 0x2009, 2, 3});
    plug({"1-1", 0x22BC, 0x2009, 1, 4});
    plug({"1-3", 0x22BC, 0x2009, 1, 6}, kModule.substr(0, 17));  // the node disagrees: short
    plug({"1-4", 0x22BC, 0x2009, 1, 7}, descriptor(0x22BC, 0x2009, 9));  // the node disagrees: bLength
    fs::create_directories(sysfs() / "1-1:1.0");  // an interface: no ids
    plug({"3-1", 0x22BC, 0x2009, 3, 2});
    fs::remove(nodeAt(3, 2));  // gone from usbfs already

    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    for (const fs::path &other : {hub, otherProduct, stray})
        ASSERT_GE(inotify_add_watch(watch, other.c_str(), IN_OPEN), 0);

    const int before = openDescriptors();
    int handles[QFM_MAX_MODULES] = {};
    ASSERT_EQ(search(handles), 2);
    EXPECT_EQ(openDescriptors(), before + 2);
    EXPECT_EQ(pathOf(handles[0]), nodeAt(1, 4).string());
    EXPECT_EQ(pathOf(handles[1]), nodeAt(2, 3).string());
    EXPECT_EQ(handles[2], 0);
    char events[4096];
    EXPECT_EQ(read(watch, events, sizeof events), -1) << "a node of another device was opened";
    close(watch);
    EXPECT_NE(logText().find("2 modules found; the first in bus order, bus 001 device 004, is used"),
              std::string::npos)
        << logText();
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(fcntl(handles[i], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "handle " << i << " leaks into programs run";
    closeAll(handles, 2);
}

TEST_F(Discovery, OneModuleIsUsedWithoutALogLine)
{
    plug({"1-1", 0x22BC, 0x2009, 1, 2});
    int handles[QFM_MAX_MODULES] = {};
    ASSERT_EQ(search(handles), 1);
    EXPECT_EQ(logText(), "");
    closeAll(handles, 1);
}

// A link planted in the node's place is not followed, whatever it leads to.
TEST_F(Discovery, LinkInPlaceOfTheNodeIsNotFollowed)
{
    const fs::path node = plug({"1-1", 0x22BC, 0x2009, 1, 2});
    const fs::path elsewhere = scratch_.path() / "elsewhere";
    fs::rename(node, elsewhere);
    fs::create_symlink(elsewhere, node);
    int handles[QFM_MAX_MODULES] = {};
    EXPECT_EQ(search(handles), 0);
    EXPECT_EQ(handles[0], 0);
}

// Without busnum and devnum, the uevent's DEVNAME names the node, as the kernel writes it
// (bus/usb/...) or as udev records show it (/dev/bus/usb/...).
TEST_F(Discovery, UeventNamesTheNodeWhenBusAndDeviceNumbersAreMissing)
{
    for (const char *devname : {"bus/usb/003/007", "/dev/bus/usb/003/007"}) {
        SCOPED_TRACE(devname);
        usbnov = 0;
        fs::remove_all(sysfs());
        const fs::path node = plug({"3-2", 0x22BC, 0x2009, 3, 7});
        fs::remove(sysfs() / "3-2" / "busnum");
        fs::remove(sysfs() / "3-2" / "devnum");
        attribute(sysfs() / "3-2", "uevent", std::string("MAJOR=189\nDEVNAME=") + devname + "\nDEVTYPE=usb_device");
        int handles[QFM_MAX_MODULES] = {};
        ASSERT_EQ(search(handles), 1);
        EXPECT_EQ(pathOf(handles[0]), node.string());
        closeAll(handles, 1);
    }
}

TEST_F(Discovery, KeepsAtMostTenModulesAndClosesTheOthers)
{
    for (unsigned i = 1; i <= 13; ++i)
        plug({"1-" + std::to_string(i), 0x22BC, 0x2009, 1, i + 1});
    const int before = openDescriptors();
    int handles[QFM_MAX_MODULES + 2];
    std::fill(std::begin(handles), std::end(handles), -77);
    EXPECT_EQ(search(handles), QFM_MAX_MODULES);
    EXPECT_EQ(openDescriptors(), before + QFM_MAX_MODULES);
    EXPECT_EQ(pathOf(handles[QFM_MAX_MODULES - 1]), nodeAt(1, QFM_MAX_MODULES + 1).string());
    EXPECT_EQ(handles[QFM_MAX_MODULES], -77);
    EXPECT_EQ(handles[QFM_MAX_MODULES + 1], -77);
    closeAll(handles, QFM_MAX_MODULES);
}

TEST_F(Discovery, UnreadableDirectoryGivesMinusOne)
{
    int handles[QFM_MAX_MODULES] = {};
    EXPECT_EQ(usb_search(handles, (scratch_.path() / "absent").c_str(), 0x22BC, 0x2009, sysfs().c_str()), -1);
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
