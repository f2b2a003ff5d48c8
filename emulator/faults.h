// Misbehaviour the emulated module can be told to show, one exchange at a time.
//
// An exchange is one command: the outbound transaction that carries the command
// packet, then the inbound transaction(s) that fetch its answer. A fault is armed
// for a command code (or for any command) and a number of exchanges; it is taken
// when the command packet of such an exchange has arrived, and hits one phase of
// that exchange. The wrapper of the outbound transaction comes before the command
// code is known, so no fault can hit it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qfm::emu {

// Phases of one exchange a fault can hit.
enum class FaultPhase {
    CommandData,      // data phase of the outbound transaction (the last request of it)
    CommandStatus,    // status wrapper (CSW) of the outbound transaction
    ResponseWrapper,  // command wrapper (CBW) of the first inbound transaction
    ResponseData,     // data phase of the first inbound transaction (its first request)
    ResponseStatus,   // status wrapper of the first inbound transaction
};

enum class FaultKind {
    // Transport faults; the phase can be chosen, the default is given.
    Unplug,      // the request fails with ENODEV and the module stays unplugged until
                 // replug(); default CommandData (the command is then not executed)
    Stall,       // the request fails with EPIPE and the transaction is abandoned; the endpoint
                 // stays halted (every request on it fails with EPIPE) until the host clears
                 // the halt (USBDEVFS_CLEAR_HALT) or resets the device; default ResponseData
    Timeout,     // the request fails with ETIMEDOUT at once (no real waiting); the transaction
                 // is abandoned; default ResponseData
    Interrupt,   // the request fails once with EINTR and changes nothing; the host must issue it
                 // again, which then succeeds; default CommandData
    ShortData,   // a data phase moves half the bytes asked for; the transaction is abandoned
                 // (CommandData: the command is not executed); default ResponseData
    CswTag,      // the status wrapper carries another tag; default ResponseStatus
    CswStatus,   // the status wrapper reports status 1 (failed); default ResponseStatus
    CswResidue,  // the outbound status wrapper reports residue 0 instead of the announced
                 // length; only CommandStatus
    // Response faults; the command is executed, its answer is altered (phase ignored). The
    // image halves carry no framing and are never altered; the name list (no framing
    // either) takes Checksum and the three length kinds, and ignores Head, Address, Command.
    Checksum,    // response checksum off by one
    Head,        // response head A5 EE (an echo of the request head)
    Address,     // response carries the request's address + 1
    Command,     // response carries the request's command code + 1
    Length,      // the response packet's length field claims more than its carrier holds
                 // (64-byte carrier: 200; 5000-byte carrier: 6000); for the name list the
                 // count is four times the library capacity (larger than the block)
    InnerLength, // a well-framed packet whose inner length exceeds the packet itself:
                 // finger-list length or template length = payload + 100; other commands as Length
    Oversize,    // a well-framed packet whose inner length fits the packet but not the
                 // caller's buffers: finger list 3500 bytes (callers have 3000), template
                 // 1500 bytes (callers have 1024), CmdGetImage's image length 262400 (callers
                 // hold 262144; CmdUpimage still sends the image, then zeros); other commands
                 // as Length
    Status,      // the answer carries a status word of the caller's choosing instead of its
                 // own, results unchanged; armed with a value (EmulatedModule::injectStatus,
                 // "status=N" on the control socket). Answers without a status word (the name
                 // list, the image halves) are unaltered.
};

// Command code that matches every command.
constexpr int kAnyCommand = -1;

FaultPhase defaultPhase(FaultKind kind);
bool isResponseFault(FaultKind kind);
// Whether the kind can hit that phase (CswResidue only the outbound status, CswTag and
// CswStatus only status phases, ShortData only data phases).
bool faultFitsPhase(FaultKind kind, FaultPhase phase);

// Names used by the control socket: unplug, stall, timeout, eintr, short, csw-tag,
// csw-status, csw-residue, checksum, head, address, command, length, inner-length,
// oversize, status; phases: command-data, command-status, response-wrapper, response-data,
// response-status.
const char* faultKindName(FaultKind kind);
const char* faultPhaseName(FaultPhase phase);
std::optional<FaultKind> parseFaultKind(const std::string& name);
std::optional<FaultPhase> parseFaultPhase(const std::string& name);

}  // namespace qfm::emu
