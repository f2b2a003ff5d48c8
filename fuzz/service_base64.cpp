// The service's own Base64 codec (see base64_target.h).
#include "base64_target.h"

#include "Apibase64.h"

using namespace qfm::fuzz;

namespace {

// Groups of four characters give three bytes; a last group of two or three gives one or
// two, and a lone character one, as if followed by "===".
std::size_t decodedBound(std::size_t textLength)
{
    const std::size_t last = textLength % 4;
    return 3 * (textLength / 4) + (last == 1 ? 1 : last > 1 ? last - 1 : 0);
}

const Base64Codec kServiceCodec{base64_encode, base64_decode, decodedBound};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    return fuzzBase64(kServiceCodec, data, size);
}
