// Session and system commands: initialisation, the system record, firmware update, factory, cancel.
#include "PCommand.h"

#include "QFM_Interface.h"

#include <cstring>

using namespace qfm;

namespace {

constexpr Command kInitDevice{"CmdInitDevice", 0x1000, kStatusEnd, Reply::Regular};
// 12 + QFM_SYSINFO_SIZE ends where the 32-byte record, copied from offset 12, ends.
constexpr Command kGetSysinfo{"CmdGetSysinfo", 0x1001, 12 + QFM_SYSINFO_SIZE, Reply::Regular};
constexpr Command kSetSysinfo{"CmdSetSysinfo", 0x1002, kStatusEnd, Reply::Regular};
constexpr Command kCancel{"CmdCancle", 0x1020, kStatusEnd, Reply::Regular};
constexpr Command kIapClearFlag{"CmdIapClearFlag", 0xFACD, kStatusEnd, Reply::Regular};
constexpr Command kIapDowndata{"CmdIapDowndata", 0xFACE, kStatusEnd, Reply::Regular};
constexpr Command kFactory{"CmdFactory", 0xFAD0, kStatusEnd, Reply::Regular};

// Sends the command with an empty payload and keeps only the status code, for commands with
// neither arguments nor results.
int statusOnly(const Command &command, int fd, unsigned short addr)
{
    return exchange(command, fd, addr, freshPacket(), 0).code;
}

// The limits the module accepts for the system record.
bool vfy_Infostruct(const unsigned char *info)
{
    // The slot count is 16 bits at offset 0 and the baud rate 32 bits at 8; 115200 = 12 x 9600
    // passes, 14400 = 1.5 x 9600 fails, and a baud rate of 0 also passes.
    const unsigned slots = readLe16(info);
    const unsigned baud = readLe32(info + 8);
    return slots >= 30 && slots <= 100 && baud <= 921600 && baud % 9600 == 0 && info[12] <= 100;
}

}  // namespace

extern "C" int CmdInitDevice(int fd, unsigned short addr, unsigned int password)
{
    unsigned char *packet = freshPacket();
    // The password goes out as 4 bytes at offset 8.
    writeLe32(packet + 8, password);
    return exchange(kInitDevice, fd, addr, packet, 4).code;
}

extern "C" int CmdGetSysinfo(int fd, unsigned short addr, unsigned char *info)
{
    if (info == nullptr)
        return refuseArgument(kGetSysinfo.name);
    const Outcome outcome = exchange(kGetSysinfo, fd, addr, freshPacket(), 0);
    if (outcome.carriesResults)
        std::memcpy(info, g_Packet + 12, QFM_SYSINFO_SIZE);
    return outcome.code;
}

extern "C" int CmdSetSysinfo(int fd, unsigned short addr, unsigned char *info)
{
    if (info == nullptr)
        return refuseArgument(kSetSysinfo.name);
    // Validation runs before any packet is prepared, so a rejected record returns 3 with nothing
    // sent.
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
    // len is checked against negative values before the cast to size_t, where -1 would become a
    // huge copy length; 65523 + 2 + 10 bytes of framing is 65535.
    if (len < 0 || len > QFM_MAX_IAP_BLOCK || (data == nullptr && len > 0))
        return refuseArgument(kIapDowndata.name);
    unsigned char *packet = freshPacket();
    // Payload: the block number at offset 8, then the data from offset 10.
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
