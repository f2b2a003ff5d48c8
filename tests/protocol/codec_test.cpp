// Hexadecimal and Base64 text codecs, including the lenient decoding of malformed text.
// Inputs sit in heap buffers of exactly their length, so a read past them is caught.
#include "QFM_Interface.h"
#include "base64_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

std::vector<char> exactText(const std::string &text, bool terminated)
{
    std::vector<char> chars(text.begin(), text.end());
    if (terminated)
        chars.push_back('\0');
    return chars;
}

TEST(HexCodec, EncodesUpperCaseHighNibbleFirstWithoutTerminator)
{
    Bytes data = {0x00, 0x0A, 0xFF, 0x5C};
    std::string text(10, '#');
    ByteToHexStr(data.data(), text.data(), 4);
    EXPECT_EQ(text, "000AFF5C##");
}

struct HexCase {
    std::string text;
    int len;
    Bytes expected;  // the output buffer afterwards; it starts as 0xEE bytes
};

TEST(HexCodec, DecodesPairsOfAnyCaseAndNeverReadsPastTheText)
{
    const HexCase cases[] = {
        {"0aFf", 4, {0x0A, 0xFF, 0xEE}},
        {"7Bc3", 4, {0x7B, 0xC3, 0xEE}},
        {"ABC", 3, {0xAB, 0xEE, 0xEE}},   // odd length: the unpaired last character is left out
        {"A", 1, {0xEE, 0xEE, 0xEE}},
        {"", 0, {0xEE, 0xEE, 0xEE}},
        {"G0", 2, {0x00, 0xEE, 0xEE}},    // no character is rejected: 'G' counts as 16
    };
    for (const HexCase &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<char> text = exactText(c.text, false);
        Bytes out(3, 0xEE);
        HexStrToByte(text.data(), out.data(), c.len);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(HexCodec, StopsAtATerminatorShortOfTheLengthGiven)
{
    std::vector<char> text = exactText("ABCD", true);
    Bytes out(4, 0xEE);
    HexStrToByte(text.data(), out.data(), 8);
    EXPECT_EQ(out, (Bytes{0xAB, 0xCD, 0xEE, 0xEE}));
}

// The codec has two entry points, one source: the library's exports, and the functions
// the finger store compiles in and seals with. Every case runs through both.
struct Base64EntryPoints {
    const char *name;
    int (*encode)(const unsigned char *data, int len, char *text);
    int (*decode)(const char *text, unsigned char *data);
};

const Base64EntryPoints kEntryPoints[] = {
    {"exports", [](const unsigned char *data, int len, char *text) {
         return ByteToBase64(const_cast<unsigned char *>(data), text, len);
     },
     Base64ToByte},
    {"store", base64_encode, base64_decode},
};

class Base64Codec : public ::testing::TestWithParam<Base64EntryPoints> {};

TEST_P(Base64Codec, EncodesRfc4648Vectors)
{
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
    };
    for (const auto &[plain, encoded] : vectors) {
        SCOPED_TRACE(plain);
        Bytes data(plain.begin(), plain.end());
        std::string text(encoded.size() + 2, '#');
        EXPECT_EQ(GetParam().encode(data.data(), static_cast<int>(data.size()), text.data()),
                  static_cast<int>(encoded.size()));
        EXPECT_EQ(text, encoded + std::string("\0#", 2));
    }
}

TEST_P(Base64Codec, DecodesWhatItEncodedForEveryRemainder)
{
    Bytes data;
    for (int len = 0; len <= 12; ++len) {
        SCOPED_TRACE(len);
        std::string text(4 * ((len + 2) / 3) + 1, '\0');
        GetParam().encode(data.data(), len, text.data());
        std::vector<char> exact = exactText(text.c_str(), true);
        Bytes out(len + 3, 0xEE);
        EXPECT_EQ(GetParam().decode(exact.data(), out.data()), len);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + len), data);
        EXPECT_EQ(out[len], 0xEE);
        data.push_back(static_cast<unsigned char>(0xF7 * len + 3));
    }
}

struct LenientCase {
    const char *what;
    std::string text;
    Bytes expected;
};

TEST_P(Base64Codec, DecodesMalformedTextLenientlyWithinItsBounds)
{
    const LenientCase cases[] = {
        // The line break is taken as a character: the next group shifts by one, and the
        // lone "y" left at the end carries too few bits for a byte.
        {"line break after a group", "Zm9v\nYmFy", {'f', 'o', 'o', 0xFD, 0x89, 0x85}},
        {"outside the alphabet is '/'", "*A*A", {0xFC, 0x0F, 0xC0}},
        {"'*' like '/' at the end", "Zm9*", {'f', 'o', 0x7F}},
        {"'=' early is '/'", "=A==", {0xFC}},
        {"missing padding, two left", "Zm8", {'f', 'o'}},
        {"missing padding, one left", "Zg", {'f'}},
        {"a lone last character", "Zm9vZ", {'f', 'o', 'o'}},
        {"a lone last character after a full group", "QUJDQ", {'A', 'B', 'C'}},
        {"empty", "", {}},
    };
    for (const LenientCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> text = exactText(c.text, true);
        Bytes out(8, 0xEE);
        const int written = GetParam().decode(text.data(), out.data());
        ASSERT_EQ(written, static_cast<int>(c.expected.size()));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + written), c.expected);
        EXPECT_EQ(out[written], 0xEE);
    }
}

INSTANTIATE_TEST_SUITE_P(Through, Base64Codec, ::testing::ValuesIn(kEntryPoints),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
