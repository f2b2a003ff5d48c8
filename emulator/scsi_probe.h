// What the module's storage face answers to the standard SCSI commands that a host's
// mass-storage driver sends when it binds to the module (usb-storage and sd: INQUIRY,
// TEST UNIT READY, REQUEST SENSE, READ CAPACITY, ...): a removable direct-access
// device without a medium, so the host makes a disk node and reads nothing from it.
// The module's own commands (0x85, 0x86) never come here.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace qfm::emu {

struct ScsiAnswer {
    std::vector<std::uint8_t> data;  // for the host, at most the allocation asked for
    bool passed = false;             // CSW status 0, else 1 with sense data kept for REQUEST SENSE
};

class ScsiProbeAnswers {
public:
    // `cdb` is the command block of a wrapper; `allocation` the wrapper's transfer length.
    ScsiAnswer answer(const std::vector<std::uint8_t>& cdb, std::size_t allocation);

private:
    ScsiAnswer fail(std::uint8_t key, std::uint8_t code);

    std::array<std::uint8_t, 3> sense_{};  // key, additional sense code and qualifier
};

}  // namespace qfm::emu
