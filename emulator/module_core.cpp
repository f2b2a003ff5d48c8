/*
 * Keeps the emulated module, its firmware, sensor and transport behind one mutex that every public
 * call takes. A plug generation guards each transfer: one made with a generation from before the
 * last unplug, or taken while unplugged, gets ENODEV and never reaches the transport. Faults and
 * holds are armed per command, matched to an exchange when its block starts, and used up phase by
 * phase; exchangeStarts, blockArrived, blockWanted and disruption take no lock yet change this
 * state, so they may run only while mutex_ is held. Every transfer and every executed command is
 * logged in deques bounded at 100000 entries.
 */
#include "module_core.h"

#include "packet.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

namespace qfm::emu {

namespace {

// Oldest records are dropped beyond this, so a long session cannot eat the memory.
constexpr std::size_t kLogLimit = 100000;

template <typename Entry>
void append(std::deque<Entry>& log, Entry entry)
{
    // At the limit the oldest entry goes first, so the size never passes 100000.
    if (log.size() == kLogLimit)
        log.pop_front();
    log.push_back(std::move(entry));
}

// Maps a transport phase to the fault phase it is armed under; FromModuleStatus and any phase not
// named here give ResponseStatus.
FaultPhase faultPhaseOf(TransportPhase phase)
{
    switch (phase) {
    case TransportPhase::ToModuleData:
        return FaultPhase::CommandData;
    case TransportPhase::ToModuleStatus:
        return FaultPhase::CommandStatus;
    case TransportPhase::FromModuleWrapper:
        return FaultPhase::ResponseWrapper;
    case TransportPhase::FromModuleData:
        return FaultPhase::ResponseData;
    case TransportPhase::FromModuleStatus:
        break;
    }
    return FaultPhase::ResponseStatus;
}

bool isResponsePhase(FaultPhase phase)
{
    // Holds only while every response phase is declared at or after ResponseWrapper in FaultPhase.
    return phase >= FaultPhase::ResponseWrapper;
}

Disruption fail(int error)
{
    return {Disruption::Kind::Fail, error};
}

}  // namespace

ModuleCore::ModuleCore(const ModuleOptions& options)
    : verbose_(options.verbose),
      sensor_(options.captureTime),
      firmware_(sensor_, options.pressesNeeded),
      transport_(*this)
{
}

ModuleCore::~ModuleCore()
{
    // Their last changes were made under the lock. Taking it once more shows that order to
    // ThreadSanitizer, which cannot see a join inside the uninstrumented GLib.
    std::lock_guard lock(mutex_);
}

bool ModuleCore::stale(std::uint64_t generation) const
{
    // generationForOpen gives ~0 while unplugged, so such a generation does not match the current
    // one.
    return !plugged_ || generation != generation_;
}

void ModuleCore::record(WireRecord entry)
{
    append(wireLog_, std::move(entry));
}

ModuleCore::BulkAnswer ModuleCore::bulk(std::uint64_t generation, unsigned endpoint, unsigned length,
                                        unsigned timeoutMs, const std::vector<std::uint8_t>& data)
{
    std::lock_guard lock(mutex_);
    WireRecord entry;
    entry.op = WireOp::Bulk;
    entry.endpoint = endpoint;
    entry.length = length;
    entry.timeoutMs = timeoutMs;
    BulkAnswer answer;
    // A stale caller gets ENODEV without the transport being touched.
    if (stale(generation)) {
        answer.result = -1;
        answer.error = ENODEV;
    } else {
        BulkResult moved = transport_.bulk(endpoint, length, data);
        answer.result = moved.result;
        answer.error = moved.error;
        answer.data = std::move(moved.data);
        // notBefore is set only for data from the module, and only while the firmware's busy time
        // still runs.
        if (moved.moduleData && busyUntil_ > Clock::now())
            answer.notBefore = busyUntil_;
        // holdExchange_ is one-shot: the first module data of a held exchange carries the current
        // release count, which releasedSince compares later, and heldAnswers_ stays raised until
        // holdEnded.
        if (moved.moduleData && holdExchange_) {
            holdExchange_ = false;
            answer.heldSince = releases_;
            ++heldAnswers_;
        }
    }
    // IN endpoints (bit 0x80) log what the module sent, OUT endpoints what the host sent.
    entry.data = endpoint & 0x80 ? answer.data : data;
    entry.result = answer.result;
    entry.error = answer.error;
    record(std::move(entry));
    return answer;
}

WireRecord ModuleCore::control(std::uint64_t generation, WireRecord entry)
{
    std::lock_guard lock(mutex_);
    if (stale(generation)) {
        entry.result = -1;
        entry.error = ENODEV;
    } else if (entry.op == WireOp::Reset) {
        firmware_.reset();
        transport_.reset();
    } else if (entry.op == WireOp::ClearHalt && !transport_.clearHalt(entry.endpoint)) {
        entry.result = -1;
        entry.error = ENOENT;  // as usbfs answers for an endpoint the interface lacks
    } else if (entry.op == WireOp::Other) {
        entry.result = -1;
        entry.error = ENOTTY;
    }
    record(entry);
    return entry;
}

void ModuleCore::haltHandedOver(unsigned endpoint)
{
    std::lock_guard lock(mutex_);
    // The controller now holds the halt, so the transport's own is cleared; an endpoint without a
    // halt makes no difference here.
    transport_.clearHalt(endpoint);
}

bool ModuleCore::readable() const
{
    std::lock_guard lock(mutex_);
    return plugged_;
}

void ModuleCore::unplugLocked()
{
    plugged_ = false;
    // replug does not undo this increment, so descriptors from before the unplug stay stale.
    ++generation_;  // descriptors opened so far stay dead, also after a replug
    firmware_.reset();
    transport_.reset();
    if (verbose_)
        std::fprintf(stderr, "qfm-emulator: module unplugged\n");
}

void ModuleCore::unplug()
{
    std::lock_guard lock(mutex_);
    if (plugged_)
        unplugLocked();
}

void ModuleCore::replug()
{
    std::lock_guard lock(mutex_);
    if (!plugged_ && verbose_)
        std::fprintf(stderr, "qfm-emulator: module plugged in\n");
    plugged_ = true;
}

std::uint64_t ModuleCore::generationForOpen() const
{
    std::lock_guard lock(mutex_);
    // ~0 marks a descriptor opened while unplugged.
    return plugged_ ? generation_ : ~std::uint64_t{0};
}

ModuleState ModuleCore::state(int openDescriptors) const
{
    std::lock_guard lock(mutex_);
    ModuleState state;
    state.plugged = plugged_;
    state.initialised = firmware_.initialised();
    state.openDescriptors = openDescriptors;
    state.commands = commands_;
    // The working slot is not an enrolled finger, so it is not counted.
    state.enrolled = static_cast<int>(firmware_.enrolled() - (firmware_.slot(kWorkingSlot) ? 1 : 0));
    state.pressesNeeded = firmware_.pressesNeeded();
    state.pressesTaken = firmware_.pressesTaken();
    state.capacity = firmware_.capacity();
    state.held = heldAnswers_;
    // Only what has passed: the rest of a capture in progress lies ahead.
    const Clock::duration ahead = std::max(busyUntil_ - Clock::now(), Clock::duration::zero());
    // If moduleTime_ is 5 s including a capture that ends 0.5 s from now, 4.5 s is reported.
    state.moduleTime = moduleTime_ - std::chrono::duration_cast<std::chrono::microseconds>(ahead);
    return state;
}

void ModuleCore::setPressesNeeded(int presses)
{
    std::lock_guard lock(mutex_);
    firmware_.setPressesNeeded(presses);
}

SystemRecord ModuleCore::systemRecord() const
{
    std::lock_guard lock(mutex_);
    return firmware_.systemRecord();
}

void ModuleCore::setSystemRecord(const SystemRecord& record)
{
    std::lock_guard lock(mutex_);
    firmware_.setSystemRecord(record);
}

std::optional<SlotContent> ModuleCore::slot(std::uint16_t id) const
{
    std::lock_guard lock(mutex_);
    return firmware_.slot(id);
}

bool ModuleCore::storeSlot(std::uint16_t id, const SlotContent& content)
{
    std::lock_guard lock(mutex_);
    return firmware_.storeSlot(id, content);
}

void ModuleCore::clearLibrary()
{
    std::lock_guard lock(mutex_);
    firmware_.clearLibrary();
}

void ModuleCore::injectFault(int command, FaultKind kind, FaultPhase phase, unsigned count, std::uint16_t status)
{
    std::lock_guard lock(mutex_);
    // A count of 0 arms nothing.
    if (count > 0)
        armed_.push_back({command, {kind, phase, status}, count});
}

void ModuleCore::clearFaults()
{
    std::lock_guard lock(mutex_);
    // Also drops faults and a hold already matched to the current exchange; heldAnswers_ is left
    // as it is.
    armed_.clear();
    exchange_.clear();
    holds_.clear();
    holdExchange_ = false;
}

void ModuleCore::holdNext(int command)
{
    std::lock_guard lock(mutex_);
    holds_.push_back(command);
}

void ModuleCore::releaseHolds()
{
    std::lock_guard lock(mutex_);
    ++releases_;
}

bool ModuleCore::releasedSince(unsigned long releases) const
{
    std::lock_guard lock(mutex_);
    return releases_ != releases;
}

void ModuleCore::holdEnded(bool timedOut)
{
    std::lock_guard lock(mutex_);
    // A hold that timed out abandons the exchange, so the transport starts over.
    --heldAnswers_;
    if (timedOut)
        transport_.reset();
}

std::vector<WireRecord> ModuleCore::wireLog() const
{
    std::lock_guard lock(mutex_);
    return {wireLog_.begin(), wireLog_.end()};
}

std::vector<CommandRecord> ModuleCore::commandLog() const
{
    std::lock_guard lock(mutex_);
    return {commandLog_.begin(), commandLog_.end()};
}

void ModuleCore::clearLogs()
{
    std::lock_guard lock(mutex_);
    wireLog_.clear();
    commandLog_.clear();
}

void ModuleCore::exchangeStarts(const std::vector<std::uint8_t>& block)
{
    // The command code is bytes 4 and 5; a block shorter than 6 bytes gets a code that still
    // matches holds and faults armed for any command.
    const int code = block.size() >= 6 ? readLe16(&block[4]) : kAnyCommand - 1;
    exchange_.clear();
    fromModuleSeen_ = false;
    const auto hold = std::find_if(holds_.begin(), holds_.end(),
                                   [code](int command) { return command == kAnyCommand || command == code; });
    // Only the first matching hold is used, one per exchange.
    holdExchange_ = hold != holds_.end();
    if (holdExchange_)
        holds_.erase(hold);
    // Each matching armed fault joins this exchange and loses one count; one armed with a count of
    // 2 fires on two exchanges.
    for (auto& armed : armed_) {
        if (armed.command == kAnyCommand || armed.command == code) {
            exchange_.push_back(armed.fault);
            --armed.remaining;
        }
    }
    armed_.erase(std::remove_if(armed_.begin(), armed_.end(), [](const ArmedFault& f) { return f.remaining == 0; }),
                 armed_.end());
}

void ModuleCore::blockArrived(const std::vector<std::uint8_t>& block)
{
    // One response fault per exchange: the first one armed.
    std::optional<FaultKind> responseFault;
    std::optional<std::uint16_t> statusWord;
    const auto found = std::find_if(exchange_.begin(), exchange_.end(),
                                    [](const ExchangeFault& f) { return isResponseFault(f.kind); });
    if (found != exchange_.end()) {
        responseFault = found->kind;
        if (found->kind == FaultKind::Status)
            statusWord = found->status;
        exchange_.erase(found);
    }
    const Clock::time_point began = Clock::now();
    // A Status fault passes only its word; any other response fault is passed as its kind.
    const Firmware::Outcome outcome =
        firmware_.execute(block, statusWord ? std::nullopt : responseFault, statusWord);
    ++commands_;
    const Clock::time_point done = Clock::now();
    // moduleTime_ grows by the real execution time plus the simulated busy time.
    busyUntil_ = done + outcome.busy;
    moduleTime_ += std::chrono::duration_cast<std::chrono::microseconds>(done - began + outcome.busy);
    append(commandLog_, CommandRecord{outcome.address, outcome.command, block, outcome.status});
    if (verbose_) {
        const std::string answer = outcome.framed ? "status " + std::to_string(outcome.status) : "its data block";
        std::fprintf(stderr, "qfm-emulator: command 0x%04X answered with %s%s%s\n", outcome.command, answer.c_str(),
                     responseFault ? ", fault " : "", responseFault ? faultKindName(*responseFault) : "");
    }
}

std::vector<std::uint8_t> ModuleCore::blockWanted(std::size_t length)
{
    // Marks that module data was fetched, so the next inbound wrapper of this exchange drops the
    // response faults.
    fromModuleSeen_ = true;
    return firmware_.take(length);
}

Disruption ModuleCore::disruption(TransportPhase transportPhase)
{
    const FaultPhase phase = faultPhaseOf(transportPhase);
    // The first inbound wrapper keeps the response faults; later ones of the same exchange remove
    // them.
    if (phase == FaultPhase::ResponseWrapper && fromModuleSeen_) {
        // A later inbound transaction of the same exchange: response faults no longer apply.
        exchange_.erase(std::remove_if(exchange_.begin(), exchange_.end(),
                                       [](const ExchangeFault& f) { return isResponsePhase(f.phase); }),
                        exchange_.end());
    }
    // Only the first fault armed for this phase that is not a response fault is used up.
    const auto found = std::find_if(exchange_.begin(), exchange_.end(), [phase](const ExchangeFault& f) {
        return f.phase == phase && !isResponseFault(f.kind);
    });
    if (found == exchange_.end())
        return {};
    const FaultKind kind = found->kind;
    exchange_.erase(found);
    if (verbose_)
        std::fprintf(stderr, "qfm-emulator: fault %s at %s\n", faultKindName(kind), faultPhaseName(phase));
    switch (kind) {
    case FaultKind::Unplug:
        // The module is unplugged as well, so later transfers of this generation also get ENODEV.
        unplugLocked();
        return fail(ENODEV);
    case FaultKind::Stall:
        return fail(EPIPE);
    case FaultKind::Timeout:
        return fail(ETIMEDOUT);
    case FaultKind::Interrupt:
        return fail(EINTR);
    case FaultKind::ShortData:
        return {Disruption::Kind::Short, 0};
    case FaultKind::CswTag:
        return {Disruption::Kind::BadTag, 0};
    case FaultKind::CswStatus:
        return {Disruption::Kind::BadStatus, 0};
    case FaultKind::CswResidue:
        return {Disruption::Kind::ZeroResidue, 0};
    // Other kinds cause no disruption at this phase.
    default:
        return {};
    }
}

}  // namespace qfm::emu
