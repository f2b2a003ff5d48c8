/*
 * Gives tests one object for an emulated module: it checks its arguments, forwards the work to the
 * ModuleCore, and calls the front end for plugging and for the count of open descriptors. The core
 * is built first and the front end is built around it. usbfs_ is set only when that front end is
 * the usbfs one, and testbedDir needs it.
 */
#include "emulated_module.h"

#include "fingerprint.h"
#include "module_core.h"
#include "usbfs_front_end.h"

#include <cstdio>
#include <stdexcept>
#include <thread>

namespace qfm::emu {

namespace {

// kAnyCommand is accepted as it is; any other code must fit in 16 bits, else std::invalid_argument
// is thrown.
void checkCommand(int command)
{
    if (command != kAnyCommand && (command < 0 || command > 0xFFFF))
        throw std::invalid_argument("command codes are 16 bits");
}

}  // namespace

EmulatedModule::EmulatedModule(const ModuleOptions& options) : EmulatedModule(options, usbfsFrontEnd()) {}

EmulatedModule::EmulatedModule(const ModuleOptions& options, const FrontEndMaker& makeFrontEnd)
    : core_(std::make_unique<ModuleCore>(options)),
      frontEnd_(makeFrontEnd(*core_)),
      usbfs_(dynamic_cast<UsbfsFrontEnd*>(frontEnd_.get()))
{
}

FrontEndMaker EmulatedModule::usbfsFrontEnd()
{
    return [](ModuleCore& core) { return std::make_unique<UsbfsFrontEnd>(core); };
}

// Defaulted here, where ModuleCore and FrontEnd are complete types, as destroying their
// unique_ptrs requires. Members are destroyed in reverse order, so the front end goes before the
// core it was built around.
EmulatedModule::~EmulatedModule() = default;

std::string EmulatedModule::testbedDir() const
{
    if (!usbfs_)
        throw std::logic_error("this module has no umockdev testbed");
    return usbfs_->testbedDir();
}

void EmulatedModule::press(std::uint16_t identity, std::uint8_t score)
{
    core_->sensor().press(identity, score);
    if (core_->verbose())
        std::fprintf(stderr, "qfm-emulator: finger %u pressed, score %u\n", identity, score);
}

void EmulatedModule::lift()
{
    core_->sensor().lift();
    if (core_->verbose())
        std::fprintf(stderr, "qfm-emulator: sensor empty\n");
}

SensorState EmulatedModule::sensor() const
{
    return core_->sensor().state();
}

void EmulatedModule::setCaptureTime(std::chrono::milliseconds duration)
{
    core_->sensor().setCaptureTime(duration);
}

ModuleState EmulatedModule::state() const
{
    // The core reports its own state and takes the open-descriptor count from the front end.
    return core_->state(frontEnd_->openDescriptors());
}

void EmulatedModule::setPressesNeeded(int presses)
{
    // Only counts below one are refused here; the control line also caps them at 100.
    if (presses < 1)
        throw std::invalid_argument("an enrolment needs at least one press");
    core_->setPressesNeeded(presses);
}

SystemRecord EmulatedModule::systemRecord() const
{
    return core_->systemRecord();
}

void EmulatedModule::setSystemRecord(const SystemRecord& record)
{
    core_->setSystemRecord(record);
}

std::optional<SlotContent> EmulatedModule::slot(std::uint16_t id) const
{
    return core_->slot(id);
}

void EmulatedModule::storeSlot(std::uint16_t id, const SlotContent& content)
{
    // The core's false for an id outside the library becomes an exception naming the slot.
    if (!core_->storeSlot(id, content))
        throw std::invalid_argument("slot " + std::to_string(id) + " is outside the library");
}

void EmulatedModule::clearLibrary()
{
    core_->clearLibrary();
}

std::vector<std::uint8_t> EmulatedModule::fingerTemplate(std::uint16_t identity, unsigned variant)
{
    return buildTemplate(identity, variant);
}

void EmulatedModule::injectFault(int command, FaultKind kind, unsigned count)
{
    injectFault(command, kind, defaultPhase(kind), count);
}

void EmulatedModule::injectFault(int command, FaultKind kind, FaultPhase phase, unsigned count)
{
    // The kind is checked first, then whether it fits the phase, and the command code last;
    // nothing is armed unless all three pass.
    if (kind == FaultKind::Status)
        throw std::invalid_argument("a status fault needs its status word: use injectStatus");
    if (!faultFitsPhase(kind, phase))
        throw std::invalid_argument(std::string(faultKindName(kind)) + " cannot hit " + faultPhaseName(phase));
    checkCommand(command);
    core_->injectFault(command, kind, phase, count);
}

void EmulatedModule::injectStatus(int command, std::uint16_t status, unsigned count)
{
    checkCommand(command);
    // The status word travels as the core's extra argument, with the status kind's default phase.
    core_->injectFault(command, FaultKind::Status, defaultPhase(FaultKind::Status), count, status);
}

void EmulatedModule::holdAnswer(int command)
{
    checkCommand(command);
    core_->holdNext(command);
}

void EmulatedModule::releaseAnswers()
{
    core_->releaseHolds();
}

void EmulatedModule::clearFaults()
{
    core_->clearFaults();
}

void EmulatedModule::unplug()
{
    // The core changes state first, then the front end is told of the new plug state; replug keeps
    // the same order.
    core_->unplug();
    frontEnd_->plugChanged(false);
}

void EmulatedModule::replug()
{
    core_->replug();
    frontEnd_->plugChanged(true);
}

int EmulatedModule::openDescriptors() const
{
    return frontEnd_->openDescriptors();
}

bool EmulatedModule::waitForOpenDescriptors(int count, std::chrono::milliseconds timeout) const
{
    // Polls every 2 ms until the count matches; it returns true at once when it already matches,
    // even with a zero timeout, and a 100 ms timeout allows about 50 checks.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (frontEnd_->openDescriptors() != count) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::vector<WireRecord> EmulatedModule::wireLog() const
{
    return core_->wireLog();
}

std::vector<CommandRecord> EmulatedModule::commandLog() const
{
    return core_->commandLog();
}

void EmulatedModule::clearLogs()
{
    core_->clearLogs();
}

}  // namespace qfm::emu
