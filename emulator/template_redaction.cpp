/*
 * Redacts templates as one descriptor's stream of requests passes through. apply follows bulk-only
 * transactions by their command wrappers and counts data-phase bytes. On a data phase's first
 * chunk, beginPacket reads the packet head to learn whether and where a template lies. That chunk
 * and the later ones overwrite the template range with the repeating marker, sum every byte before
 * the checksum, and then write that sum over the checksum's two bytes.
 */
#include "template_redaction.h"

#include "packet.h"

#include <algorithm>
#include <cstring>

namespace qfm::emu {

namespace {

constexpr std::size_t kWrapperSize = 31;
constexpr std::uint8_t kWriteOpcode = 0x86;  // the data phase goes to the module
constexpr std::size_t kTemplateSize = 1024;
constexpr std::uint16_t kMatch = 0x10B0;
constexpr std::uint16_t kDownload = 0x1090;
constexpr std::uint16_t kReadOut = 0x10A0;

bool isCommandWrapper(const WireRecord& record)
{
    return !(record.endpoint & 0x80) && record.data.size() == kWrapperSize
           && std::memcmp(record.data.data(), "USBC", 4) == 0;
}

}  // namespace

void TemplateRedaction::beginPacket(const WireRecord& record)
{
    redacting_ = false;
    const std::vector<std::uint8_t>& bytes = record.data;
    if (bytes.size() < 14)
        return;
    const std::uint16_t head = readLe16(&bytes[0]);
    const std::uint16_t command = readLe16(&bytes[4]);
    const std::size_t total = kPacketOverhead + readLe16(&bytes[6]);
    // Where the template lies in each of the three packet kinds: a match request's templates start
    // at byte 10, with a count of 1024-byte templates at byte 8. A download's template starts at
    // 12 and a read-out's at 14, each with its length in the two bytes just before.
    if (outbound_ && head == kRequestHead && command == kMatch) {
        templateBegin_ = 10;
        templateEnd_ = templateBegin_ + readLe16(&bytes[8]) * kTemplateSize;
    } else if (outbound_ && head == kRequestHead && command == kDownload) {
        templateBegin_ = 12;
        templateEnd_ = templateBegin_ + readLe16(&bytes[10]);
    } else if (!outbound_ && head == kResponseHead && command == kReadOut) {
        templateBegin_ = 14;
        templateEnd_ = templateBegin_ + readLe16(&bytes[12]);
    } else {
        return;
    }
    // The checksum is the packet's last two bytes. Clamping the template end there keeps an
    // overlong length from overwriting it, and an empty range leaves the packet untouched.
    checksumAt_ = total - 2;
    templateEnd_ = std::min(templateEnd_, checksumAt_);
    redacting_ = templateBegin_ < templateEnd_;
    sum_ = 0;
}

void TemplateRedaction::apply(WireRecord& record)
{
    if (record.op != WireOp::Bulk) {
        inPhase_ = false;
        return;
    }
    if (isCommandWrapper(record)) {
        inPhase_ = true;
        // Only an 0x86 wrapper marks its data phase as outbound; any other opcode is followed as a
        // phase coming from the module.
        outbound_ = record.data[15] == kWriteOpcode;
        remaining_ = readLe32(&record.data[8]);
        offset_ = 0;
        redacting_ = false;
        return;
    }
    const bool outbound = !(record.endpoint & 0x80);
    if (!inPhase_ || outbound != outbound_ || remaining_ == 0) {
        inPhase_ = false;  // a status wrapper, or a request outside any transaction
        return;
    }
    if (offset_ == 0)
        beginPacket(record);
    std::vector<std::uint8_t>& bytes = record.data;
    // sum_ and offset_ carry over between calls, so a template or checksum split across chunks is
    // handled. For a packet whose total is 100 bytes, checksumAt_ is 98, and bytes 98 and 99 get
    // the low and high byte of the sum of the redacted bytes 0 to 97.
    for (std::size_t i = 0; redacting_ && i < bytes.size(); ++i) {
        const std::size_t at = offset_ + i;
        if (at >= templateBegin_ && at < templateEnd_)
            bytes[i] = static_cast<std::uint8_t>(kTemplateMarker[(at - templateBegin_) % (sizeof kTemplateMarker - 1)]);
        if (at < checksumAt_)
            sum_ = static_cast<std::uint16_t>(sum_ + bytes[i]);
        else if (at == checksumAt_)
            bytes[i] = static_cast<std::uint8_t>(sum_ & 0xFF);
        else if (at == checksumAt_ + 1)
            bytes[i] = static_cast<std::uint8_t>(sum_ >> 8);
    }
    // A request the host made carries no inbound bytes yet: it moves what it asked for.
    const std::size_t moved = bytes.empty() ? record.length : bytes.size();
    offset_ += moved;
    // Clamped so that a chunk longer than the announced length ends the phase at zero instead of
    // wrapping.
    remaining_ -= std::min(remaining_, moved);
}

}  // namespace qfm::emu
