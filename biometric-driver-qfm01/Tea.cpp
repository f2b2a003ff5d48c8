/*
 * Runs TEA on two-word blocks and applies it to the first 16 bytes of a buffer as two independent
 * 8-byte blocks. myencrypt and mydecrypt make one pass over that head; FileEncrpt and FileDecrpt
 * repeat the pass once per started 16 bytes of len, so the same len must be given to undo them.
 */
#include "Tea.h"

namespace {

const uint32_t kDelta = 0x9e3779b9;
const uint32_t kDecipherSum = 0xc6ef3720;   // kDelta * 32

uint32_t loadWord(const uint8_t *p)
{
    // Least-significant byte first, so the bytes stored do not depend on the host's byte order.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void storeWord(uint8_t *p, uint32_t w)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(w >> (8 * i));
}

typedef void (*BlockCipher)(uint32_t *, uint32_t *);

void applyToHead(BlockCipher cipher, uint8_t *src, const uint8_t *key)
{
    uint32_t k[4];
    for (int i = 0; i < 4; ++i)
        k[i] = loadWord(key + 4 * i);
    for (int half = 0; half < 16; half += 8) {
        uint32_t v[2] = {loadWord(src + half), loadWord(src + half + 4)};
        cipher(v, k);
        storeWord(src + half, v[0]);
        storeWord(src + half + 4, v[1]);
    }
}

void applyRepeatedly(BlockCipher cipher, uint8_t *key, uint8_t *bindata, int len)
{
    // len 20 gives i = 0 and 16, so two passes over the same 16 bytes; len 0 or less gives none.
    for (int i = 0; i < len; i += 16)
        applyToHead(cipher, bindata, key);
}

} // namespace

void encrypt(uint32_t *v, uint32_t *k)
{
    uint32_t y = v[0], z = v[1], sum = 0;
    for (int i = 0; i < 32; ++i) {
        sum += kDelta;
        y += ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
        z += ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
    }
    v[0] = y;
    v[1] = z;
}

void decrypt(uint32_t *v, uint32_t *k)
{
    // Rounds are undone in reverse order: z before y, with sum starting at its value after the 32
    // encipher rounds.
    uint32_t y = v[0], z = v[1], sum = kDecipherSum;
    for (int i = 0; i < 32; ++i) {
        z -= ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
        y -= ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
        sum -= kDelta;
    }
    v[0] = y;
    v[1] = z;
}

void myencrypt(uint8_t *src, uint8_t *key)
{
    applyToHead(encrypt, src, key);
}

void mydecrypt(uint8_t *src, uint8_t *key)
{
    applyToHead(decrypt, src, key);
}

void FileEncrpt(uint8_t *key, uint8_t *bindata, int len)
{
    applyRepeatedly(encrypt, key, bindata, len);
}

void FileDecrpt(uint8_t *key, uint8_t *bindata, int len)
{
    applyRepeatedly(decrypt, key, bindata, len);
}
