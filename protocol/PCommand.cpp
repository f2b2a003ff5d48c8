/*
 * Builds, sends and checks the module's command packets and exports one C function per command.
 * Each command fills its payload from byte 8 of a buffer; exchange frames it with head, address,
 * command code, length and an additive checksum, sends it only while contype is 1, reads a 64-byte
 * regular or 5000-byte long reply into the same buffer, and judgeResponse checks the framing and
 * then whether the status and result fields arrived. Most commands build in and read back into the
 * shared g_Packet, so their calls must not overlap, while CmdMatchFp allocates its own buffer. The
 * image upload and the name list skip the framed response and read raw blocks straight into the
 * caller's buffer.
 */
#include "PCommand.h"

#include "Log.h"
#include "PCUsb.h"
#include "QFM_Interface.h"
#include "UsbScsi.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

// The buffer most commands build their request in and receive their response into; each command
// clears a prefix through freshPacket, so results must be copied out before the next command runs.
unsigned char g_Packet[qfm::kPacketBufferSize];

namespace qfm {

namespace {

// Total packet size is the length field at byte 6 plus the ten framing bytes: a length of 4 gives
// 14 bytes, payload at bytes 8..11 and checksum at 12..13.
std::size_t packetTotal(const unsigned char *packet)
{
    return readLe16(packet + 6) + kFraming;
}

}  // namespace

int sendRequest(const Command &command, int fd, unsigned short addr, unsigned char *packet, std::size_t payloadLen)
{
    // The payload must already sit at byte 8, since InitCmdPacket writes only the header and
    // checksum around it; CmdInitDevice's 4-byte password gives total 14 and a length field of 4.
    const auto total = static_cast<unsigned short>(kFraming + payloadLen);
    InitCmdPacket(packet, addr, kRequestHead, command.code, total);
    const int sent = SendPackage(fd, packet, total);
    // Anything but 1 is a negative code from the send path and goes back to the caller unchanged.
    if (sent != 1)
        QFM_LOG(command.name, "SendCommand function is error!\n");
    return sent;
}

Outcome exchange(const Command &command, int fd, unsigned short addr, unsigned char *packet, std::size_t payloadLen)
{
    int result = sendRequest(command, fd, addr, packet, payloadLen);
    if (result != 1)
        return {result, false};

    // The byte count fetched is kept so that CheckReceive can reject a length field claiming more
    // bytes than arrived.
    std::size_t received = kRegularReply;
    if (command.reply == Reply::Long) {
        received = kLongReply;
        // Long replies are read through USB_GetPackage with 5000 bytes; regular ones go through
        // GetPackage, which reads 64.
        result = USB_GetPackage(fd, packet, kLongReply);
    } else {
        result = GetPackage(fd, packet);
    }
    if (result != 1) {
        QFM_LOG(command.name, "GetPackage function is error!\n");
        return {result, false};
    }

    return judgeResponse(command, addr, packet, received);
}

Outcome judgeResponse(const Command &command, unsigned short addr, unsigned char *packet, std::size_t received)
{
    // CheckReceive checks head 0xFFA5, the echoed address, the echoed command code, the length
    // against what arrived, then the checksum, in that order.
    int result = CheckReceive(packet, received, kResponseHead, addr, command.code);
    if (result != 1) {
        QFM_LOG(command.name, "CheckReceive function is error!\n");
        return {result, false};
    }
    // Every response carries the status word; a success must also carry its results.
    const std::size_t payloadEnd = packetTotal(packet) - 2;
    // The status word sits at bytes 8..9, so the payload must end at byte 10 or later; only status
    // 1 counts as success.
    const bool success = payloadEnd >= kStatusEnd && readLe16(packet + 8) == 1;
    // A success must reach the command's resultEnd, a refusal only the status word: for
    // CmdGetEmptyID (resultEnd 14) a successful response with length field 4 ends its payload at
    // 12 and yields QFM_ERR_FRAME, while length 6 ends it at 14 and passes.
    result = requirePayload(command.name, packet, success ? command.resultEnd : kStatusEnd);
    if (result != 1)
        return {result, false};
    // carriesResults is judged against resultEnd whatever the status, so a refusal whose payload
    // happens to reach the result fields also reports true.
    return {readLe16(packet + 8), payloadEnd >= command.resultEnd};
}

unsigned char *freshPacket(std::size_t clear)
{
    // Bytes past `clear` still hold whatever an earlier exchange left there.
    std::memset(g_Packet, 0, clear);
    return g_Packet;
}

int refuseArgument(const char *function)
{
    QFM_LOG(function, "null buffer or size beyond one packet, nothing sent!\n");
    return QFM_ERR_ARGUMENT;
}

int requirePayload(const char *function, const unsigned char *packet, std::size_t end)
{
    const std::size_t payloadEnd = packetTotal(packet) - 2;
    if (payloadEnd >= end)
        return 1;
    QFM_LOG(function, "response too short: results reach byte %zu, payload ends at %zu!\n", end, payloadEnd);
    return QFM_ERR_FRAME;
}

int checkInnerLength(const char *function, const unsigned char *packet, const char *what, std::size_t capacity,
                     std::size_t trailing)
{
    // The inner length is bounded by the caller's capacity before the payload check, so the
    // caller's copy of that many bytes stays inside its buffer; a length of 100 with no trailing
    // bytes needs the payload to reach byte 114.
    const std::size_t length = readLe16(packet + 12);
    if (length > capacity) {
        QFM_LOG(function, "%s of %zu bytes exceeds the %zu-byte buffer!\n", what, length, capacity);
        return QFM_ERR_FRAME;
    }
    return requirePayload(function, packet, 14 + length + trailing);
}

int unpackNameList(unsigned char *block, std::size_t received)
{
    // A 16-bit count times QFM_NAME_SIZE cannot overflow size_t; the block is the 2-byte count,
    // the names and a 2-byte checksum, hence the four framing bytes.
    const std::size_t nameBytes = std::size_t{readLe16(block)} * QFM_NAME_SIZE;
    if (nameBytes + kNameListFraming > received) {
        QFM_LOG("CmdGetNameList", "name list of %zu names does not fit the %zu bytes received!\n",
                nameBytes / QFM_NAME_SIZE, received);
        return QFM_ERR_FRAME;
    }
    // The fit is checked first because the checksum's position is derived from the count.
    if (!CmdKMCom(block, nameBytes + kNameListFraming))
        return QFM_ERR_FRAME;
    // Source and destination overlap, so memmove; the names shift down two bytes over the count
    // and the bytes after them are left as they were.
    std::memmove(block, block + 2, nameBytes);
    return 1;
}

}  // namespace qfm

