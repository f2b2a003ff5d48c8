// The module's template library: empty slot, finger list, name list, delete, download, upload.
#include "PCommand.h"

#include "Log.h"
#include "QFM_Interface.h"
#include "UsbScsi.h"

#include <cstring>

using namespace qfm;

namespace {

// The third field ends at the last result byte read: the 16-bit values that CmdGetEmptyID,
// CmdGetFingerList and CmdUpFp read sit at offsets 12..13.
constexpr Command kGetEmptyID{"CmdGetEmptyID", 0x1030, 14, Reply::Regular};
constexpr Command kGetFingerList{"CmdGetFingerList", 0x1040, 14, Reply::Long};
constexpr Command kGetNameList{"CmdGetNameList", 0x1050, kStatusEnd, Reply::Regular};
constexpr Command kDelFp{"CmdDelFp", 0x1080, kStatusEnd, Reply::Regular};
constexpr Command kDownFp{"CmdDownFp", 0x1090, kStatusEnd, Reply::Regular};
constexpr Command kUpFp{"CmdUpFp", 0x10A0, 14, Reply::Long};

constexpr unsigned int kNameListSplit = 36864;  // the module serves at most this much per transaction
constexpr std::size_t kNameListFraming = 4;     // count before the names, checksum after them

// The name list block is fetched straight into the caller's buffer, in at most two transactions.
int fetchNameList(int fd, unsigned char *names, unsigned int len)
{
    // For len 40000 the first read takes 36864 bytes and the second the remaining 3136; at exactly
    // 36864 a second, zero-length read still follows.
    const unsigned int first = len < kNameListSplit ? len : kNameListSplit;
    int result = USB_GetPackage(fd, names, first);
    if (result == 1 && len >= kNameListSplit)
        result = USB_GetPackage(fd, names + kNameListSplit, len - kNameListSplit);
    if (result != 1)
        QFM_LOG(kGetNameList.name, "GetPackage function is error!\n");
    return result;
}

}  // namespace

extern "C" int CmdGetEmptyID(int fd, unsigned short addr, unsigned short *id)
{
    if (id == nullptr)
        return refuseArgument(kGetEmptyID.name);
    unsigned char *packet = freshPacket();
    // The proposed slot goes out as the 2-byte payload, and *id is replaced only when the response
    // carries results.
    writeLe16(packet + 8, *id);
    const Outcome outcome = exchange(kGetEmptyID, fd, addr, packet, 2);
    if (outcome.carriesResults)
        *id = readLe16(packet + 12);
    return outcome.code;
}

// The size argument is not a buffer size (callers pass the slot capacity); the list buffer
// holds QFM_FINGER_LIST_SIZE bytes.
extern "C" int CmdGetFingerList(int fd, unsigned short addr, unsigned char *list, unsigned int)
{
    if (list == nullptr)
        return refuseArgument(kGetFingerList.name);
    unsigned char *packet = freshPacket();
    const Outcome outcome = exchange(kGetFingerList, fd, addr, packet, 0);
    if (!outcome.carriesResults)
        return outcome.code;
    const unsigned int listLen = readLe16(packet + 12);
    // The caller's buffer is checked first; requirePayload then checks that the response itself
    // holds the 14 + listLen bytes to be copied.
    if (listLen > QFM_FINGER_LIST_SIZE) {
        QFM_LOG(kGetFingerList.name, "finger list of %u bytes exceeds the %d-byte buffer!\n", listLen,
                QFM_FINGER_LIST_SIZE);
        return QFM_ERR_FRAME;
    }
    const int fits = requirePayload(kGetFingerList.name, packet, 14 + std::size_t{listLen});
    if (fits != 1)
        return fits;
    std::memcpy(list, packet + 14, listLen);
    return outcome.code;
}

