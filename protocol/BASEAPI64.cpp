#include "BASEAPI64.h"

#include "QFM_Interface.h"
#include "base64_codec.h"

#include <cctype>

namespace {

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