using namespace qfm;

void InitCmdPacket(unsigned char *buf, unsigned short addr, unsigned short head, unsigned short cmd,
                   unsigned short total)
{
    writeLe16(buf, head);
    writeLe16(buf + 2, addr);
    writeLe16(buf + 4, cmd);
    // The length field holds the payload size only, the total minus the ten framing bytes.
    writeLe16(buf + 6, total - kFraming);
    // The checksum covers bytes 0 to total-3 and is stored little-endian in the last two bytes.
    CmdGenKM(buf, total);
}

unsigned short CmdGenKM(unsigned char *buf, std::size_t total)
{
    unsigned short sum = 0;
    // Bytes are summed modulo 65536: 0x01 followed by 0xFF gives 0x0100.
    for (std::size_t i = 0; i + 2 < total; ++i)
        sum = static_cast<unsigned short>(sum + buf[i]);
    writeLe16(buf + total - 2, sum);
    return sum;
}

bool CmdKMCom(unsigned char *buf, std::size_t total)
{
    // The stored sum is read before CmdGenKM overwrites those two bytes with the computed one, so
    // after a mismatch the buffer holds the computed value.
    const unsigned short received = readLe16(buf + total - 2);
    const unsigned short computed = CmdGenKM(buf, total);
    if (computed == received)
        return true;
    QFM_LOG("CmdKMCom", " %x = %x ", computed, received);
    return false;
}

