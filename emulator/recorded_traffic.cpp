/*
 * Replays a recorded sequence of wire exchanges as the module's answers and checks that the host
 * makes each recorded request in order. Every bulk or control call goes through answer, which
 * compares the request with the next recorded one under the mutex and returns the recorded reply.
 * The first mismatch, or a request past the end of the recording, is kept as a divergence message.
 * From then on every request is answered as if the device were gone, and the node reports itself
 * unreadable. The launcher afterwards judges the replay with served and divergence.
 */
#include "recorded_traffic.h"

#include "wire_text.h"

#include <cerrno>

namespace qfm::emu {

namespace {

// Whether the host's request is the one recorded: everything it chose, none of the answer.
bool sameRequest(const WireRecord& recorded, const WireRecord& request)
{
    if (recorded.op != request.op)
        return false;
    switch (recorded.op) {
    case WireOp::Bulk:
        return recorded.endpoint == request.endpoint && recorded.length == request.length
               && recorded.timeoutMs == request.timeoutMs && ((recorded.endpoint & 0x80) || recorded.data == request.data);
    case WireOp::Disconnect:
        return recorded.interface == request.interface;
    case WireOp::ClearHalt:
        return recorded.endpoint == request.endpoint;
    case WireOp::Other:
        return recorded.request == request.request;
    case WireOp::Reset:
        return true;
    }
    return false;
}

WireRecord unplugged(WireRecord request)
{
    request.result = -1;
    // A result of -1 with ENODEV makes the host see the device as unplugged, and the cleared data
    // keeps any recorded bytes from reaching it.
    request.error = ENODEV;
    request.data.clear();
    return request;
}

}  // namespace

RecordedTraffic::RecordedTraffic(std::vector<WireRecord> recording) : recording_(std::move(recording)) {}

WireRecord RecordedTraffic::answer(const WireRecord& request)
{
    std::lock_guard lock(mutex_);
    // Once the replay has diverged it stays diverged, and the first divergence message is the one
    // kept.
    if (!divergence_.empty())
        return unplugged(request);
    if (next_ == recording_.size()) {
        divergence_ = "after the " + std::to_string(next_) + " requests recorded, the host went on with\n  "
                      + wireLine(request);
        return unplugged(request);
    }
    const WireRecord& recorded = recording_[next_];
    if (!sameRequest(recorded, request)) {
        divergence_ = "request " + std::to_string(next_ + 1) + " of " + std::to_string(recording_.size())
                      + " differs: recorded\n  " + wireLine(recorded) + "\nbut the host made\n  " + wireLine(request);
        return unplugged(request);
    }
    // Only a matching request advances next_, so served() counts the requests matched.
    ++next_;
    return recorded;
}

// The generation is ignored, since the recording alone decides the answer.
UsbfsNode::BulkAnswer RecordedTraffic::bulk(std::uint64_t, unsigned endpoint, unsigned length, unsigned timeoutMs,
                                            const std::vector<std::uint8_t>& data)
{
    WireRecord request;
    request.op = WireOp::Bulk;
    request.endpoint = endpoint;
    request.length = length;
    request.timeoutMs = timeoutMs;
    request.data = data;
    WireRecord recorded = answer(request);
    BulkAnswer reply;
    reply.result = recorded.result;
    reply.error = recorded.error;
    // Only an inbound transfer hands data back to the host; an outbound one reports just its
    // result and error.
    if (endpoint & 0x80)
        reply.data = std::move(recorded.data);
    return reply;
}

WireRecord RecordedTraffic::control(std::uint64_t, WireRecord request)
{
    return answer(request);
}

bool RecordedTraffic::readable() const
{
    std::lock_guard lock(mutex_);
    // Once the host has left the recording, the node stops reporting itself readable.
    return divergence_.empty();
}

std::size_t RecordedTraffic::served() const
{
    std::lock_guard lock(mutex_);
    return next_;
}

std::string RecordedTraffic::divergence() const
{
    std::lock_guard lock(mutex_);
    return divergence_;
}

}  // namespace qfm::emu
