/*
 * Computes the store's digest in the usual call order: MD5Init seeds four state words and a zero
 * bit count, MD5Update any number of times, then MD5Final once. MD5Update gathers input in the
 * 64-byte buffer and hands each full block to transform, which folds it into the state over 64
 * steps driven by kSteps and kRounds. MD5Final pads, appends the bit count, writes the low 32 bits
 * of each state word and zeroes the context, so reusing a context needs MD5Init again. MDPrefix
 * and MDString run the whole sequence over one buffer, stopping at its first zero byte.
 */
#include "Md5sum.h"

#include <cstring>

namespace {

// One 0x80 byte, then zeros: MD5Final feeds between 1 and 64 of these bytes.
const unsigned char kPadding[64] = {0x80};

inline UINT4 F(UINT4 x, UINT4 y, UINT4 z) { return (x & y) | (~x & z); }
inline UINT4 G(UINT4 x, UINT4 y, UINT4 z) { return (x & z) | (y & ~z); }
inline UINT4 H(UINT4 x, UINT4 y, UINT4 z) { return x ^ y ^ z; }
inline UINT4 I(UINT4 x, UINT4 y, UINT4 z) { return y ^ (x | ~z); }

// Rotation as a 32-bit one applied to a 64-bit word: the high bits are neither
// cleared before nor masked after, so they fold back into the low half.
inline UINT4 rotl(UINT4 x, unsigned s) { return (x << s) | (x >> (32 - s)); }

typedef UINT4 (*RoundFunction)(UINT4, UINT4, UINT4);

inline void step(RoundFunction f, UINT4 &a, UINT4 b, UINT4 c, UINT4 d, UINT4 x, unsigned s, UINT4 t)
{
    a += f(b, c, d) + x + t;
    a = rotl(a, s);
    a += b;
}

// k picks the message word, s the rotation and t the added constant for one step.
struct Step { unsigned char k, s; uint32_t t; };

const Step kSteps[64] = {
    {0, 7, 0xd76aa478}, {1, 12, 0xe8c7b756}, {2, 17, 0x242070db}, {3, 22, 0xc1bdceee},
    {4, 7, 0xf57c0faf}, {5, 12, 0x4787c62a}, {6, 17, 0xa8304613}, {7, 22, 0xfd469501},
    {8, 7, 0x698098d8}, {9, 12, 0x8b44f7af}, {10, 17, 0xffff5bb1}, {11, 22, 0x895cd7be},
    {12, 7, 0x6b901122}, {13, 12, 0xfd987193}, {14, 17, 0xa679438e}, {15, 22, 0x49b40821},
    {1, 5, 0xf61e2562}, {6, 9, 0xc040b340}, {11, 14, 0x265e5a51}, {0, 20, 0xe9b6c7aa},
    {5, 5, 0xd62f105d}, {10, 9, 0x02441453}, {15, 14, 0xd8a1e681}, {4, 20, 0xe7d3fbc8},
    {9, 5, 0x21e1cde6}, {14, 9, 0xc33707d6}, {3, 14, 0xf4d50d87}, {8, 20, 0x455a14ed},
    {13, 5, 0xa9e3e905}, {2, 9, 0xfcefa3f8}, {7, 14, 0x676f02d9}, {12, 20, 0x8d2a4c8a},
    {5, 4, 0xfffa3942}, {8, 11, 0x8771f681}, {11, 16, 0x6d9d6122}, {14, 23, 0xfde5380c},
    {1, 4, 0xa4beea44}, {4, 11, 0x4bdecfa9}, {7, 16, 0xf6bb4b60}, {10, 23, 0xbebfbc70},
    {13, 4, 0x289b7ec6}, {0, 11, 0xeaa127fa}, {3, 16, 0xd4ef3085}, {6, 23, 0x04881d05},
    {9, 4, 0xd9d4d039}, {12, 11, 0xe6db99e5}, {15, 16, 0x1fa27cf8}, {2, 23, 0xc4ac5665},
    {0, 6, 0xf4292244}, {7, 10, 0x432aff97}, {14, 15, 0xab9423a7}, {5, 21, 0xfc93a039},
    {12, 6, 0x655b59c3}, {3, 10, 0x8f0ccc92}, {10, 15, 0xffeff47d}, {1, 21, 0x85845dd1},
    {8, 6, 0x6fa87e4f}, {15, 10, 0xfe2ce6e0}, {6, 15, 0xa3014314}, {13, 21, 0x4e0811a1},
    {4, 6, 0xf7537e82}, {11, 10, 0xbd3af235}, {2, 15, 0x2ad7d2bb}, {9, 21, 0xeb86d391},
};

const RoundFunction kRounds[4] = {F, G, H, I};

void transform(UINT4 state[4], const unsigned char block[64])
{
    UINT4 x[16];
    for (int i = 0; i < 16; ++i) {
        x[i] = UINT4(block[4 * i]) | UINT4(block[4 * i + 1]) << 8
             | UINT4(block[4 * i + 2]) << 16 | UINT4(block[4 * i + 3]) << 24;
    }
    UINT4 a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        const Step &st = kSteps[i];
        // i / 16 picks the round function: steps 0–15 use F, 16–31 G, 32–47 H, 48–63 I; step 20,
        // for example, uses G with x[5] and a rotation of 5.
        step(kRounds[i / 16], a, b, c, d, x[st.k], st.s, st.t);
        // Rotate the roles: the word just updated becomes b of the next step.
        UINT4 updated = a;
        a = d;
        d = c;
        c = b;
        b = updated;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// Low 32 bits of each word, least-significant byte first.
void encodeLow32(unsigned char *out, const UINT4 *in, size_t words)
{
    for (size_t i = 0; i < words; ++i) {
        for (int byte = 0; byte < 4; ++byte)
            out[4 * i + byte] = static_cast<unsigned char>(in[i] >> (8 * byte));
    }
}

} // namespace

void MD5Init(MD5_CTX *context)
{
    context->count[0] = context->count[1] = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
}

void MD5Update(MD5_CTX *context, const unsigned char *input, unsigned int inputLen)
{
    // Bytes already waiting in the buffer: after 70 bytes count[0] is 560 bits, so index is 6.
    unsigned int index = static_cast<unsigned int>((context->count[0] >> 3) & 0x3f);
    const UINT4 bits = UINT4(inputLen) << 3;
    context->count[0] += bits;
    context->count[1] += context->count[0] < bits;   // carry; unreachable below 2^61 bytes

    unsigned int partLen = 64 - index;
    unsigned int i = 0;
    // With index 6 and inputLen 200, 58 bytes complete the buffer, the loop transforms input at 58
    // and 122, stops at 186, and the last 14 bytes wait in the buffer.
    if (inputLen >= partLen) {
        std::memcpy(&context->buffer[index], input, partLen);
        transform(context->state, context->buffer);
        for (i = partLen; i + 63 < inputLen; i += 64)
            transform(context->state, &input[i]);
        index = 0;
    }
    std::memcpy(&context->buffer[index], &input[i], inputLen - i);
}

void MD5Final(unsigned char digest[16], MD5_CTX *context)
{
    // The standard 64-bit little-endian bit count.
    unsigned char bits[8];
    for (int byte = 0; byte < 8; ++byte)
        bits[byte] = static_cast<unsigned char>(context->count[0] >> (8 * byte));

    unsigned int index = static_cast<unsigned int>((context->count[0] >> 3) & 0x3f);
    // Pads the length to 56 mod 64, leaving room for the 8 count bytes: index 10 gives 46 bytes,
    // index 56 gives 64 and so a whole extra block.
    unsigned int padLen = (index < 56) ? (56 - index) : (120 - index);
    MD5Update(context, kPadding, padLen);
    MD5Update(context, bits, 8);
    encodeLow32(digest, context->state, 4);
    std::memset(context, 0, sizeof(*context));
}

void MDPrefix(const unsigned char *data, size_t len, unsigned char *digest)
{
    MD5_CTX context;
    MD5Init(&context);
    // With len 0 no data is hashed, giving the digest of the empty message.
    if (len > 0) {
        const void *zero = std::memchr(data, 0, len);
        // Data {1, 2, 0, 3} with len 4 hashes only its first 2 bytes.
        if (zero)
            len = static_cast<size_t>(static_cast<const unsigned char *>(zero) - data);
        MD5Update(&context, data, static_cast<unsigned int>(len));
    }
    MD5Final(digest, &context);
}

void MDString(const char *string, unsigned char *digest)
{
    MDPrefix(reinterpret_cast<const unsigned char *>(string), std::strlen(string), digest);
}
