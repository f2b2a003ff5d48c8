/*
 * Plays the module's side of the bulk-only transport as a state machine. bulk routes each request
 * by endpoint. acceptWrapper reads a command wrapper and picks the data direction. onOutbound
 * gathers an outbound block until the announced length is in, onInbound hands out module bytes
 * chunk by chunk, and sendStatus closes with a status wrapper and returns to waiting for a
 * wrapper. At each phase the module is asked for a disruption, which may fail the request, cut it
 * short or spoil the status wrapper.
 */
#include "transport.h"

#include "packet.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qfm::emu {

namespace {

constexpr char kCbwSignature[] = "USBC";
constexpr char kCswSignature[] = "USBS";

BulkResult failure(int error)
{
    BulkResult result;
    result.result = -1;
    result.error = error;
    return result;
}

BulkResult moved(std::size_t count)
{
    BulkResult result;
    result.result = static_cast<int>(count);
    return result;
}

bool failed(const Disruption& disruption)
{
    return disruption.kind == Disruption::Kind::Fail;
}

}  // namespace

bool isCommandWrapper(const std::vector<std::uint8_t>& data)
{
    return data.size() == kCbwSize && std::memcmp(data.data(), kCbwSignature, 4) == 0;
}

std::vector<std::uint8_t> statusWrapper(std::uint32_t tag, std::uint32_t residue, std::uint8_t status)
{
    // Signature, tag, residue and status: 4 + 4 + 4 + 1 bytes, the 13 of kCswSize.
    std::vector<std::uint8_t> csw(kCswSignature, kCswSignature + 4);
    putLe32(csw, tag);
    putLe32(csw, residue);
    csw.push_back(status);
    return csw;
}

BulkResult BulkOnlyTransport::bulk(unsigned endpoint, std::size_t length, const std::vector<std::uint8_t>& data)
{
    bool* halted = haltOf(endpoint);
    // Order matters: a halted endpoint fails even a zero-length request, a zero-length request on
    // any other endpoint succeeds with nothing moved, and only then is an endpoint the module
    // lacks refused with EINVAL.
    if (halted && *halted)
        return failure(EPIPE);
    if (length == 0)
        return moved(0);
    if (!halted)
        return failure(EINVAL);
    // Only an EPIPE result halts the endpoint; ETIMEDOUT, EINTR and the other errors leave it
    // open.
    BulkResult result = endpoint == kEndpointOut ? onOutbound(data) : onInbound(length);
    *halted = result.result < 0 && result.error == EPIPE;
    return result;
}

bool* BulkOnlyTransport::haltOf(unsigned endpoint)
{
    if (endpoint == kEndpointOut)
        return &outHalted_;
    if (endpoint == kEndpointIn)
        return &inHalted_;
    return nullptr;
}

bool BulkOnlyTransport::clearHalt(unsigned endpoint)
{
    bool* halted = haltOf(endpoint);
    if (halted)
        *halted = false;
    return halted != nullptr;
}

void BulkOnlyTransport::reset()
{
    abandon();
    outHalted_ = false;
    inHalted_ = false;
}

void BulkOnlyTransport::abandon()
{
    // Drops only the transaction in progress: halts, opcode, tag and residue stay as they are,
    // which is why reset clears the halts itself.
    state_ = State::Wrapper;
    block_.clear();
    unsent_ = 0;
    blockAnnounced_ = false;
}