extern "C" int CmdGetNameList(int fd, unsigned short addr, unsigned char *names, unsigned int len)
{
    // Below 4 bytes there is no room for the count and the checksum, so the request is refused
    // before anything is sent.
    if (names == nullptr || len < kNameListFraming)
        return refuseArgument(kGetNameList.name);
    int result = sendRequest(kGetNameList, fd, addr, freshPacket(), 0);
    if (result != 1)
        return result;
    result = fetchNameList(fd, names, len);
    if (result != 1)
        return result;

    // The 16-bit count at offset 0 is widened before multiplying, so even 65535 x 16 = 1048560
    // does not wrap; for 100 names nameBytes is 1600 and len must be at least 1604.
    const std::size_t nameBytes = std::size_t{readLe16(names)} * QFM_NAME_SIZE;
    if (nameBytes + kNameListFraming > len) {
        QFM_LOG(kGetNameList.name, "name list of %zu names does not fit the %u bytes received!\n",
                nameBytes / QFM_NAME_SIZE, len);
        return QFM_ERR_FRAME;
    }
    // CmdKMCom is given the count, the names and the checksum together, 1604 bytes in the example
    // above; a false result is reported as a frame error.
    if (!CmdKMCom(names, nameBytes + kNameListFraming))
        return QFM_ERR_FRAME;
    // The ranges overlap, hence memmove: the names shift down over the count so that slot 0 starts
    // at offset 0, while the last four bytes keep what they held.
    std::memmove(names, names + 2, nameBytes);
    return QFM_OK;
}

extern "C" int CmdDelFp(int fd, unsigned short addr, unsigned short first, unsigned short last)
{
    unsigned char *packet = freshPacket();
    // Payload: first at offset 8 and last at 10, 4 bytes in all.
    writeLe16(packet + 8, first);
    writeLe16(packet + 10, last);
    return exchange(kDelFp, fd, addr, packet, 4).code;
}

extern "C" int CmdDownFp(int fd, unsigned short addr, unsigned short id, unsigned short len, unsigned char *tpl,
                         unsigned char *name)
{
    // 65505 is the largest template for which 4 + len + 16 bytes of payload and 10 bytes of
    // framing fit the 16-bit length: 65505 + 20 + 10 = 65535.
    if (len > QFM_MAX_TEMPLATE_DOWN || (tpl == nullptr && len > 0) || name == nullptr)
        return refuseArgument(kDownFp.name);
    unsigned char *packet = freshPacket();
    writeLe16(packet + 8, id);
    writeLe16(packet + 10, len);
    if (len > 0)
        std::memcpy(packet + 12, tpl, len);
    // The name follows the template directly, so its offset moves with len: for a 1024-byte
    // template it starts at 1036.
    std::memcpy(packet + 12 + len, name, QFM_NAME_SIZE);
    return exchange(kDownFp, fd, addr, packet, 4 + std::size_t{len} + QFM_NAME_SIZE).code;
}

// Both output buffers are cleared before anything is sent, so a failure leaves them zeroed.
extern "C" int CmdUpFp(int fd, unsigned short addr, unsigned short id, unsigned short *len, unsigned char *tpl,
                       unsigned char *name)
{
    if (len == nullptr || tpl == nullptr || name == nullptr)
        return refuseArgument(kUpFp.name);
    unsigned char *packet = freshPacket(QFM_TEMPLATE_SIZE);
    std::memset(tpl, 0, QFM_TEMPLATE_SIZE);
    std::memset(name, 0, QFM_NAME_SIZE);
    writeLe16(packet + 8, id);
    const Outcome outcome = exchange(kUpFp, fd, addr, packet, 2);
    if (!outcome.carriesResults)
        return outcome.code;
    const unsigned short tplLen = readLe16(packet + 12);
    // The length is checked against the 1024-byte caller buffer before requirePayload checks 14 +
    // tplLen + 16 response bytes; on either failure *len stays untouched and tpl and name stay
    // zeroed.
    if (tplLen > QFM_TEMPLATE_SIZE) {
        QFM_LOG(kUpFp.name, "template of %u bytes exceeds the %d-byte buffer!\n", tplLen, QFM_TEMPLATE_SIZE);
        return QFM_ERR_FRAME;
    }
    const int fits = requirePayload(kUpFp.name, packet, 14 + std::size_t{tplLen} + QFM_NAME_SIZE);
    if (fits != 1)
        return fits;
    *len = tplLen;
    std::memcpy(tpl, packet + 14, tplLen);
    std::memcpy(name, packet + 14 + tplLen, QFM_NAME_SIZE);
    return outcome.code;
}
