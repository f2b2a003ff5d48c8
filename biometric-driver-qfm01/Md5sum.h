#ifndef MD5SUM_H
#define MD5SUM_H

#include <cstddef>
#include <cstdint>

// The store digest: MD5 computed on 64-bit words. Every seal key and check digest
// in the users' finger files depends on this exact width, so it must never become
// the standard 32-bit MD5.
typedef uint64_t UINT4;

typedef struct {
    UINT4 state[4];
    UINT4 count[2];   // message length in bits, low word first
    unsigned char buffer[64];
} MD5_CTX;

void MD5Init(MD5_CTX *context);
void MD5Update(MD5_CTX *context, const unsigned char *input, unsigned int inputLen);
// Writes the digest and clears the context.
void MD5Final(unsigned char digest[16], MD5_CTX *context);

// Digest of the bytes of string up to its terminating NUL.
void MDString(const char *string, unsigned char *digest);
// Digest of the bytes of data before its first zero byte (all len bytes when none is zero).
void MDPrefix(const unsigned char *data, size_t len, unsigned char *digest);

#endif
