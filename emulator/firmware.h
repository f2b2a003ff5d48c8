// The module's firmware: takes one command packet, acts on the sensor, the template
// library and the system record, and prepares the bytes the host fetches next.
// Not thread-safe: its owner serialises every call.
#pragma once

#include "emulated_module.h"
#include "faults.h"
#include "sensor.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace qfm::emu {

namespace command {
constexpr std::uint16_t kInitDevice = 0x1000;
constexpr std::uint16_t kGetSysinfo = 0x1001;
constexpr std::uint16_t kSetSysinfo = 0x1002;
constexpr std::uint16_t kGetImage = 0x100F;
constexpr std::uint16_t kUpImage = 0x1010;
constexpr std::uint16_t kCancel = 0x1020;
constexpr std::uint16_t kGetEmptyId = 0x1030;
constexpr std::uint16_t kGetFingerList = 0x1040;
constexpr std::uint16_t kGetNameList = 0x1050;
constexpr std::uint16_t kEnroll = 0x1060;
constexpr std::uint16_t kSearch = 0x1070;
constexpr std::uint16_t kDelete = 0x1080;
constexpr std::uint16_t kDownload = 0x1090;
constexpr std::uint16_t kUpload = 0x10A0;
constexpr std::uint16_t kMatch = 0x10B0;
constexpr std::uint16_t kIapClearFlag = 0xFACD;
constexpr std::uint16_t kIapDownData = 0xFACE;
constexpr std::uint16_t kFactory = 0xFAD0;
}  // namespace command

constexpr std::size_t kRegularCarrier = 64;
constexpr std::size_t kLongCarrier = 5000;

SystemRecord defaultSystemRecord();

class Firmware {
public:
    struct Outcome {
        std::uint16_t address = 0;
        std::uint16_t command = 0;
        bool framed = true;        // false for the raw image and name-list blocks
        std::uint16_t status = 0;  // 0 for answers without a status word
        std::chrono::milliseconds busy{0};  // how long the module works before it can answer
    };

    Firmware(Sensor& sensor, int pressesNeeded);

    // One command packet as received; `responseFault` alters the answer it prepares, and
    // `statusWord` replaces the status word of an answer that carries one.
    Outcome execute(const std::vector<std::uint8_t>& request, std::optional<FaultKind> responseFault = {},
                    std::optional<std::uint16_t> statusWord = {});
    // The next `length` bytes of what the last command prepared; zeros once that is used up.
    std::vector<std::uint8_t> take(std::size_t length);
    // USB reset, as the module restarts: it must be initialised again, a prepared answer is
    // dropped and the library takes the capacity of the system record as last written.
    void reset();

    bool initialised() const { return initialised_; }
    int pressesNeeded() const { return pressesNeeded_; }
    void setPressesNeeded(int presses) { pressesNeeded_ = presses; }
    int pressesTaken() const { return enrolment_ ? enrolment_->presses : 0; }
    const SystemRecord& systemRecord() const { return system_; }
    // The record and the library's capacity at once, as a module that restarted with it.
    void setSystemRecord(const SystemRecord& record);
    // Library slots in use: the record's capacity as of the last reset.
    std::uint16_t capacity() const { return capacity_; }
    std::optional<SlotContent> slot(std::uint16_t id) const;
    bool storeSlot(std::uint16_t id, const SlotContent& content);  // false: no such slot
    void clearLibrary() { library_.clear(); }
    int enrolled() const { return static_cast<int>(library_.size()); }

private:
    struct Answer {
        std::uint16_t status = 0;
        std::vector<std::uint8_t> results;  // from packet byte 12 on
    };
    struct Enrolment {
        std::uint16_t slot = 0;
        std::uint16_t identity = 0;
        int presses = 0;
    };

    Answer dispatch(std::uint16_t code, const std::vector<std::uint8_t>& payload, std::optional<FaultKind> fault,
                    std::chrono::milliseconds& busy);
    Answer initDevice(const std::vector<std::uint8_t>& payload);
    Answer setSysinfo(const std::vector<std::uint8_t>& payload);
    Answer getImage(std::optional<FaultKind> fault, std::chrono::milliseconds& busy);
    Answer getEmptyId(const std::vector<std::uint8_t>& payload);
    Answer fingerList(std::optional<FaultKind> fault) const;
    Answer enroll(const std::vector<std::uint8_t>& payload);
    Answer extractFeatures();
    Answer search();
    Answer deleteRange(const std::vector<std::uint8_t>& payload);
    Answer download(const std::vector<std::uint8_t>& payload);
    Answer upload(const std::vector<std::uint8_t>& payload, std::optional<FaultKind> fault) const;
    Answer match(const std::vector<std::uint8_t>& payload);
    std::vector<std::uint8_t> nameListBlock(std::optional<FaultKind> fault) const;
    // The capacity of the record takes effect; slots beyond it are gone.
    void applySystemRecord();
    bool validSlot(std::uint16_t id) const;
    // The refusal when there is no captured finger to work on.
    std::optional<std::uint16_t> missingFinger() const;

    Sensor& sensor_;
    int pressesNeeded_;
    bool initialised_ = false;
    SystemRecord system_;
    std::uint16_t capacity_ = 0;
    std::map<std::uint16_t, SlotContent> library_;  // library slots and kWorkingSlot
    std::optional<Capture> lastCapture_;
    bool captureFresh_ = false;  // not yet merged into an enrolment
    std::optional<Features> features_;
    std::optional<Enrolment> enrolment_;
    unsigned enrolments_ = 0;
    std::vector<std::uint8_t> prepared_;
    std::size_t taken_ = 0;
};

}  // namespace qfm::emu
