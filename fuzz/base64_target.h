// Both Base64 codecs are fuzzed alike: any text decoded into a buffer of exactly the most
// that text can decode to, and any bytes encoded and decoded again, which must give them
// back.
//
// Input: a mode byte (odd: round trip), then the text or the bytes.
#pragma once

#include "fuzz_input.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace qfm::fuzz {

struct Base64Codec {
    int (*encode)(const unsigned char *data, int len, char *text);
    int (*decode)(const char *text, unsigned char *data);
    // The most bytes a text of that many characters decodes to.
    std::size_t (*decodedBound)(std::size_t textLength);
};

inline int fuzzBase64(const Base64Codec &codec, const std::uint8_t *data, std::size_t size)
{
    FuzzInput input(data, size);
    const bool roundTrip = input.byte() & 1;
    const std::size_t n = input.restSize();
    if (!roundTrip) {
        auto text = exactText(input.rest(), n);
        std::unique_ptr<unsigned char[]> decoded(new unsigned char[codec.decodedBound(std::strlen(text.get()))]);
        codec.decode(text.get(), decoded.get());
        return 0;
    }
    auto bytes = exactCopy(input.rest(), n);
    std::unique_ptr<char[]> text(new char[4 * ((n + 2) / 3) + 1]);
    codec.encode(bytes.get(), static_cast<int>(n), text.get());
    std::unique_ptr<unsigned char[]> decoded(new unsigned char[n]);
    if (codec.decode(text.get(), decoded.get()) != static_cast<int>(n) || std::memcmp(decoded.get(), bytes.get(), n) != 0)
        std::abort();
    return 0;
}

}  // namespace qfm::fuzz
