// A minimal host for the tests: raw usbfs requests and bulk-only transactions on the
// module's node, written from the wire format, without the device library.
#pragma once

#include <cstdint>
#include <vector>

namespace qfm::emu::test {

constexpr std::uint32_t kTag = 0x8669FAB0;

struct BulkReply {
    int result = 0;  // ioctl result
    int error = 0;   // errno when result < 0
    std::vector<std::uint8_t> data;  // bytes read (inbound)
};

// One USBDEVFS_BULK request.
BulkReply bulk(int fd, unsigned endpoint, std::vector<std::uint8_t> data, unsigned length, unsigned timeoutMs = 1000);
BulkReply bulkOut(int fd, const std::vector<std::uint8_t>& data);
BulkReply bulkIn(int fd, unsigned length);

// USBDEVFS_CLEAR_HALT: 0, or the errno of its failure.
int clearHalt(int fd, unsigned endpoint);

std::vector<std::uint8_t> wrapper(std::uint8_t opcode, std::uint32_t length, std::uint32_t tag = kTag);

struct Transaction {
    bool ok = false;                 // every request moved what it should
    std::vector<std::uint8_t> data;  // inbound data
    std::vector<std::uint8_t> csw;   // 13 bytes when read
};

// Opcode 0x86 with `block`, or opcode 0x85 reading `length` bytes.
Transaction sendBlock(int fd, const std::vector<std::uint8_t>& block);
Transaction fetchBlock(int fd, std::uint32_t length);

// A request packet with that code and payload, and the 64-byte answer's packet.
std::vector<std::uint8_t> request(std::uint16_t code, const std::vector<std::uint8_t>& payload, std::uint16_t address = 0);
struct Exchange {
    bool ok = false;
    std::uint16_t status = 0;
    std::vector<std::uint8_t> response;  // the whole carrier
};
Exchange exchange(int fd, std::uint16_t code, const std::vector<std::uint8_t>& payload = {},
                  std::uint32_t responseLength = 64);

int openModule();  // the node, read-write; -1 on failure

}  // namespace qfm::emu::test
