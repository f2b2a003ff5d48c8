// Base64 (standard alphabet, "=" filling the last group, one line) with a lenient decoder.
// One source for the device library, which exports it as ByteToBase64 and Base64ToByte,
// and for the finger store, which seals templates with it and calls no library for it.
#ifndef QFM_BASE64_CODEC_H
#define QFM_BASE64_CODEC_H

// Writes 4 * ceil(len / 3) characters and a NUL; returns the characters written.
int base64_encode(const unsigned char *data, int len, char *text);

// Lenient: a character outside the alphabet decodes like "/" and whitespace is not
// skipped. Stops at a group that starts with the NUL or after a group whose third or
// fourth character is "="; a last group cut short by the NUL decodes as if filled with
// "=", so a lone last character gives no byte. Returns the bytes written.
int base64_decode(const char *text, unsigned char *data);

#endif
