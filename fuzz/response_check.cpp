// Response validation on a response of exactly the size that arrived: framing, status word
// and results, then the inner length of a long response, whose bytes are read as its
// callers copy them.
//
// Input: the command code (16 bits), how far its results reach past the status word (one
// byte), the capacity the inner length is held to (16 bits), whether a name follows the
// inner block (one byte, odd: yes), ModuleFlags, then the response.
#include "fuzz_input.h"
#include "module_stub.h"

#include "PCommand.h"
#include "QFM_Interface.h"

using namespace qfm;
using namespace qfm::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInput input(data, size);
    const std::uint16_t code = input.le16();
    const Command command{"fuzz", code, kStatusEnd + input.byte(), Reply::Regular};
    const std::size_t capacity = input.le16();
    const std::size_t trailing = (input.byte() & 1) ? QFM_NAME_SIZE : 0;
    const std::uint8_t flags = input.byte();

    const std::size_t received = input.restSize();
    auto packet = exactCopy(input.rest(), received);
    if (flags & kRepairFraming)
        repairFraming(packet.get(), received, 0, code);
    const Outcome outcome = judgeResponse(command, 0, packet.get(), received);
    if (!outcome.carriesResults || command.resultEnd < 14)
        return 0;
    if (checkInnerLength(command.name, packet.get(), "block", capacity, trailing) != 1)
        return 0;
    const std::size_t end = 14 + readLe16(packet.get() + 12) + trailing;
    volatile unsigned sum = 0;
    for (std::size_t i = 14; i < end; ++i)
        sum = sum + packet[i];
    return 0;
}
