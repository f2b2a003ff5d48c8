// What stands behind the module's usbfs node: the requests a host makes on it, as the
// usbfs front end hands them on. The emulated module (ModuleCore) answers them from its
// firmware; a recording (RecordedTraffic) answers them as the real module once did.
#pragma once

#include "wire_log.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace qfm::emu {

class UsbfsNode {
public:
    using Clock = std::chrono::steady_clock;

    struct BulkAnswer {
        int result = 0;
        int error = 0;
        std::vector<std::uint8_t> data;  // bytes for the host
        Clock::time_point notBefore{};   // answer no earlier (the module is still capturing)
        // Set when the answer waits until a release after this count of releases (or
        // until the request's time-out); the front end then calls holdEnded() once.
        std::optional<unsigned long> heldSince;
    };

    virtual ~UsbfsNode() = default;

    // Requests on the node. `generation` is generationForOpen() of when the descriptor was opened.
    virtual BulkAnswer bulk(std::uint64_t generation, unsigned endpoint, unsigned length, unsigned timeoutMs,
                            const std::vector<std::uint8_t>& data) = 0;
    // Any other request: its op with what the host chose for it (interface, endpoint or
    // request code); the answer comes back in the record's result and error.
    virtual WireRecord control(std::uint64_t generation, WireRecord request) = 0;
    // Whether the node's descriptor can be read (not while unplugged).
    virtual bool readable() const = 0;
    // Generation for a descriptor opened now; one opened while unplugged never works.
    virtual std::uint64_t generationForOpen() const = 0;

    // For answers held with heldSince: whether a release came since, and the end of the hold.
    virtual bool releasedSince(unsigned long releases) const = 0;
    virtual void holdEnded(bool timedOut) = 0;
};

}  // namespace qfm::emu
