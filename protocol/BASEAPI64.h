// Text codecs: bytes to upper-case hexadecimal text and back, bytes to Base64 and back.
#ifndef QFM_BASEAPI64_H
#define QFM_BASEAPI64_H

void FByteToHexStr(const unsigned char *data, char *text, int len);
void FHexStrToByte(const char *text, unsigned char *data, int len);
int base64_encode(const unsigned char *data, int len, char *text);
int base64_decode(const char *text, unsigned char *data);

#endif
