#include "UsbScsi.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace {

constexpr std::size_t kCbwSize = 31;
constexpr std::size_t kCswSize = 13;
constexpr unsigned char kTag[4] = {0xB0, 0xFA, 0x69, 0x86};
constexpr unsigned char kOpcodeWrite = 0x86;
constexpr unsigned char kOpcodeRead = 0x85;

struct Timeouts {
    int cbw;
    int data;
    int csw;
};
constexpr Timeouts kOutbound{1000, 1000, 1000};
constexpr Timeouts kInbound{8000, 10000, 10000};

// The module expects the same wrapper for both directions: flags 0x80 even when writing.
void buildCbw(unsigned char (&cbw)[kCbwSize], unsigned char opcode, unsigned int len)
{
    std::memset(cbw, 0, sizeof cbw);
    std::memcpy(cbw, "USBC", 4);
    std::memcpy(cbw + 4, kTag, sizeof kTag);
    for (int i = 0; i < 4; ++i)
        cbw[8 + i] = static_cast<unsigned char>(len >> (8 * i));
    cbw[12] = 0x80;
    cbw[13] = 0;
    cbw[14] = 10;
    cbw[15] = opcode;
}

// The status wrapper arrives in a zeroed 16-byte buffer, so a failed read leaves zeros.
void readCsw(int fd, unsigned char (&csw)[16], int timeoutMs)
{
    std::memset(csw, 0, sizeof csw);
    USBSCSI_RecvPackage(fd, csw, kCswSize, timeoutMs);
}

}  // namespace

std::unique_ptr<qfm::Endpoint> usb_ep_open(int fd, int endpoint)
{
    std::unique_ptr<qfm::Endpoint> record(new (std::nothrow) qfm::Endpoint);
    if (record) {
        record->fd = fd;
        record->number = endpoint & 0x0F;
    }
    return record;
}

int usb_ep_rw(int fd, int endpoint, unsigned char *data, int len, int timeoutMs)
{
    int total = 0;
    while (total < len) {
        const int chunk = std::min(len - total, qfm::kBulkChunk);
        usbdevfs_bulktransfer request{};
        request.ep = static_cast<unsigned int>(endpoint);
        request.len = static_cast<unsigned int>(chunk);
        request.timeout = static_cast<unsigned int>(timeoutMs);
        request.data = data + total;
        int moved;
        do
            moved = ioctl(fd, USBDEVFS_BULK, &request);
        while (moved < 0 && errno == EINTR);
        if (moved < 0)
            return moved;
        total += moved;
        if (moved < chunk)
            break;
    }
    return total;
}

int USBSCSI_SendPackage(int fd, unsigned char *data, int len, int timeoutMs)
{
    auto endpoint = usb_ep_open(fd, qfm::kEndpointOut);
    if (!endpoint)
        return qfm::kNoEndpointRecord;
    return usb_ep_rw(endpoint->fd, endpoint->number, data, len, timeoutMs) == len ? 0 : qfm::kShortTransfer;
}

int USBSCSI_RecvPackage(int fd, unsigned char *data, int len, int timeoutMs)
{
    auto endpoint = usb_ep_open(fd, qfm::kEndpointIn);
    if (!endpoint)
        return qfm::kNoEndpointRecord;
    return usb_ep_rw(endpoint->fd, endpoint->number | 0x80, data, len, timeoutMs) == len ? 0 : qfm::kShortTransfer;
}

int USB_SendPackage(int fd, unsigned char *data, unsigned int len)
{
    unsigned char cbw[kCbwSize];
    buildCbw(cbw, kOpcodeWrite, len);
    if (USBSCSI_SendPackage(fd, cbw, kCbwSize, kOutbound.cbw) != 0)
        return qfm::kSendCbwFailed;
    if (USBSCSI_SendPackage(fd, data, static_cast<int>(len), kOutbound.data) != 0)
        return qfm::kSendDataFailed;

    unsigned char csw[16];
    readCsw(fd, csw, kOutbound.csw);
    // The module echoes signature, tag and the announced length (as residue) of the wrapper.
    const bool echoed = std::memcmp(csw, cbw, 3) == 0 && std::memcmp(csw + 4, cbw + 4, 8) == 0;
    if (csw[3] != 'S' || csw[12] != 0 || !echoed)
        return qfm::kSendCswWrong;
    return 1;
}

int USB_GetPackage(int fd, unsigned char *data, unsigned int len)
{
    unsigned char cbw[kCbwSize];
    buildCbw(cbw, kOpcodeRead, len);
    if (USBSCSI_SendPackage(fd, cbw, kCbwSize, kInbound.cbw) != 0)
        return qfm::kGetCbwFailed;
    if (USBSCSI_RecvPackage(fd, data, static_cast<int>(len), kInbound.data) != 0)
        return qfm::kGetDataFailed;

    unsigned char csw[16];
    readCsw(fd, csw, kInbound.csw);
    if (csw[3] != 'S' || csw[12] != 0 || std::memcmp(csw + 4, kTag, sizeof kTag) != 0)
        return qfm::kGetCswWrong;
    return 1;
}
