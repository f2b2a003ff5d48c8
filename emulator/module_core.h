// One emulated module as its device node sees it: the transport in front of the
// firmware, with the sensor, the armed faults, the plug state and the logs. Every
// public method takes the one lock, so the usbfs handler thread and the scripting
// thread may call in at the same time.
#pragma once

#include "emulated_module.h"
#include "firmware.h"
#include "sensor.h"
#include "transport.h"
#include "usbfs_node.h"

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace qfm::emu {

class ModuleCore : public UsbfsNode, private BlockEndpoint {
public:
    explicit ModuleCore(const ModuleOptions& options);
    // The front end's threads have ended by then: GLib joined umockdev's handler thread.
    ~ModuleCore() override;

    BulkAnswer bulk(std::uint64_t generation, unsigned endpoint, unsigned length, unsigned timeoutMs,
                    const std::vector<std::uint8_t>& data) override;
    WireRecord control(std::uint64_t generation, WireRecord request) override;
    bool readable() const override;
    std::uint64_t generationForOpen() const override;

    void unplug();
    void replug();

    // A front end whose device controller halted `endpoint` for the module: the controller
    // keeps the halt until the host clears it, so the module no longer keeps its own.
    void haltHandedOver(unsigned endpoint);

    Sensor& sensor() { return sensor_; }
    bool verbose() const { return verbose_; }
    ModuleState state(int openDescriptors) const;
    void setPressesNeeded(int presses);
    SystemRecord systemRecord() const;
    void setSystemRecord(const SystemRecord& record);
    std::optional<SlotContent> slot(std::uint16_t id) const;
    bool storeSlot(std::uint16_t id, const SlotContent& content);
    void clearLibrary();

    // `status` is the word a FaultKind::Status fault answers.
    void injectFault(int command, FaultKind kind, FaultPhase phase, unsigned count, std::uint16_t status = 0);
    void clearFaults();

    // The answer to the next exchange of `command` (or kAnyCommand) waits in its data
    // phase until releaseHolds(), as a module busy with it would.
    void holdNext(int command);
    void releaseHolds();
    bool releasedSince(unsigned long releases) const override;
    // A held answer went to the host, or was given up at the request's time-out, which
    // abandons the transaction as a time-out does.
    void holdEnded(bool timedOut) override;

    std::vector<WireRecord> wireLog() const;
    std::vector<CommandRecord> commandLog() const;
    void clearLogs();

private:
    struct ExchangeFault {
        FaultKind kind;
        FaultPhase phase;
        std::uint16_t status;
    };
    struct ArmedFault {
        int command;
        ExchangeFault fault;
        unsigned remaining;
    };

    void exchangeStarts(const std::vector<std::uint8_t>& block) override;
    void blockArrived(const std::vector<std::uint8_t>& block) override;
    std::vector<std::uint8_t> blockWanted(std::size_t length) override;
    Disruption disruption(TransportPhase phase) override;

    bool stale(std::uint64_t generation) const;
    void unplugLocked();
    void record(WireRecord entry);

    mutable std::mutex mutex_;
    bool verbose_;
    Sensor sensor_;
    Firmware firmware_;
    BulkOnlyTransport transport_;
    bool plugged_ = true;
    std::uint64_t generation_ = 0;
    std::deque<ArmedFault> armed_;
    std::vector<ExchangeFault> exchange_;  // faults of the exchange in progress, not yet fired
    bool fromModuleSeen_ = false;          // response phases hit the first inbound transaction only
    std::deque<int> holds_;                // commands whose next answer is held
    bool holdExchange_ = false;            // the exchange in progress has its answer held
    unsigned long releases_ = 0;
    int heldAnswers_ = 0;
    Clock::time_point busyUntil_{};
    std::chrono::microseconds moduleTime_{0};
    unsigned long commands_ = 0;
    std::deque<WireRecord> wireLog_;
    std::deque<CommandRecord> commandLog_;
};

}  // namespace qfm::emu
