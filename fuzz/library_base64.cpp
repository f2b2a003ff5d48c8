// The device library's Base64 codec, through its exports (see base64_target.h).
#include "base64_target.h"

#include "QFM_Interface.h"

using namespace qfm::fuzz;

namespace {

// Groups of four characters give three bytes; a last group of two or three gives one or
// two, a lone character none.
std::size_t decodedBound(std::size_t textLength)
{
    const std::size_t last = textLength % 4;
    return 3 * (textLength / 4) + (last > 1 ? last - 1 : 0);
}

const Base64Codec kLibraryCodec{
    [](const unsigned char *data, int len, char *text) {
        return ByteToBase64(const_cast<unsigned char *>(data), text, len);
    },
    Base64ToByte, decodedBound};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    return fuzzBase64(kLibraryCodec, data, size);
}
