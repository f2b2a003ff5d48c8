// The module's USB device descriptor, as every front end presents it.
#pragma once

#include <array>
#include <cstdint>

namespace qfm::emu {

// USB 2.0, class per interface, 64-byte control endpoint, 22BC:2009, release 1.00,
// strings 1 to 3 (manufacturer, product, serial number), one configuration.
constexpr std::array<std::uint8_t, 18> kDeviceDescriptor = {
    0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0xBC, 0x22, 0x09, 0x20, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};

}  // namespace qfm::emu
