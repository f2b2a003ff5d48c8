#include "base64_codec.h"

#include <array>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kOutsideAlphabet = 255;

// Each character's place in the alphabet: a sealed template is some 1400 characters, and
// searching the alphabet for each was most of the cost of opening one.
constexpr std::array<unsigned char, 256> kIndex = [] {
    std::array<unsigned char, 256> index{};
    for (auto &entry : index)
        entry = kOutsideAlphabet;
    for (unsigned char i = 0; i < 64; ++i)
        index[static_cast<unsigned char>(kAlphabet[i])] = i;
    return index;
}();

// Every character outside the alphabet ("=", blanks, line breaks) decodes like '/' in the bits used.
unsigned char base64Index(char ch)
{
    return kIndex[static_cast<unsigned char>(ch)];
}

}  // namespace

int base64_encode(const unsigned char *data, int len, char *text)
{
    int out = 0;
    for (int i = 0; i < len; i += 3) {
        const int left = len - i;
        const unsigned group = (data[i] << 16) | (left > 1 ? data[i + 1] << 8 : 0) | (left > 2 ? data[i + 2] : 0);
        text[out++] = kAlphabet[(group >> 18) & 63];
        text[out++] = kAlphabet[(group >> 12) & 63];
        text[out++] = left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
        text[out++] = left > 2 ? kAlphabet[group & 63] : '=';
    }
    text[out] = '\0';
    return out;
}

int base64_decode(const char *text, unsigned char *data)
{
    int out = 0;
    for (const char *group = text; group[0] != '\0'; group += 4) {
        if (group[1] == '\0')
            break;
        const unsigned s1 = base64Index(group[0]);
        const unsigned s2 = base64Index(group[1]);
        data[out++] = static_cast<unsigned char>(s1 * 4 + (s2 / 16) % 4);
        if (group[2] == '\0' || group[2] == '=')
            break;
        const unsigned s3 = base64Index(group[2]);
        data[out++] = static_cast<unsigned char>(s2 * 16 + (s3 / 4) % 16);
        if (group[3] == '\0' || group[3] == '=')
            break;
        const unsigned s4 = base64Index(group[3]);
        data[out++] = static_cast<unsigned char>(s3 * 64 + s4 % 64);
    }
    return out;
}
