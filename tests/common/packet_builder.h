#ifndef QFM_PACKET_BUILDER_H
#define QFM_PACKET_BUILDER_H

#include <algorithm>
#include <cstddef>
#include <vector>

// Module packets built by the tests themselves, from the wire layout rather than with
// the library under test: head, address, command and length (16 bits each, little-
// endian), the payload, then the 16-bit sum of every byte before it.
using Bytes = std::vector<unsigned char>;

// Writes the sum of the first total - 2 bytes into bytes total - 2 and total - 1.
inline void writeTrailingSum(Bytes &bytes, std::size_t total, int spoil = 0)
{
    unsigned sum = 0;
    for (std::size_t i = 0; i + 2 < total; ++i)
        sum += bytes[i];
    sum += static_cast<unsigned>(spoil);
    bytes[total - 2] = static_cast<unsigned char>(sum);
    bytes[total - 1] = static_cast<unsigned char>(sum >> 8);
}

// A packet with that head at the start of a carrier of `carrier` bytes (at least the packet).
inline Bytes framedPacket(unsigned short head, unsigned short addr, unsigned short cmd, const Bytes &payload,
                          std::size_t carrier = 0)
{
    const std::size_t total = payload.size() + 10;
    Bytes packet(std::max(carrier, total), 0);
    const unsigned fields[] = {head, addr, cmd, static_cast<unsigned>(payload.size())};
    for (int i = 0; i < 4; ++i) {
        packet[2 * i] = static_cast<unsigned char>(fields[i]);
        packet[2 * i + 1] = static_cast<unsigned char>(fields[i] >> 8);
    }
    std::copy(payload.begin(), payload.end(), packet.begin() + 8);
    writeTrailingSum(packet, total);
    return packet;
}

inline Bytes requestPacket(unsigned short addr, unsigned short cmd, const Bytes &payload)
{
    return framedPacket(0xEEA5, addr, cmd, payload);
}

inline Bytes responsePacket(unsigned short addr, unsigned short cmd, const Bytes &payload, std::size_t carrier = 0)
{
    return framedPacket(0xFFA5, addr, cmd, payload, carrier);
}

#endif