int CheckReceive(unsigned char *buf, std::size_t received, unsigned short head, unsigned short addr,
                 unsigned short cmd)
{
    // Fewer than ten bytes cannot hold even the header and checksum.
    if (received < kFraming) {
        QFM_LOG("CheckReceive", "length is error: %zu bytes received ", received);
        return QFM_ERR_FRAME;
    }
    if (qfm::readLe16(buf) != head) {
        QFM_LOG("CheckReceive", "m_head is error ");
        return QFM_ERR_FRAME;
    }
    if (qfm::readLe16(buf + 2) != addr) {
        QFM_LOG("CheckReceive", "Addr is error ");
        // A wrong address has its own code, so a caller can tell another module's answer from a
        // garbled frame.
        return QFM_ERR_ADDRESS;
    }
    if (qfm::readLe16(buf + 4) != cmd) {
        QFM_LOG("CheckReceive", "cmd is error ");
        return QFM_ERR_FRAME;
    }
    // A length field beyond what arrived would sum bytes that were never received.
    const std::size_t total = packetTotal(buf);
    // Checked before the checksum, which would otherwise sum bytes past what was received.
    if (total > received) {
        QFM_LOG("CheckReceive", "length is error: %zu-byte packet in %zu bytes received ", total, received);
        return QFM_ERR_FRAME;
    }
    if (!CmdKMCom(buf, total)) {
        QFM_LOG("CheckReceive", "check sum is error ");
        return QFM_ERR_FRAME;
    }
    return 1;
}

int SendPackage(int fd, unsigned char *buf, unsigned short len)
{
    // contype is 1 only after a successful CmdOpenUsb; before that no request leaves and the
    // descriptor is not touched.
    return contype == 1 ? USB_KMSendPackage(fd, buf, len) : QFM_ERR_NO_DEVICE;
}

int GetPackage(int fd, unsigned char *buf)
{
    return contype == 1 ? USB_KMGetPackage(fd, buf) : QFM_ERR_NO_DEVICE;
}

int USB_KMSendPackage(int fd, unsigned char *buf, unsigned short len)
{
    // Any failure of the USB layer is reported as QFM_ERR_SEND.
    return USB_SendPackage(fd, buf, len) == 1 ? 1 : QFM_ERR_SEND;
}

int USB_KMGetPackage(int fd, unsigned char *buf)
{
    // A regular reply is always read as 64 bytes; any failure becomes QFM_ERR_RECEIVE.
    return USB_GetPackage(fd, buf, kRegularReply) == 1 ? 1 : QFM_ERR_RECEIVE;
}

// Session and system commands: initialisation, the system record, firmware update, factory, cancel.

namespace {

constexpr Command kInitDevice{"CmdInitDevice", 0x1000, kStatusEnd, Reply::Regular};
// The system record is read from byte 12, so its results end at 12 plus the record size.
constexpr Command kGetSysinfo{"CmdGetSysinfo", 0x1001, 12 + QFM_SYSINFO_SIZE, Reply::Regular};
constexpr Command kSetSysinfo{"CmdSetSysinfo", 0x1002, kStatusEnd, Reply::Regular};
constexpr Command kCancel{"CmdCancle", 0x1020, kStatusEnd, Reply::Regular};
constexpr Command kIapClearFlag{"CmdIapClearFlag", 0xFACD, kStatusEnd, Reply::Regular};
constexpr Command kIapDowndata{"CmdIapDowndata", 0xFACE, kStatusEnd, Reply::Regular};
constexpr Command kFactory{"CmdFactory", 0xFAD0, kStatusEnd, Reply::Regular};

int statusOnly(const Command &command, int fd, unsigned short addr)
{
    // An empty payload; the module's status word or a negative code is returned.
    return exchange(command, fd, addr, freshPacket(), 0).code;
}

// The limits the module accepts for the system record.
bool vfy_Infostruct(const unsigned char *info)
{
    // Slot count at byte 0 must lie in 30..100, the 32-bit baud at byte 8 must be a multiple of
    // 9600 up to 921600, and byte 12 at most 100: 115200 is 12 times 9600 and passes, 14400 is 1.5
    // times and fails.
    const unsigned slots = readLe16(info);
    const unsigned baud = readLe32(info + 8);
    return slots >= 30 && slots <= 100 && baud <= 921600 && baud % 9600 == 0 && info[12] <= 100;
}

}  // namespace

extern "C" int CmdInitDevice(int fd, unsigned short addr, unsigned int password)
{
    unsigned char *packet = freshPacket();
    // The password goes little-endian into bytes 8..11, a 4-byte payload.
    writeLe32(packet + 8, password);
    return exchange(kInitDevice, fd, addr, packet, 4).code;
}

