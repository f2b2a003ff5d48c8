// A recording of a session with a module, standing behind the usbfs node in its place:
// every request the host makes must be the next one recorded (same operation,
// endpoint, length, time-out and, going out, the same bytes), and is answered as the
// module answered it then. The first request that differs, or any after the last one
// recorded, is answered as by an unplugged module (ENODEV), and the replay is over.
#pragma once

#include "usbfs_node.h"

#include <mutex>
#include <string>
#include <vector>

namespace qfm::emu {

class RecordedTraffic : public UsbfsNode {
public:
    explicit RecordedTraffic(std::vector<WireRecord> recording);

    BulkAnswer bulk(std::uint64_t generation, unsigned endpoint, unsigned length, unsigned timeoutMs,
                    const std::vector<std::uint8_t>& data) override;
    WireRecord control(std::uint64_t generation, WireRecord request) override;
    bool readable() const override;
    std::uint64_t generationForOpen() const override { return 0; }
    // A recording holds no answers waiting for a release.
    bool releasedSince(unsigned long) const override { return true; }
    void holdEnded(bool) override {}

    std::size_t recorded() const { return recording_.size(); }
    std::size_t served() const;
    // Empty while the host has made exactly the requests recorded so far; otherwise
    // where and how it went its own way.
    std::string divergence() const;

private:
    // The answer to `request` if it is the next one recorded; otherwise the replay ends.
    WireRecord answer(const WireRecord& request);

    const std::vector<WireRecord> recording_;
    mutable std::mutex mutex_;
    std::size_t next_ = 0;
    std::string divergence_;
};

}  // namespace qfm::emu
