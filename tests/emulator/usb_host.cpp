/*
 * Drives the module through Linux usbfs ioctls on its device node. bulk issues a single bulk
 * request. sendBlock and fetchBlock build full bulk-only transactions from it: a 31-byte wrapper
 * from wrapper(), data in chunks of at most 4096 bytes, and a 13-byte status. exchange pairs them,
 * sending a request packet and reading back the answer packet. Only the file descriptor links the
 * calls, and the phases of one transaction must arrive in order, so transactions on one descriptor
 * must not interleave.
 */
#include "usb_host.h"

#include "packet_builder.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qfm::emu::test {

namespace {

// Writes the lowest byte first: 0x01020304 with 4 bytes gives 04 03 02 01.
void putLe(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

BulkReply bulk(int fd, unsigned endpoint, std::vector<std::uint8_t> data, unsigned length, unsigned timeoutMs)
{
    // Resizing to length gives an inbound request a buffer of the asked size. An outbound request
    // sends exactly length bytes, cutting the data or padding it with zeros.
    data.resize(length);
    usbdevfs_bulktransfer transfer{};
    transfer.ep = endpoint;
    transfer.len = length;
    transfer.timeout = timeoutMs;
    transfer.data = data.data();
    BulkReply reply;
    reply.result = ioctl(fd, USBDEVFS_BULK, &transfer);
    // errno is read straight after the ioctl, before anything else can change it.
    reply.error = reply.result < 0 ? errno : 0;
    // Only inbound endpoints (bit 0x80) with a positive result copy bytes back, trimmed to the
    // count actually read.
    if (endpoint & 0x80 && reply.result > 0)
        reply.data.assign(data.begin(), data.begin() + reply.result);
    return reply;
}

BulkReply bulkOut(int fd, const std::vector<std::uint8_t>& data)
{
    return bulk(fd, 0x01, data, static_cast<unsigned>(data.size()));
}

BulkReply bulkIn(int fd, unsigned length)
{
    return bulk(fd, 0x81, {}, length);
}

int clearHalt(int fd, unsigned endpoint)
{
    // The ioctl takes a pointer to an unsigned int that holds the endpoint address.
    unsigned int address = endpoint;
    return ioctl(fd, USBDEVFS_CLEAR_HALT, &address) == 0 ? 0 : errno;
}

std::vector<std::uint8_t> wrapper(std::uint8_t opcode, std::uint32_t length, std::uint32_t tag)
{
    // Layout: 'USBC', tag, data length, flags byte 0x80, LUN 0, command block length 10, then the
    // opcode as the first command byte, zero-filled up to 31 bytes.
    std::vector<std::uint8_t> cbw = {'U', 'S', 'B', 'C'};
    putLe(cbw, tag, 4);
    putLe(cbw, length, 4);
    cbw.push_back(0x80);
    cbw.push_back(0);
    cbw.push_back(10);
    cbw.push_back(opcode);
    cbw.resize(31);
    return cbw;
}

Transaction sendBlock(int fd, const std::vector<std::uint8_t>& block)
{
    Transaction t;
    const auto size = static_cast<std::uint32_t>(block.size());
    if (bulkOut(fd, wrapper(0x86, size)).result != 31)
        return t;
    // Chunks of at most 4096 bytes: 10000 bytes go out as 4096, 4096 and 1808. The first failed or
    // short chunk returns with ok false and no status read.
    for (std::size_t at = 0; at < block.size(); at += 4096) {
        const std::vector<std::uint8_t> chunk(block.begin() + at, block.begin() + std::min(block.size(), at + 4096));
        if (bulkOut(fd, chunk).result != static_cast<int>(chunk.size()))
            return t;
    }
    BulkReply csw = bulkIn(fd, 13);
    t.csw = csw.data;
    // ok means only that 13 status bytes arrived. The caller must check their contents.
    t.ok = csw.result == 13;
    return t;
}

Transaction fetchBlock(int fd, std::uint32_t length)
{
    Transaction t;
    if (bulkOut(fd, wrapper(0x85, length)).result != 31)
        return t;
    // A length of 0 skips the loop and reads the status directly.
    while (t.data.size() < length) {
        const unsigned chunk = std::min<std::size_t>(4096, length - t.data.size());
        BulkReply part = bulkIn(fd, chunk);
        if (part.result != static_cast<int>(chunk))
            return t;
        t.data.insert(t.data.end(), part.data.begin(), part.data.end());
    }
    BulkReply csw = bulkIn(fd, 13);
    t.csw = csw.data;
    t.ok = csw.result == 13;
    return t;
}

std::vector<std::uint8_t> request(std::uint16_t code, const std::vector<std::uint8_t>& payload, std::uint16_t address)
{
    return requestPacket(address, code, payload);
}

Exchange exchange(int fd, std::uint16_t code, const std::vector<std::uint8_t>& payload, std::uint32_t responseLength)
{
    Exchange e;
    if (!sendBlock(fd, request(code, payload)).ok)
        return e;
    Transaction answer = fetchBlock(fd, responseLength);
    if (!answer.ok)
        return e;
    e.ok = true;
    e.response = answer.data;
    // The status is bytes 8 and 9 of the answer, little-endian. They exist only when
    // responseLength is at least 10, since ok means every requested byte arrived.
    e.status = static_cast<std::uint16_t>(answer.data[8] | answer.data[9] << 8);
    return e;
}

int openModule()
{
    // Opens a fixed usbfs node path. open returns -1 and sets errno on failure.
    return open("/dev/bus/usb/001/002", O_RDWR | O_CLOEXEC);
}

}  // namespace qfm::emu::test
