#include "PCommand.h"

#include "Log.h"
#include "PCUsb.h"
#include "UsbScsi.h"

#include <cstring>

unsigned char g_Packet[qfm::kPacketBufferSize];

namespace qfm {

unsigned short readLe16(const unsigned char *at)
{
    return static_cast<unsigned short>(at[0] | (at[1] << 8));
}

unsigned int readLe32(const unsigned char *at)
{
    return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<unsigned int>(at[3]) << 24);
}

void writeLe16(unsigned char *at, unsigned int value)
{
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}

void writeLe32(unsigned char *at, unsigned int value)
{
    writeLe16(at, value);
    writeLe16(at + 2, value >> 16);
}

namespace {

std::size_t packetTotal(const unsigned char *packet)
{
    return readLe16(packet + 6) + kFraming;
}

}  // namespace

int sendRequest(const Command &command, int fd, unsigned short addr, unsigned char *packet, std::size_t payloadLen)
{
    const auto total = static_cast<unsigned short>(kFraming + payloadLen);
    InitCmdPacket(packet, addr, kRequestHead, command.code, total);
    const int sent = SendPackage(fd, packet, total);
    if (sent != 1)
        QFM_LOG(command.name, "SendCommand function is error!\n");
    return sent;
}

Outcome exchange(const Command &command, int fd, unsigned short addr, unsigned char *packet, std::size_t payloadLen)
{
    int result = sendRequest(command, fd, addr, packet, payloadLen);
    if (result != 1)
        return {result, false};

    std::size_t received = kRegularReply;
    if (command.reply == Reply::Long) {
        received = kLongReply;
        result = USB_GetPackage(fd, packet, kLongReply);
    } else {
        result = GetPackage(fd, packet);
    }
    if (result != 1) {
        QFM_LOG(command.name, "GetPackage function is error!\n");
        return {result, false};
    }

    result = CheckReceive(packet, received, kResponseHead, addr, command.code);
    if (result != 1) {
        QFM_LOG(command.name, "CheckReceive function is error!\n");
        return {result, false};
    }
    // Every response carries the status word; a success must also carry its results.
    const std::size_t payloadEnd = packetTotal(packet) - 2;
    const bool success = payloadEnd >= kStatusEnd && readLe16(packet + 8) == 1;
    result = requirePayload(command.name, packet, success ? command.resultEnd : kStatusEnd);
    if (result != 1)
        return {result, false};
    return {readLe16(packet + 8), payloadEnd >= command.resultEnd};
}

unsigned char *freshPacket(std::size_t clear)
{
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

}  // namespace qfm

using namespace qfm;

void InitCmdPacket(unsigned char *buf, unsigned short addr, unsigned short head, unsigned short cmd,
                   unsigned short total)
{
    writeLe16(buf, head);
    writeLe16(buf + 2, addr);
    writeLe16(buf + 4, cmd);
    writeLe16(buf + 6, total - kFraming);
    CmdGenKM(buf, total);
}

unsigned short CmdGenKM(unsigned char *buf, std::size_t total)
{
    unsigned short sum = 0;
    for (std::size_t i = 0; i + 2 < total; ++i)
        sum = static_cast<unsigned short>(sum + buf[i]);
    writeLe16(buf + total - 2, sum);
    return sum;
}

bool CmdKMCom(unsigned char *buf, std::size_t total)
{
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
    if (received < kFraming) {
        QFM_LOG("CheckReceive", "length is error: %zu bytes received ", received);
        return QFM_ERR_FRAME;
    }
    if (buf[0] != (head & 0xFF) || buf[1] != (head >> 8)) {
        QFM_LOG("CheckReceive", "m_head is error ");
        return QFM_ERR_FRAME;
    }
    if (buf[2] != (addr & 0xFF) || buf[3] != (addr >> 8)) {
        QFM_LOG("CheckReceive", "Addr is error ");
        return QFM_ERR_ADDRESS;
    }
    if (buf[4] != (cmd & 0xFF) || buf[5] != (cmd >> 8)) {
        QFM_LOG("CheckReceive", "cmd is error ");
        return QFM_ERR_FRAME;
    }
    // A length field beyond what arrived would sum bytes that were never received.
    const std::size_t total = packetTotal(buf);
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
    return contype == 1 ? USB_KMSendPackage(fd, buf, len) : QFM_ERR_NO_DEVICE;
}

int GetPackage(int fd, unsigned char *buf)
{
    return contype == 1 ? USB_KMGetPackage(fd, buf) : QFM_ERR_NO_DEVICE;
}

int USB_KMSendPackage(int fd, unsigned char *buf, unsigned short len)
{
    return USB_SendPackage(fd, buf, len) == 1 ? 1 : QFM_ERR_SEND;
}

int USB_KMGetPackage(int fd, unsigned char *buf)
{
    return USB_GetPackage(fd, buf, kRegularReply) == 1 ? 1 : QFM_ERR_RECEIVE;
}
