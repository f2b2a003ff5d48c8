#include "Apibase64.h"

#include <array>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const unsigned char kOutside = 255;

// Each character's place in the alphabet, kOutside for the rest: every listed finger
// decodes about 1400 characters, and a search of the alphabet per character was most
// of the cost of opening a template.
constexpr std::array<unsigned char, 256> kIndex = [] {
    std::array<unsigned char, 256> index{};
    for (auto &entry : index)
        entry = kOutside;
    for (unsigned char i = 0; i < 64; ++i)
        index[static_cast<unsigned char>(kAlphabet[i])] = i;
    return index;
}();

unsigned char indexOf(char c)
{
    return kIndex[static_cast<unsigned char>(c)];
}

} // namespace

int base64_encode(const unsigned char *bindata, int binlength, char *base64)
{
    int out = 0;
    for (int i = 0; i < binlength; i += 3) {
        const int left = binlength - i;
        const unsigned b0 = bindata[i];
        const unsigned b1 = left > 1 ? bindata[i + 1] : 0;
        const unsigned b2 = left > 2 ? bindata[i + 2] : 0;
        base64[out++] = kAlphabet[b0 >> 2];
        base64[out++] = kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
        base64[out++] = left > 1 ? kAlphabet[((b1 & 0x0f) << 2) | (b2 >> 6)] : '=';
        base64[out++] = left > 2 ? kAlphabet[b2 & 0x3f] : '=';
    }
    base64[out] = '\0';
    return out;
}

int base64_decode(const char *base64, unsigned char *bindata)
{
    int out = 0;
    for (const char *p = base64; *p != '\0';) {
        // Characters past the terminating NUL are never read: the rest of a short
        // group counts as "=".
        char c[4] = {'=', '=', '=', '='};
        for (int i = 0; i < 4 && *p != '\0'; ++i)
            c[i] = *p++;
        const unsigned s1 = indexOf(c[0]), s2 = indexOf(c[1]);
        const unsigned s3 = indexOf(c[2]), s4 = indexOf(c[3]);
        bindata[out++] = static_cast<unsigned char>(s1 * 4 + (s2 / 16) % 4);
        if (c[2] == '=')
            break;
        bindata[out++] = static_cast<unsigned char>(s2 * 16 + (s3 / 4) % 16);
        if (c[3] == '=')
            break;
        bindata[out++] = static_cast<unsigned char>(s3 * 64 + s4 % 64);
    }
    return out;
}
