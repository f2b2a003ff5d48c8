// What the module's gadget writes to gadgetfs: the device and configuration descriptors
// (one mass-storage bulk-only interface with bulk endpoints 0x81 and 0x01) and each
// endpoint's descriptors, at full speed (64-byte packets) and high speed (512).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace qfm::emu {

// Written once to the controller's ep0 file: tag 0, both configurations, the device descriptor.
std::vector<std::uint8_t> gadgetDeviceConfiguration();
// Written once to an endpoint's file: tag 1, its full- and high-speed descriptors.
std::vector<std::uint8_t> gadgetEndpointConfiguration(std::uint8_t address);
// The string descriptor `index` in US English (index 0: the language list), if there is one.
std::optional<std::vector<std::uint8_t>> gadgetString(std::uint8_t index);

}  // namespace qfm::emu