extern "C" int CmdGetSysinfo(int fd, unsigned short addr, unsigned char *info)
{
    if (info == nullptr)
        return refuseArgument(kGetSysinfo.name);
    const Outcome outcome = exchange(kGetSysinfo, fd, addr, freshPacket(), 0);
    // Copied only when the response reaches the whole record; otherwise info is left as it was.
    if (outcome.carriesResults)
        std::memcpy(info, g_Packet + 12, QFM_SYSINFO_SIZE);
    return outcome.code;
}

extern "C" int CmdSetSysinfo(int fd, unsigned short addr, unsigned char *info)
{
    if (info == nullptr)
        return refuseArgument(kSetSysinfo.name);
    // An out-of-range record is refused before anything is sent.
    if (!vfy_Infostruct(info))
        return QFM_BAD_SYSINFO;
    unsigned char *packet = freshPacket();
    std::memcpy(packet + 8, info, QFM_SYSINFO_SIZE);
    return exchange(kSetSysinfo, fd, addr, packet, QFM_SYSINFO_SIZE).code;
}

extern "C" int CmdIapClearFlag(int fd, unsigned short addr)
{
    return statusOnly(kIapClearFlag, fd, addr);
}

extern "C" int CmdIapDowndata(int fd, unsigned short addr, unsigned short block, unsigned char *data, int len)
{
    // data may be null only when len is 0; the payload is the 2-byte block number followed by len
    // data bytes.
    if (len < 0 || len > QFM_MAX_IAP_BLOCK || (data == nullptr && len > 0))
        return refuseArgument(kIapDowndata.name);
    unsigned char *packet = freshPacket();
    writeLe16(packet + 8, block);
    if (len > 0)
        std::memcpy(packet + 10, data, static_cast<std::size_t>(len));
    return exchange(kIapDowndata, fd, addr, packet, 2 + static_cast<std::size_t>(len)).code;
}

extern "C" int CmdFactory(int fd, unsigned short addr)
{
    return statusOnly(kFactory, fd, addr);
}

extern "C" int CmdCancle(int fd, unsigned short addr)
{
    return statusOnly(kCancel, fd, addr);
}

// Capture, image upload, enrolment, feature extraction, library search and host-side match.

namespace {

constexpr Command kGetImage{"CmdGetImage", 0x100F, 17, Reply::Regular};
constexpr Command kUpimage{"CmdUpimage", 0x1010, kStatusEnd, Reply::Regular};
constexpr Command kEnroll{"CmdEnroll", 0x1060, kStatusEnd, Reply::Regular};
constexpr Command kSearch{"CmdSearch", 0x1070, 16 + QFM_NAME_SIZE, Reply::Regular};
constexpr Command kMatch{"CmdMatchFp", 0x10B0, 12 + 2 * 20, Reply::Regular};

// An id of 0xFFFF with no name sends the enrol command for feature extraction only.
constexpr unsigned short kExtractOnly = 0xFFFF;
constexpr int kMatchScoreSlots = 20;  // two per template, for ten templates

int enroll(int fd, unsigned short addr, unsigned short id, const unsigned char *name)
{
    unsigned char *packet = freshPacket();
    writeLe16(packet + 8, id);
    if (name != nullptr)
        std::memcpy(packet + 10, name, QFM_NAME_SIZE);
    return exchange(kEnroll, fd, addr, packet, 2 + QFM_NAME_SIZE).code;
}

}  // namespace

extern "C" int CmdGetImage(int fd, unsigned short addr, unsigned int *imageLen, unsigned char *score)
{
    if (imageLen == nullptr || score == nullptr)
        return refuseArgument(kGetImage.name);
    unsigned char *packet = freshPacket();
    // score is in and out: the caller's byte is the one-byte payload and, when results arrive, is
    // replaced by byte 16; the image length is the 32-bit value at bytes 12..15.
    packet[8] = *score;
    const Outcome outcome = exchange(kGetImage, fd, addr, packet, 1);
    if (outcome.carriesResults) {
        *imageLen = readLe32(packet + 12);
        *score = packet[16];
    }
    return outcome.code;
}

