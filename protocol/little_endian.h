// Multi-byte fields of the module's packets, USB descriptors and bulk-only wrappers:
// all little-endian.
#ifndef QFM_LITTLE_ENDIAN_H
#define QFM_LITTLE_ENDIAN_H

namespace qfm {

inline unsigned short readLe16(const unsigned char *at)
{
    return static_cast<unsigned short>(at[0] | (at[1] << 8));
}

inline unsigned int readLe32(const unsigned char *at)
{
    return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<unsigned int>(at[3]) << 24);
}

inline void writeLe16(unsigned char *at, unsigned int value)
{
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}

inline void writeLe32(unsigned char *at, unsigned int value)
{
    writeLe16(at, value);
    writeLe16(at + 2, value >> 16);
}

}  // namespace qfm

#endif
