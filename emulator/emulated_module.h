// One emulated QFM01 fingerprint module behind a umockdev testbed, for programs and
// tests that talk to it through the real usbfs calls, or behind another front end
// (a USB gadget on a real kernel).
//
// Constructing an EmulatedModule with the usbfs front end (the default) creates a testbed (this process's UMOCKDEV_DIR points
// at it) holding the module's node /dev/bus/usb/001/002 (vendor 22BC, product 2009).
// Code running under the umockdev preload (umockdev-wrapper, or a child started with
// LD_PRELOAD=libumockdev-preload.so.0 and UMOCKDEV_DIR=testbedDir()) then finds and
// drives the module. The ioctls are answered on umockdev's own worker thread; every
// method here may be called from any thread. UMOCKDEV_DIR names one testbed, so keep one
// EmulatedModule alive per process at a time.
#pragma once

#include "faults.h"
#include "status_words.h"
#include "wire_log.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qfm::emu {

using Name = std::array<std::uint8_t, 16>;
using SystemRecord = std::array<std::uint8_t, 32>;

constexpr int kImageWidth = 256;
constexpr int kImageHeight = 360;
constexpr std::size_t kImageSize = kImageWidth * kImageHeight;  // 92160
constexpr std::size_t kTemplateSize = 1024;
constexpr std::uint16_t kWorkingSlot = 0xFFFE;  // CmdEnroll target whose template CmdUpFp reads
constexpr std::uint16_t kExtractOnly = 0xFFFF;  // CmdEnroll slot meaning CmdCharExt

struct SlotContent {
    std::vector<std::uint8_t> templ;  // as enrolled (1024 bytes) or downloaded
    Name name{};
};

struct SensorState {
    bool finger = false;        // false: nothing on the sensor
    std::uint16_t identity = 0; // the finger, when there is one
    std::uint8_t score = 0;     // image score of the press
};

struct ModuleState {
    bool plugged = true;
    bool initialised = false;  // CmdInitDevice succeeded since the last reset
    int openDescriptors = 0;   // descriptors currently open on the node
    unsigned long commands = 0;  // command packets served
    int enrolled = 0;          // occupied library slots
    int pressesNeeded = 3;     // presses that complete an enrolment
    int pressesTaken = 0;      // presses merged into the enrolment in progress
    int capacity = 100;        // library slots: the system record's capacity as of the last reset
    int held = 0;              // answers held until release (holdAnswer)
    // The module's own time on the commands until now: the firmware's work and the
    // sensor's capture time, which a host cannot save; the transport's cost is not in it.
    std::chrono::microseconds moduleTime{0};
};

struct ModuleOptions {
    int pressesNeeded = 3;
    std::chrono::milliseconds captureTime{40};
    bool verbose = false;  // sensor and command events to stderr
};

class FrontEnd;
class ModuleCore;
class UsbfsFrontEnd;

using FrontEndMaker = std::function<std::unique_ptr<FrontEnd>(ModuleCore&)>;

class EmulatedModule {
public:
    explicit EmulatedModule(const ModuleOptions& options = {});
    // The module behind the front end that `makeFrontEnd` builds around its core.
    EmulatedModule(const ModuleOptions& options, const FrontEndMaker& makeFrontEnd);
    // The maker of the usbfs front end, the default one.
    static FrontEndMaker usbfsFrontEnd();
    ~EmulatedModule();
    EmulatedModule(const EmulatedModule&) = delete;
    EmulatedModule& operator=(const EmulatedModule&) = delete;

    static constexpr const char* kDevicePath = "/dev/bus/usb/001/002";
    // The testbed root, to hand to a child process as UMOCKDEV_DIR. Throws
    // std::logic_error for a module behind another front end.
    std::string testbedDir() const;

    // Sensor.
    void press(std::uint16_t identity, std::uint8_t score = 80);
    void lift();
    SensorState sensor() const;
    void setCaptureTime(std::chrono::milliseconds duration);

    // Firmware state.
    ModuleState state() const;
    void setPressesNeeded(int presses);
    // The record as CmdGetSysinfo returns it. A record written with CmdSetSysinfo is returned
    // at once, but the library takes its capacity only at the next reset (USB reset, unplug).
    SystemRecord systemRecord() const;
    // Without validation, and capacity included at once: the module as restarted with this record.
    void setSystemRecord(const SystemRecord& record);
    std::optional<SlotContent> slot(std::uint16_t id) const;  // library slot or kWorkingSlot
    // Throws std::invalid_argument for an id beyond the library that is not kWorkingSlot.
    void storeSlot(std::uint16_t id, const SlotContent& content);
    void clearLibrary();
    // The template the module builds when it enrols that finger (enrolment number
    // `variant` gives the small per-enrolment variation). Useful to feed CmdMatchFp.
    static std::vector<std::uint8_t> fingerTemplate(std::uint16_t identity, unsigned variant = 0);

    // Faults: arm `kind` for the next `count` exchanges of `command` (a code such as
    // 0x100F, or kAnyCommand), at its default phase or the one given. FaultKind::Status
    // needs its status word: arm it with injectStatus.
    void injectFault(int command, FaultKind kind, unsigned count = 1);
    void injectFault(int command, FaultKind kind, FaultPhase phase, unsigned count = 1);
    // The next `count` answers to `command` carry `status` instead of their own status word.
    void injectStatus(int command, std::uint16_t status, unsigned count = 1);
    void clearFaults();

    // The answer to the next exchange of `command` (or kAnyCommand) is held in its data
    // phase until releaseAnswers(), or until the request's own time-out, which it then
    // fails with ETIMEDOUT. Lets a test act while the host waits inside that command.
    void holdAnswer(int command);
    void releaseAnswers();

    // Plugging. While unplugged, discovery does not find the node and every ioctl on a
    // descriptor opened before fails with ENODEV; after replug() only new opens work.
    void unplug();
    void replug();

    int openDescriptors() const;
    // Opening and closing reach the module a little after open() and close() return; a
    // descriptor is counted for sure once a request (read, ioctl) on it was answered.
    bool waitForOpenDescriptors(int count, std::chrono::milliseconds timeout) const;

    // Every ioctl the host made, oldest first, and every command packet served.
    std::vector<WireRecord> wireLog() const;
    std::vector<CommandRecord> commandLog() const;
    void clearLogs();

private:
    std::unique_ptr<ModuleCore> core_;
    std::unique_ptr<FrontEnd> frontEnd_;
    UsbfsFrontEnd* usbfs_ = nullptr;  // frontEnd_ when it is the usbfs one
};

}  // namespace qfm::emu
