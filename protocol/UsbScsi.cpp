#include "UsbScsi.h"

#include "QFM_Interface.h"
#include "little_endian.h"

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

// The two transactions differ in opcode, direction, time-outs, result codes and in how
// much of the status wrapper the module echoes.
struct Transaction {
    unsigned char opcode;
    int (*dataPhase)(int fd, unsigned char *data, int len, int timeoutMs);
    int cbwTimeoutMs;
    int dataTimeoutMs;
    int cswTimeoutMs;
    int cbwFailed;
    int dataFailed;
    int cswWrong;
    bool echoesResidue;  // outbound: signature and residue (= the announced length) echo the wrapper
};

constexpr Transaction kOutbound{
    0x86, USBSCSI_SendPackage, 1000, 1000, 1000,
    qfm::kSendCbwFailed, qfm::kSendDataFailed, qfm::kSendCswWrong, true};
constexpr Transaction kInbound{
    0x85, USBSCSI_RecvPackage, 8000, 10000, 10000,
    QFM_ERR_LONG_CBW, QFM_ERR_LONG_DATA, QFM_ERR_LONG_CSW, false};

// The module expects the same wrapper for both directions: flags 0x80 even when writing.
void buildCbw(unsigned char (&cbw)[kCbwSize], unsigned char opcode, unsigned int len)
{
    std::memset(cbw, 0, sizeof cbw);
    std::memcpy(cbw, "USBC", 4);
    std::memcpy(cbw + 4, kTag, sizeof kTag);
    qfm::writeLe32(cbw + 8, len);
    cbw[12] = 0x80;
    cbw[13] = 0;
    cbw[14] = 10;
    cbw[15] = opcode;
}

// A stalled endpoint stays halted until the host clears it, and every later exchange would
// fail on it. The stalled transfer still fails (errno kept) and nothing is resumed: no
// status read follows a stalled data phase, and a stalled status read is not repeated.
void clearHalt(int fd, int endpoint)
{
    const int error = errno;
    unsigned int address = static_cast<unsigned int>(endpoint);
    ioctl(fd, USBDEVFS_CLEAR_HALT, &address);
    errno = error;
}

bool acceptsCsw(const Transaction &transaction, const unsigned char (&csw)[16], const unsigned char (&cbw)[kCbwSize])
{
    if (csw[3] != 'S' || csw[12] != 0 || std::memcmp(csw + 4, cbw + 4, 4) != 0)
        return false;
    return !transaction.echoesResidue || (std::memcmp(csw, cbw, 3) == 0 && std::memcmp(csw + 8, cbw + 8, 4) == 0);
}

int transact(const Transaction &transaction, int fd, unsigned char *data, unsigned int len)
{
    unsigned char cbw[kCbwSize];
    buildCbw(cbw, transaction.opcode, len);
    if (USBSCSI_SendPackage(fd, cbw, kCbwSize, transaction.cbwTimeoutMs) != 0)
        return transaction.cbwFailed;
    if (transaction.dataPhase(fd, data, static_cast<int>(len), transaction.dataTimeoutMs) != 0)
        return transaction.dataFailed;
    // Read into a zeroed buffer: a failed read is judged by the zeros it leaves.
    unsigned char csw[16] = {};
    USBSCSI_RecvPackage(fd, csw, kCswSize, transaction.cswTimeoutMs);
    return acceptsCsw(transaction, csw, cbw) ? 1 : transaction.cswWrong;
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
        if (moved < 0) {
            if (errno == EPIPE)
                clearHalt(fd, endpoint);
            return moved;
        }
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
    return transact(kOutbound, fd, data, len);
}

int USB_GetPackage(int fd, unsigned char *data, unsigned int len)
{
    return transact(kInbound, fd, data, len);
}
