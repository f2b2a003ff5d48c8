// Text codecs: bytes to upper-case hexadecimal text and back (Base64: codec/base64_codec.h).
#ifndef QFM_BASEAPI64_H
#define QFM_BASEAPI64_H

void FByteToHexStr(const unsigned char *data, char *text, int len);
void FHexStrToByte(const char *text, unsigned char *data, int len);

#endif