// The image travels as two raw halves with no framing; an odd last byte is never fetched.
extern "C" int CmdUpimage(int fd, unsigned short addr, unsigned char *image, unsigned int len)
{
    if (image == nullptr)
        return refuseArgument(kUpimage.name);
    // Only the request is framed; QFM_OK means both raw reads succeeded, with no status word or
    // checksum from the module checked.
    int result = sendRequest(kUpimage, fd, addr, freshPacket(), 0);
    if (result != 1)
        return result;
    const unsigned int half = len / 2;
    result = USB_GetPackage(fd, image, half);
    if (result != 1) {
        QFM_LOG(kUpimage.name, "GetPackage function is error!\n");
        return result;
    }
    result = USB_GetPackage(fd, image + half, half);
    if (result != 1) {
        QFM_LOG(kUpimage.name, "GetPackage function is error!\n");
        return result;
    }
    return QFM_OK;
}

extern "C" int CmdEnroll(int fd, unsigned short addr, unsigned short id, unsigned char *name)
{
    if (name == nullptr)
        return refuseArgument(kEnroll.name);
    return enroll(fd, addr, id, name);
}

extern "C" int CmdCharExt(int fd, unsigned short addr)
{
    return enroll(fd, addr, kExtractOnly, nullptr);
}

extern "C" int CmdSearch(int fd, unsigned short addr, unsigned short *id, unsigned short *score, unsigned char *name)
{
    if (id == nullptr || score == nullptr || name == nullptr)
        return refuseArgument(kSearch.name);
    unsigned char *packet = freshPacket();
    const Outcome outcome = exchange(kSearch, fd, addr, packet, 0);
    if (outcome.carriesResults) {
        *id = readLe16(packet + 12);
        *score = readLe16(packet + 14);
        std::memcpy(name, packet + 16, QFM_NAME_SIZE);
    }
    return outcome.code;
}

extern "C" int CmdMatchFp(int fd, unsigned short addr, unsigned short count, unsigned char *templates,
                          unsigned short *id, unsigned short *score)
{
    if (count > QFM_MAX_MATCH_COUNT || (templates == nullptr && count > 0) || id == nullptr || score == nullptr)
        return refuseArgument(kMatch.name);
    // Payload is the 2-byte count plus count templates; the buffer is at least 64 bytes because
    // the regular reply is read into it, so count 0 gives payload 2 and a 64-byte buffer.
    const std::size_t payload = 2 + std::size_t{count} * QFM_TEMPLATE_SIZE;
    const std::size_t size = std::max(kFraming + payload, kRegularReply);
    std::unique_ptr<unsigned char[]> packet(new (std::nothrow) unsigned char[size]());
    if (!packet) {
        QFM_LOG(kMatch.name, "no memory for a %zu-byte request!\n", size);
        // Nothing was sent, but an allocation failure is reported as the send error.
        return QFM_ERR_SEND;
    }
    writeLe16(packet.get() + 8, count);
    if (count > 0)
        std::memcpy(packet.get() + 10, templates, payload - 2);

    const Outcome outcome = exchange(kMatch, fd, addr, packet.get(), payload);
    if (!outcome.carriesResults)
        return outcome.code;
    // The first of equal maxima wins; slot i scores template i / 2 + 1.
    *id = 0;
    *score = 0;
    // The twenty scores sit at bytes 12..51; with a strict comparison, all-zero scores leave id
    // and score 0, and slots 1 and 4 both scoring 80 give id 1.
    for (int i = 0; i < kMatchScoreSlots; ++i) {
        const unsigned short slotScore = readLe16(packet.get() + 12 + 2 * i);
        if (slotScore > *score) {
            *score = slotScore;
            *id = static_cast<unsigned short>(i / 2 + 1);
        }
    }
    return outcome.code;
}

// The module's template library: empty slot, finger list, name list, delete, download, upload.

