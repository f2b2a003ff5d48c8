#include "BASEAPI64.h"

#include "QFM_Interface.h"

#include <cctype>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kOutsideAlphabet = 255;

char hexDigit(unsigned nibble)
{
    return static_cast<char>(nibble < 10 ? '0' + nibble : 'A' + (nibble - 10));
}

// No character is rejected: anything above '9' counts from 'A', so 'a' and 'A' both give 10.
unsigned char hexValue(char ch)
{
    auto upper = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(ch)));
    return static_cast<unsigned char>(upper <= '9' ? upper - 48 : upper - 55);
}

// Every character outside the alphabet ("=", blanks, line breaks) decodes like '/' in the bits used.
unsigned char base64Index(char ch)
{
    for (unsigned char i = 0; i < 64; ++i)
        if (kAlphabet[i] == ch)
            return i;
    return kOutsideAlphabet;
}

}  // namespace

void FByteToHexStr(const unsigned char *data, char *text, int len)
{
    for (int i = 0; i < len; ++i) {
        text[2 * i] = hexDigit(data[i] >> 4);
        text[2 * i + 1] = hexDigit(data[i] & 0x0F);
    }
}

// Reads whole pairs only: an odd trailing character, or anything from a terminating zero on,
// is left out rather than read past the text.
void FHexStrToByte(const char *text, unsigned char *data, int len)
{
    for (int i = 0; i + 1 < len && text[i] != '\0' && text[i + 1] != '\0'; i += 2)
        data[i / 2] = static_cast<unsigned char>(hexValue(text[i]) * 16 + hexValue(text[i + 1]));
}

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

// Lenient: whitespace is not skipped and nothing is reported. A last group cut short by the
// terminating zero decodes as if the missing characters were "=" padding.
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

extern "C" void ByteToHexStr(unsigned char *data, char *text, int len)
{
    if (data != nullptr && text != nullptr)
        FByteToHexStr(data, text, len);
}

extern "C" void HexStrToByte(const char *text, unsigned char *data, int len)
{
    if (text != nullptr && data != nullptr)
        FHexStrToByte(text, data, len);
}

extern "C" int ByteToBase64(unsigned char *data, char *text, int len)
{
    if (text == nullptr)
        return 0;
    if (data == nullptr)
        len = 0;
    return base64_encode(data, len, text);
}

extern "C" int Base64ToByte(const char *text, unsigned char *data)
{
    if (text == nullptr || data == nullptr)
        return 0;
    return base64_decode(text, data);
}
