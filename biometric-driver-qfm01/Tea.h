#ifndef TEA_H
#define TEA_H

#include <cstdint>

// TEA, 32 cycles, on one block of two words y, z with the key words a, b, c, d.
void encrypt(uint32_t *v, uint32_t *k);
void decrypt(uint32_t *v, uint32_t *k);

// Both 8-byte halves of src[0..15] enciphered (deciphered) independently with the
// 16-byte key; words are read and written least-significant byte first.
void myencrypt(uint8_t *src, uint8_t *key);
void mydecrypt(uint8_t *src, uint8_t *key);

// The sealing's head encipherment: bytes 0-15 of bindata, once per started 16 bytes
// of len. The position never advances, so no other byte changes.
void FileEncrpt(uint8_t *key, uint8_t *bindata, int len);
void FileDecrpt(uint8_t *key, uint8_t *bindata, int len);

#endif
