// Fingerprint templates in usbfs traffic: the templates of a match request (0x10B0), of a
// template download (0x1090) and of a read-out (0x10A0, the end of an enrolment). A
// template of a real module is a person's fingerprint, so a recording must not carry
// one: each is replaced with a marker of the same length, and the packet's checksum is
// set to match the marker, so that a read-out stays a valid answer when replayed. The
// replay redacts the host's requests the same way before it compares them with the
// recording, which compares templates by length only. Redaction is idempotent.
#pragma once

#include "wire_log.h"

#include <cstddef>
#include <cstdint>

namespace qfm::emu {

// The marker's bytes repeat this text from the first template byte of a packet.
inline constexpr char kTemplateMarker[] = "template redacted ";

// Follows one descriptor's stream of requests (bulk-only transactions: command wrapper,
// data phase in chunks, status wrapper) and redacts the templates of its data phases.
class TemplateRedaction {
public:
    // `record` is the next request of the stream; its template bytes, if it carries any,
    // are replaced in place.
    void apply(WireRecord& record);

private:
    void beginPacket(const WireRecord& record);

    bool inPhase_ = false;
    bool outbound_ = false;
    std::size_t remaining_ = 0;  // data-phase bytes the command wrapper announced, not yet moved
    std::size_t offset_ = 0;     // data-phase bytes moved so far
    // Set at the data phase's first chunk: where the template lies and where the checksum.
    bool redacting_ = false;
    std::size_t templateBegin_ = 0;
    std::size_t templateEnd_ = 0;
    std::size_t checksumAt_ = 0;
    std::uint16_t sum_ = 0;
};

}  // namespace qfm::emu
