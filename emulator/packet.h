// The module's command packets: head, address, command, length, payload, additive checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qfm::emu {

constexpr std::uint16_t kRequestHead = 0xEEA5;
constexpr std::uint16_t kResponseHead = 0xFFA5;
constexpr std::size_t kPacketOverhead = 10;  // head, address, command, length, checksum

std::uint16_t readLe16(const std::uint8_t* bytes);
std::uint32_t readLe32(const std::uint8_t* bytes);
void putLe16(std::vector<std::uint8_t>& out, std::uint16_t value);
void putLe32(std::vector<std::uint8_t>& out, std::uint32_t value);
void writeLe16(std::uint8_t* bytes, std::uint16_t value);

// Sum of the bytes as unsigned values, modulo 65536.
std::uint16_t checksum(const std::uint8_t* bytes, std::size_t count);

struct Packet {
    std::uint16_t head = 0;
    std::uint16_t address = 0;
    std::uint16_t command = 0;
    std::vector<std::uint8_t> payload;
};

// A packet from the start of `bytes`, or nothing when the bytes cannot hold the
// packet their length field announces or its checksum is wrong.
std::optional<Packet> parsePacket(const std::vector<std::uint8_t>& bytes);

// The framed bytes of a packet (10 + payload bytes).
std::vector<std::uint8_t> framePacket(const Packet& packet);

}  // namespace qfm::emu
