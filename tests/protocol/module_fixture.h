// A fixture that puts one emulated module behind usbfs and opens it through the library,
// as a caller would. The test binary runs under umockdev-wrapper; or, with
// QFM_TEST_GADGETFS naming where gadgetfs is mounted, each module is a gadget on this
// machine's own USB stack (dummy_hcd), and the library reaches it through the real
// kernel: that is how the VM test runs these tests.
#pragma once

#include "QFM_Interface.h"
#include "emulated_module.h"
#include "gadget_front_end.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace qfm::test {

using Bytes = std::vector<std::uint8_t>;
using emu::FaultKind;
using emu::FaultPhase;
using emu::WireOp;
using emu::WireRecord;

// Where gadgetfs is mounted when the modules are gadgets on the real USB stack; else null.
inline const char *gadgetfs()
{
    return std::getenv("QFM_TEST_GADGETFS");
}

inline emu::FrontEndMaker moduleFrontEnd()
{
    const char *mount = gadgetfs();
    if (!mount)
        return emu::EmulatedModule::usbfsFrontEnd();
    return [dir = std::string(mount)](emu::ModuleCore &core) {
        return std::make_unique<emu::GadgetFrontEnd>(core, dir, "dummy_udc", false);
    };
}

// The host's usbfs requests themselves (each call with its length and time-out, the
// driver detached, the reset) and errors made at that level only umockdev shows and
// makes; a gadget sees the transfers as they arrive on its endpoints.
inline bool usbfsView()
{
    return gadgetfs() == nullptr;
}

#define QFM_NEEDS_USBFS_VIEW()                                                                        \
    do {                                                                                              \
        if (!usbfsView())                                                                             \
            GTEST_SKIP() << "usbfs requests, their lengths, time-outs and errors, are seen and made " \
                            "only through umockdev";                                                  \
    } while (0)

inline std::size_t resetsSeen(const emu::EmulatedModule &module)
{
    const auto wire = module.wireLog();
    return std::count_if(wire.begin(), wire.end(), [](const WireRecord &r) { return r.op == WireOp::Reset; });
}

// CmdOpenUsb as a caller would use it. A gadget takes a moment to join the bus (the kernel
// enumerates it, usb-storage probes it) and, after the reset that opening makes, to serve
// its endpoints again, as a module would be ready before its host saw it configured.
// A gadget learns of that reset only when it reads its events, so until it has, it still
// looks configured from before: the wait is for the reset itself, then for the endpoints.
inline int openWhenPlugged(const emu::EmulatedModule &module, int *handles, int *count)
{
    if (usbfsView())
        return CmdOpenUsb(handles, count);
    // Enumeration ends by configuring the gadget, so its own resets are counted by then.
    module.waitForOpenDescriptors(1, std::chrono::seconds(60));
    const std::size_t resets = resetsSeen(module);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int result = CmdOpenUsb(handles, count);
    while (result != QFM_OK && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        result = CmdOpenUsb(handles, count);
    }
    if (result != QFM_OK)
        return result;
    const auto served = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (resetsSeen(module) == resets && std::chrono::steady_clock::now() < served)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    module.waitForOpenDescriptors(1, std::chrono::seconds(30));
    return result;
}

// After unplug(): a gadget's device leaves the host's bus a moment later.
inline void waitUntilGone()
{
    if (usbfsView())
        return;  // umockdev's node goes at once
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto present = [] {
        for (const auto &device : std::filesystem::directory_iterator("/sys/bus/usb/devices")) {
            std::ifstream vendor(device.path() / "idVendor"), product(device.path() / "idProduct");
            std::string v, p;
            if (vendor >> v && product >> p && v == "22bc" && p == "2009")
                return true;
        }
        return false;
    };
    while (present() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// A caller's buffer with canary bytes on both sides, to show that nothing is written past it.
class Guarded {
public:
    explicit Guarded(std::size_t size, std::uint8_t fill = 0xEE) : bytes_(size + 2 * kCanary, kCanaryByte)
    {
        std::fill_n(data(), size, fill);
    }
    std::uint8_t *data() { return bytes_.data() + kCanary; }
    std::size_t size() const { return bytes_.size() - 2 * kCanary; }
    Bytes contents() const { return Bytes(bytes_.begin() + kCanary, bytes_.end() - kCanary); }
    bool canariesIntact() const
    {
        auto isCanary = [](std::uint8_t b) { return b == kCanaryByte; };
        return std::all_of(bytes_.begin(), bytes_.begin() + kCanary, isCanary) &&
               std::all_of(bytes_.end() - kCanary, bytes_.end(), isCanary);
    }

private:
    static constexpr std::size_t kCanary = 64;
    static constexpr std::uint8_t kCanaryByte = 0xCD;
    Bytes bytes_;
};

class ModuleTest : public InScratchDir, public ::testing::Test {
protected:
    void SetUp() override
    {
        SetLog(0, 1);
        ASSERT_EQ(openWhenPlugged(module_, handles_, &count_), QFM_OK);
        ASSERT_EQ(count_, 1);
        ASSERT_EQ(CmdInitDevice(fd(), 0, 0), 1);
        module_.clearLogs();
    }
    void TearDown() override
    {
        for (int i = 0; i < QFM_MAX_MODULES; ++i)
            CmdCloseUsb(handles_, i);
        SetLog(0, 0);
    }

    // Whether the log holds a library line of `function` with this message (a regular expression).
    bool logged(const std::string &function, const std::string &message) const
    {
        const std::regex line(R"(\[\S*PCommand\.cpp )" + function + R"(\(\d+\)\]:)" + message);
        return std::regex_search(logText(), line);
    }

    int fd() const { return handles_[0]; }

    std::vector<WireRecord> bulks() const
    {
        std::vector<WireRecord> out;
        for (const WireRecord &r : module_.wireLog())
            if (r.op == WireOp::Bulk)
                out.push_back(r);
        return out;
    }

    // Lengths of the successful bulk requests on one endpoint, in order.
    std::vector<unsigned> lengthsOn(unsigned endpoint) const
    {
        std::vector<unsigned> out;
        for (const WireRecord &r : bulks())
            if (r.endpoint == endpoint && r.result >= 0)
                out.push_back(r.length);
        return out;
    }

    // The request packet of the last command the module received.
    Bytes lastRequest() const
    {
        const auto log = module_.commandLog();
        return log.empty() ? Bytes{} : log.back().packet;
    }

    // Captures an image of finger `identity` (the sensor keeps it until lift()), then clears
    // the module's logs so that a test sees only the exchanges that follow.
    void capture(std::uint16_t identity, std::uint8_t score = 80)
    {
        module_.press(identity, score);
        unsigned int len = 0;
        unsigned char quality = 50;
        ASSERT_EQ(CmdGetImage(fd(), 0, &len, &quality), 1);
        module_.clearLogs();
    }

    emu::EmulatedModule module_{{}, moduleFrontEnd()};
    int handles_[QFM_MAX_MODULES] = {};
    int count_ = 0;
};

}  // namespace qfm::test