namespace {

constexpr Command kGetEmptyID{"CmdGetEmptyID", 0x1030, 14, Reply::Regular};
constexpr Command kGetFingerList{"CmdGetFingerList", 0x1040, 14, Reply::Long};
constexpr Command kGetNameList{"CmdGetNameList", 0x1050, kStatusEnd, Reply::Regular};
constexpr Command kDelFp{"CmdDelFp", 0x1080, kStatusEnd, Reply::Regular};
constexpr Command kDownFp{"CmdDownFp", 0x1090, kStatusEnd, Reply::Regular};
constexpr Command kUpFp{"CmdUpFp", 0x10A0, 14, Reply::Long};

constexpr unsigned int kNameListSplit = 36864;  // the module serves at most this much per transaction

// The name list block is fetched straight into the caller's buffer, in at most two transactions.
int fetchNameList(int fd, unsigned char *names, unsigned int len)
{
    // A 40000-byte buffer is read as 36864 bytes and then 3136 into the rest.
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
    // id is in and out: the caller's value is the 2-byte payload and the module's answer at byte
    // 12 replaces it.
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
    // The length at byte 12 is bounded by QFM_FINGER_LIST_SIZE before the copy into list.
    const int fits = checkInnerLength(kGetFingerList.name, packet, "finger list", QFM_FINGER_LIST_SIZE, 0);
    if (fits != 1)
        return fits;
    std::memcpy(list, packet + 14, readLe16(packet + 12));
    return outcome.code;
}

extern "C" int CmdGetNameList(int fd, unsigned short addr, unsigned char *names, unsigned int len)
{
    if (names == nullptr || len < kNameListFraming)
        return refuseArgument(kGetNameList.name);
    int result = sendRequest(kGetNameList, fd, addr, freshPacket(), 0);
    if (result != 1)
        return result;
    result = fetchNameList(fd, names, len);
    if (result != 1)
        return result;
    // The whole caller buffer length is used as the received size, since fetchNameList reports
    // only success.
    return unpackNameList(names, len);
}

extern "C" int CmdDelFp(int fd, unsigned short addr, unsigned short first, unsigned short last)
{
    unsigned char *packet = freshPacket();
    writeLe16(packet + 8, first);
    // The range to delete goes as two 16-bit ids, first then last.
    writeLe16(packet + 10, last);
    return exchange(kDelFp, fd, addr, packet, 4).code;
}

extern "C" int CmdDownFp(int fd, unsigned short addr, unsigned short id, unsigned short len, unsigned char *tpl,
                         unsigned char *name)
{
    if (len > QFM_MAX_TEMPLATE_DOWN || (tpl == nullptr && len > 0) || name == nullptr)
        return refuseArgument(kDownFp.name);
    unsigned char *packet = freshPacket();
    writeLe16(packet + 8, id);
    writeLe16(packet + 10, len);
    if (len > 0)
        std::memcpy(packet + 12, tpl, len);
    // The name follows the template directly at byte 12 plus len, so even a zero-length template
    // still sends id, length and name.
    std::memcpy(packet + 12 + len, name, QFM_NAME_SIZE);
    return exchange(kDownFp, fd, addr, packet, 4 + std::size_t{len} + QFM_NAME_SIZE).code;
}

// Both output buffers are cleared before anything is sent, so a failure leaves them zeroed.
extern "C" int CmdUpFp(int fd, unsigned short addr, unsigned short id, unsigned short *len, unsigned char *tpl,
                       unsigned char *name)
{
    if (len == nullptr || tpl == nullptr || name == nullptr)
        return refuseArgument(kUpFp.name);
    // Only the template size is cleared in g_Packet here, not the default prefix.
    unsigned char *packet = freshPacket(QFM_TEMPLATE_SIZE);
    std::memset(tpl, 0, QFM_TEMPLATE_SIZE);
    std::memset(name, 0, QFM_NAME_SIZE);
    writeLe16(packet + 8, id);
    const Outcome outcome = exchange(kUpFp, fd, addr, packet, 2);
    if (!outcome.carriesResults)
        return outcome.code;
    // The template length must fit the caller's QFM_TEMPLATE_SIZE buffer, and the payload must
    // also hold the name that follows it.
    const int fits = checkInnerLength(kUpFp.name, packet, "template", QFM_TEMPLATE_SIZE, QFM_NAME_SIZE);
    if (fits != 1)
        return fits;
    const unsigned short tplLen = readLe16(packet + 12);
    *len = tplLen;
    std::memcpy(tpl, packet + 14, tplLen);
    std::memcpy(name, packet + 14 + tplLen, QFM_NAME_SIZE);
    return outcome.code;
}
