// The module's command packets: framing, validation of a response and the one exchange
// that every command function goes through.
#ifndef QFM_PCOMMAND_H
#define QFM_PCOMMAND_H

#include <cstddef>

#include "little_endian.h"

namespace qfm {

inline constexpr std::size_t kPacketBufferSize = 92160;
inline constexpr std::size_t kFraming = 10;          // head, address, command, length, checksum
inline constexpr std::size_t kRegularReply = 64;     // data phase of a regular response
inline constexpr std::size_t kLongReply = 5000;      // data phase of the finger list and template upload
inline constexpr unsigned short kRequestHead = 0xEEA5;
inline constexpr unsigned short kResponseHead = 0xFFA5;
inline constexpr std::size_t kStatusEnd = 10;        // the status word ends the shortest useful response
inline constexpr std::size_t kNameListFraming = 4;   // name list: count before the names, checksum after

enum class Reply { Regular, Long };

// What distinguishes one command from another; everything else is the shared exchange.
struct Command {
    const char *name;       // the exported function, named in log lines
    unsigned short code;
    std::size_t resultEnd;  // packet offset just past the last fixed result field it reads
    Reply reply;
};

// Builds the request (payload already at byte 8) and sends it; logs and returns the code on failure.
int sendRequest(const Command &command, int fd, unsigned short addr, unsigned char *packet, std::size_t payloadLen);

struct Outcome {
    int code;             // the module's status word (0..65535) or a negative code
    bool carriesResults;  // the response reaches the command's result fields
};

// sendRequest, then fetches and validates the response into the same buffer. A refusal
// (status other than 1) may come as the status word alone; it is passed through with
// carriesResults false. A success too short for its results is a malformed response.
Outcome exchange(const Command &command, int fd, unsigned short addr, unsigned char *packet, std::size_t payloadLen);

// The checks of a response that has arrived in `received` bytes at `packet`: framing, then
// whether it carries the status word and, for a success, the command's results.
Outcome judgeResponse(const Command &command, unsigned short addr, unsigned char *packet, std::size_t received);

// -5 with a log line naming the function unless the response's payload reaches `end`.
int requirePayload(const char *function, const unsigned char *packet, std::size_t end);

// A long response's variable part: a 16-bit length at byte 12, that many bytes from 14, then
// `trailing` bytes. 1 if it fits both the caller's `capacity` and the payload, else -5 logged.
int checkInnerLength(const char *function, const unsigned char *packet, const char *what, std::size_t capacity,
                     std::size_t trailing);

// g_Packet with its first `clear` bytes zeroed, ready for a new request.
unsigned char *freshPacket(std::size_t clear = 600);

// Logs and returns QFM_ERR_ARGUMENT: a null buffer or a size one packet cannot carry.
int refuseArgument(const char *function);

// A name-list block of `received` bytes: a 16-bit count, 16 bytes per name, a checksum over
// both. Checks that the count fits and the checksum agrees (-5 otherwise, logged), then
// moves the names to the front of the block.
int unpackNameList(unsigned char *block, std::size_t received);


}  // namespace qfm

extern unsigned char g_Packet[qfm::kPacketBufferSize];

void InitCmdPacket(unsigned char *buf, unsigned short addr, unsigned short head, unsigned short cmd,
                   unsigned short total);
unsigned short CmdGenKM(unsigned char *buf, std::size_t total);
bool CmdKMCom(unsigned char *buf, std::size_t total);
int CheckReceive(unsigned char *buf, std::size_t received, unsigned short head, unsigned short addr,
                 unsigned short cmd);
int SendPackage(int fd, unsigned char *buf, unsigned short len);
int GetPackage(int fd, unsigned char *buf);
int USB_KMSendPackage(int fd, unsigned char *buf, unsigned short len);
int USB_KMGetPackage(int fd, unsigned char *buf);

#endif
