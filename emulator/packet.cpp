/*
 * Reads and writes the little-endian fields of the module's command packets, and frames or parses
 * whole packets. parsePacket and framePacket use the same layout: head, address, command and
 * payload length at two bytes each, then the payload, then a 16-bit additive checksum over every
 * byte before it. Both build on the Le16 helpers, and framePacket computes the checksum over the
 * bytes it has already appended.
 */
#include "packet.h"

namespace qfm::emu {

std::uint16_t readLe16(const std::uint8_t* bytes)
{
    // After promotion the OR and shift are done in int, so no bits are lost before the cast; for
    // example, {0xA5, 0xEE} gives 0xEEA5.
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

std::uint32_t readLe32(const std::uint8_t* bytes)
{
    // Each byte is widened to 32 bits before it is shifted, so shifting the top byte by 24 cannot
    // overflow a signed int.
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8
        | static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void putLe16(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void putLe32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    putLe16(out, static_cast<std::uint16_t>(value));
    putLe16(out, static_cast<std::uint16_t>(value >> 16));
}

void writeLe16(std::uint8_t* bytes, std::uint16_t value)
{
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
}

std::uint16_t checksum(const std::uint8_t* bytes, std::size_t count)
{
    std::uint16_t sum = 0;
    // The cast after each addition wraps the sum modulo 65536 as it goes.
    for (std::size_t i = 0; i < count; ++i)
        sum = static_cast<std::uint16_t>(sum + bytes[i]);
    return sum;
}

std::optional<Packet> parsePacket(const std::vector<std::uint8_t>& bytes)
{
    if (bytes.size() < kPacketOverhead)
        return std::nullopt;
    // Bytes 6 and 7 hold the payload length, and the size check above keeps this read in range. A
    // length of 3 gives a total of 13, with the checksum at bytes 11 and 12 covering bytes 0
    // through 10.
    const std::size_t payloadLength = readLe16(&bytes[6]);
    const std::size_t total = kPacketOverhead + payloadLength;
    // Bytes after the announced total are ignored, and only the announced packet is checksummed.
    if (bytes.size() < total || checksum(bytes.data(), total - 2) != readLe16(&bytes[total - 2]))
        return std::nullopt;
    Packet packet;
    packet.head = readLe16(&bytes[0]);
    packet.address = readLe16(&bytes[2]);
    packet.command = readLe16(&bytes[4]);
    packet.payload.assign(bytes.begin() + 8, bytes.begin() + 8 + payloadLength);
    return packet;
}

std::vector<std::uint8_t> framePacket(const Packet& packet)
{
    std::vector<std::uint8_t> out;
    out.reserve(kPacketOverhead + packet.payload.size());
    putLe16(out, packet.head);
    putLe16(out, packet.address);
    putLe16(out, packet.command);
    putLe16(out, static_cast<std::uint16_t>(packet.payload.size()));
    out.insert(out.end(), packet.payload.begin(), packet.payload.end());
    // The checksum covers everything appended so far, header and payload, which is the same span
    // parsePacket checks.
    putLe16(out, checksum(out.data(), out.size()));
    return out;
}

}  // namespace qfm::emu
