// What the host did on the module's device node, as the emulated module saw it.
#pragma once

#include <cstdint>
#include <vector>

namespace qfm::emu {

enum class WireOp {
    Bulk,        // USBDEVFS_BULK
    Disconnect,  // USBDEVFS_IOCTL carrying USBDEVFS_DISCONNECT
    Reset,       // USBDEVFS_RESET
    ClearHalt,   // USBDEVFS_CLEAR_HALT
    Other,       // any other ioctl (answered with ENOTTY)
};

struct WireRecord {
    WireOp op = WireOp::Bulk;
    unsigned endpoint = 0;         // Bulk, ClearHalt: endpoint as the host gave it (0x01 out, 0x81 in)
    unsigned length = 0;           // Bulk: bytes the host asked to move
    unsigned timeoutMs = 0;        // Bulk: time-out the host handed to the kernel
    unsigned interface = 0;        // Disconnect: interface number of the usbfs ioctl record
    unsigned long request = 0;     // Other: the ioctl request code
    std::vector<std::uint8_t> data;  // Bulk: bytes written by the host, or returned to it
    int result = 0;                // what the ioctl returned (-1 on failure)
    int error = 0;                 // errno on failure, else 0
};

// One command packet the module received in full, and what it answered.
struct CommandRecord {
    std::uint16_t address = 0;
    std::uint16_t command = 0;
    std::vector<std::uint8_t> packet;  // the whole request packet as received
    std::uint16_t status = 0;          // status word answered (0 for blocks without one)
};

}  // namespace qfm::emu
