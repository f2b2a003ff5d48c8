// The USB mass-storage bulk-only transport as the module speaks it: a 31-byte command
// wrapper (CBW) carrying opcode 0x86 (block to the module) or 0x85 (block from the
// module), the data phase, and a 13-byte status wrapper (CSW) echoing the tag. The
// module's own quirk: the CSW of an 0x86 transaction reports the announced length as
// residue. The transport moves blocks; it does not look inside them.
#pragma once

#include <cstdint>
#include <vector>

namespace qfm::emu {

constexpr unsigned kEndpointOut = 0x01;
constexpr unsigned kEndpointIn = 0x81;
constexpr std::uint8_t kOpcodeToModule = 0x86;
constexpr std::uint8_t kOpcodeFromModule = 0x85;
constexpr std::size_t kCbwSize = 31;
constexpr std::size_t kCswSize = 13;

enum class TransportPhase { ToModuleData, ToModuleStatus, FromModuleWrapper, FromModuleData, FromModuleStatus };

// Whether a packet is a command wrapper: 31 bytes starting with its signature.
bool isCommandWrapper(const std::vector<std::uint8_t>& data);

// The 13-byte status wrapper closing a transaction: signature, the wrapper's tag, the
// residue and the status (0 passed, 1 failed).
std::vector<std::uint8_t> statusWrapper(std::uint32_t tag, std::uint32_t residue, std::uint8_t status);

// How the module misbehaves in one phase.
struct Disruption {
    enum class Kind { None, Fail, Short, BadTag, BadStatus, ZeroResidue } kind = Kind::None;
    int error = 0;  // errno for Fail
};

// The module behind the transport. Disruptions are one-shot: asking again for the same
// phase of the same exchange gives None once the fault has fired.
class BlockEndpoint {
public:
    virtual ~BlockEndpoint() = default;
    // The last byte of a block announced by an 0x86 wrapper has come; a new exchange
    // begins (called once per block, before the disruption of its data phase is asked).
    virtual void exchangeStarts(const std::vector<std::uint8_t>& block) = 0;
    // The block is accepted: the module acts on it.
    virtual void blockArrived(const std::vector<std::uint8_t>& block) = 0;
    // The next `length` bytes for an 0x85 data phase, asked for as the host reads them.
    virtual std::vector<std::uint8_t> blockWanted(std::size_t length) = 0;
    virtual Disruption disruption(TransportPhase phase) = 0;
};

struct BulkResult {
    int result = 0;  // bytes moved, or -1
    int error = 0;   // errno when result is -1
    std::vector<std::uint8_t> data;  // bytes for the host (inbound requests)
    bool moduleData = false;  // an inbound request of the data phase (the module may still be busy)
};

class BulkOnlyTransport {
public:
    explicit BulkOnlyTransport(BlockEndpoint& module) : module_(module) {}

    // One bulk request of the host: `data` holds the bytes of an outbound request.
    BulkResult bulk(unsigned endpoint, std::size_t length, const std::vector<std::uint8_t>& data);
    // A request that fails with EPIPE (a stall) halts its endpoint: every later request on
    // it fails with EPIPE until the host clears the halt, or resets the device.
    // Returns false for an endpoint the module does not have.
    bool clearHalt(unsigned endpoint);
    // USB reset: back to waiting for a wrapper, no endpoint halted.
    void reset();

private:
    enum class State { Wrapper, DataOut, DataIn, Status };

    bool* haltOf(unsigned endpoint);  // null for an endpoint the module does not have
    BulkResult onOutbound(const std::vector<std::uint8_t>& data);
    BulkResult onInbound(std::size_t length);
    BulkResult acceptWrapper(const std::vector<std::uint8_t>& data);
    BulkResult sendStatus(std::size_t length);
    BulkResult completeBlock(const std::vector<std::uint8_t>& data, std::size_t take);
    void abandon();

    BlockEndpoint& module_;
    State state_ = State::Wrapper;
    std::uint8_t opcode_ = 0;
    std::uint32_t tag_ = 0;
    std::uint32_t announced_ = 0;
    std::vector<std::uint8_t> block_;  // outbound bytes so far
    std::uint32_t unsent_ = 0;          // inbound bytes still to send
    std::uint32_t residue_ = 0;
    bool unknownOpcode_ = false;  // answered with CSW status 1, data ignored
    bool blockAnnounced_ = false; // exchangeStarts() was called for this transaction
    bool outHalted_ = false;
    bool inHalted_ = false;
};

}  // namespace qfm::emu