BulkResult BulkOnlyTransport::onOutbound(const std::vector<std::uint8_t>& data)
{
    // A host that gave up a transaction starts the next one with a fresh wrapper.
    if (isCommandWrapper(data) && (state_ != State::DataOut || block_.empty()))
        return acceptWrapper(data);
    if (state_ != State::DataOut) {
        // Outbound bytes the transaction does not expect drop it and stall, and bulk then halts
        // the out endpoint.
        abandon();
        return failure(EPIPE);
    }
    // Bytes beyond the announced length are not taken: with 100 announced and 60 gathered, a
    // 64-byte chunk takes 40, completes the block and reports 40 moved.
    const std::size_t take = std::min<std::size_t>(data.size(), announced_ - block_.size());
    if (block_.size() + take < announced_) {
        block_.insert(block_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
        return moved(take);
    }
    return completeBlock(data, take);
}

BulkResult BulkOnlyTransport::completeBlock(const std::vector<std::uint8_t>& data, std::size_t take)
{
    std::vector<std::uint8_t> block = block_;
    block.insert(block.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    // blockAnnounced_ survives an EINTR failure, since that does not abandon. A host that retries
    // the final chunk therefore does not start a second exchange.
    if (!unknownOpcode_ && !blockAnnounced_) {
        module_.exchangeStarts(block);
        blockAnnounced_ = true;
    }
    const Disruption disruption = unknownOpcode_ ? Disruption{} : module_.disruption(TransportPhase::ToModuleData);
    if (failed(disruption)) {
        if (disruption.error != EINTR)
            abandon();
        return failure(disruption.error);
    }
    // A short disruption reports half the final chunk moved and drops the transaction, so the
    // module never acts on the block.
    if (disruption.kind == Disruption::Kind::Short) {
        abandon();
        return moved(take / 2);
    }
    if (!unknownOpcode_)
        module_.blockArrived(block);
    block_.clear();
    residue_ = announced_;  // the module's quirk: the whole length as residue
    state_ = State::Status;
    return moved(take);
}

BulkResult BulkOnlyTransport::acceptWrapper(const std::vector<std::uint8_t>& data)
{
    abandon();
    // The command block length must be 1 to 16. Otherwise the wrapper is refused with a stall,
    // after abandon has already cleared any earlier transaction.
    const std::uint8_t blockLength = data[14];
    if (blockLength < 1 || blockLength > 16)
        return failure(EPIPE);
    opcode_ = data[15];
    tag_ = readLe32(&data[4]);
    announced_ = readLe32(&data[8]);
    unknownOpcode_ = opcode_ != kOpcodeToModule && opcode_ != kOpcodeFromModule;
    if (opcode_ == kOpcodeFromModule) {
        // Only an 0x85 wrapper can be disrupted in this phase. A failure leaves the transport
        // waiting for a wrapper, because abandon ran first.
        const Disruption disruption = module_.disruption(TransportPhase::FromModuleWrapper);
        if (failed(disruption))
            return failure(disruption.error);
    }
    unsent_ = announced_;
    if (announced_ == 0) {
        // A zero-length 0x86 still counts as an exchange, one with an empty block.
        if (opcode_ == kOpcodeToModule) {
            module_.exchangeStarts({});
            module_.blockArrived({});
        }
        residue_ = opcode_ == kOpcodeToModule ? announced_ : 0;
        state_ = State::Status;
    } else {
        // Unknown opcodes take the direction from the wrapper's flags.
        const bool inbound = opcode_ == kOpcodeFromModule || (unknownOpcode_ && (data[12] & 0x80));
        state_ = inbound ? State::DataIn : State::DataOut;
    }
    return moved(kCbwSize);
}

BulkResult BulkOnlyTransport::onInbound(std::size_t length)
{
    if (state_ == State::Status)
        return sendStatus(length);
    // An inbound request while waiting for a wrapper or gathering an outbound block.
    if (state_ != State::DataIn) {
        // Nothing to send: the module would let the host wait until its time-out.
        abandon();
        return failure(ETIMEDOUT);
    }
    const Disruption disruption = unknownOpcode_ ? Disruption{} : module_.disruption(TransportPhase::FromModuleData);
    if (failed(disruption)) {
        if (disruption.error != EINTR)
            abandon();
        return failure(disruption.error);
    }
    const bool cut = disruption.kind == Disruption::Kind::Short;
    // With length 512, unsent_ 100 and a cut, 50 bytes are sent and the transaction is dropped.
    const std::size_t count = std::min<std::size_t>(length, unsent_) / (cut ? 2 : 1);
    BulkResult result = moved(count);
    result.moduleData = true;
    // The module is asked for bytes only for its own opcodes; an unknown opcode gets zeros.
    result.data = unknownOpcode_ ? std::vector<std::uint8_t>(count) : module_.blockWanted(count);
    unsent_ -= static_cast<std::uint32_t>(count);
    if (cut) {
        abandon();
    } else if (unsent_ == 0) {
        residue_ = 0;
        state_ = State::Status;
    }
    return result;
}

BulkResult BulkOnlyTransport::sendStatus(std::size_t length)
{
    const TransportPhase phase =
        opcode_ == kOpcodeFromModule ? TransportPhase::FromModuleStatus : TransportPhase::ToModuleStatus;
    const Disruption disruption = unknownOpcode_ ? Disruption{} : module_.disruption(phase);
    if (failed(disruption)) {
        if (disruption.error != EINTR)
            abandon();
        return failure(disruption.error);
    }
    // A read shorter than 13 bytes cannot hold the status wrapper; it fails with EOVERFLOW and the
    // status is lost.
    if (length < kCswSize) {
        abandon();
        return failure(EOVERFLOW);
    }
    // An unknown opcode always reports status 1. BadTag sends the tag's bitwise complement, and
    // ZeroResidue reports 0 instead of residue_.
    const bool failedStatus = unknownOpcode_ || disruption.kind == Disruption::Kind::BadStatus;
    std::vector<std::uint8_t> csw = statusWrapper(disruption.kind == Disruption::Kind::BadTag ? ~tag_ : tag_,
                                                  disruption.kind == Disruption::Kind::ZeroResidue ? 0 : residue_,
                                                  failedStatus ? 1 : 0);
    abandon();
    BulkResult result = moved(kCswSize);
    result.data = std::move(csw);
    return result;
}

}  // namespace qfm::emu
