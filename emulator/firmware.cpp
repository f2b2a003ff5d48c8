/*
 * Executes one request packet of the emulated module and prepares the bytes it answers with, which
 * the transport then reads out piece by piece through take(). Framed commands go through dispatch
 * to one handler each, and frameResponse wraps the handler's status and results in a packet padded
 * to a regular or long carrier; the image and the name list go out as raw blocks. State kept
 * across calls is the slot library, the system record with its applied capacity, the enrolment in
 * progress, and the last capture with its freshness flag. An armed fault kind alters either the
 * framing or, for the finger list, template and image lengths, the results themselves.
 */
#include "firmware.h"

#include "packet.h"

#include <algorithm>

namespace qfm::emu {

namespace {

constexpr std::size_t kOversizeList = 3500;      // callers hold 3000 bytes of finger list
constexpr std::size_t kOversizeTemplate = 1500;  // callers hold 1024 bytes of template
constexpr std::uint32_t kOversizeImage = 262144 + kImageWidth;  // callers hold 262144 bytes of image
constexpr std::size_t kMatchScoreSlots = 20;     // two per template, ten templates

bool isLengthFault(std::optional<FaultKind> fault)
{
    // InnerLength and Oversize count here too, so on commands whose results hold no inner length
    // they fall back to the plain Length corruption of the framing.
    return fault == FaultKind::Length || fault == FaultKind::InnerLength || fault == FaultKind::Oversize;
}

// Whether the fault alters a length inside the command's results (the command applies it)
// rather than the packet's framing.
bool altersResults(std::uint16_t code, std::optional<FaultKind> fault)
{
    switch (code) {
    case command::kGetFingerList:
    case command::kUpload:
        // For these commands lengthPrefixed or getImage applies the kind, and execute then frames
        // the answer without a fault.
        return fault == FaultKind::InnerLength || fault == FaultKind::Oversize;
    case command::kGetImage:
        return fault == FaultKind::Oversize;
    default:
        return false;
    }
}

// The response packet in its carrier, altered as the fault asks.
std::vector<std::uint8_t> frameResponse(std::uint16_t address, std::uint16_t code, std::uint16_t status,
                                        const std::vector<std::uint8_t>& results, std::size_t carrier,
                                        std::optional<FaultKind> fault)
{
    Packet packet{kResponseHead, address, code, {}};
    putLe16(packet.payload, status);
    putLe16(packet.payload, 0);  // a field of the module's own; the host ignores it
    packet.payload.insert(packet.payload.end(), results.begin(), results.end());
    // Head, address and command are altered before framing, so the packet stays otherwise well
    // formed; the checksum and length faults below change the bytes after framing.
    if (fault == FaultKind::Head)
        packet.head = kRequestHead;
    if (fault == FaultKind::Address)
        ++packet.address;
    if (fault == FaultKind::Command)
        ++packet.command;
    std::vector<std::uint8_t> bytes = framePacket(packet);
    if (fault == FaultKind::Checksum)
        ++bytes[bytes.size() - 2];
    if (isLengthFault(fault))
        writeLe16(&bytes[6], static_cast<std::uint16_t>(carrier == kRegularCarrier ? 200 : 6000));
    // Pads with zeros up to the carrier size; an answer longer than the carrier is kept whole.
    bytes.resize(std::max(carrier, bytes.size()));
    return bytes;
}

// Results that start with a 16-bit length: the fault decides what that length claims.
std::vector<std::uint8_t> lengthPrefixed(std::vector<std::uint8_t> body, std::size_t trailing, std::size_t oversize,
                                         std::optional<FaultKind> fault)
{
    if (fault == FaultKind::Oversize)
        body.resize(std::max(body.size(), oversize));
    std::uint16_t declared = static_cast<std::uint16_t>(body.size());
    if (fault == FaultKind::InnerLength)
        declared = static_cast<std::uint16_t>(4 + 2 + body.size() + trailing + 100);
    std::vector<std::uint8_t> results;
    putLe16(results, declared);
    results.insert(results.end(), body.begin(), body.end());
    return results;
}

}  // namespace

SystemRecord defaultSystemRecord()
{
    SystemRecord record{};
    // Record layout: slot count at offset 0 (100), baud rate as four little-endian bytes at offset
    // 8, and one byte at offset 12; setSysinfo checks the same fields.
    writeLe16(&record[0], 100);
    const std::uint32_t baud = 115200;
    for (int i = 0; i < 4; ++i)
        record[8 + i] = static_cast<std::uint8_t>(baud >> (8 * i));
    record[12] = 50;
    return record;
}

Firmware::Firmware(Sensor& sensor, int pressesNeeded)
    : sensor_(sensor), pressesNeeded_(pressesNeeded), system_(defaultSystemRecord())
{
    applySystemRecord();
}

Firmware::Outcome Firmware::execute(const std::vector<std::uint8_t>& request, std::optional<FaultKind> fault,
                                    std::optional<std::uint16_t> statusWord)
{
    prepared_.clear();
    // Dropping the previous answer here means that bytes the host never read cannot leak into this
    // one.
    taken_ = 0;
    const std::optional<Packet> packet = parsePacket(request);
    if (!packet || packet->head != kRequestHead) {
        // Answer what can be read of a garbled request so the host sees a refusal, not silence.
        Outcome outcome;
        outcome.status = statusWord.value_or(status::kBadPacket);
        if (request.size() >= 6) {
            outcome.address = readLe16(&request[2]);
            outcome.command = readLe16(&request[4]);
        }
        prepared_ = frameResponse(outcome.address, outcome.command, outcome.status, {}, kRegularCarrier, fault);
        return outcome;
    }

    Outcome outcome;
    outcome.address = packet->address;
    outcome.command = packet->command;
    // Before a successful init only InitDevice is carried out; every other command is still
    // answered, with kNotInitialised or a zero block.
    const bool allowed = initialised_ || packet->command == command::kInitDevice;
    outcome.framed = packet->command != command::kUpImage && packet->command != command::kGetNameList;
    switch (packet->command) {
    case command::kUpImage:
        // A raw block with no status word: the last capture's image, or zeros of the image size
        // when refused or when nothing has been captured yet. Neither statusWord nor the fault is
        // applied here.
        prepared_ = allowed && lastCapture_ ? lastCapture_->image : std::vector<std::uint8_t>(kImageSize);
        return outcome;
    case command::kGetNameList:
        // A refused name list is all zeros, 16 bytes per slot plus 4.
        prepared_ = allowed ? nameListBlock(fault) : std::vector<std::uint8_t>(16u * capacity() + 4);
        return outcome;
    default:
        break;
    }
    // Only getImage is handed busy, so every other command leaves it as it was.
    const Answer answer = allowed ? dispatch(packet->command, packet->payload, fault, outcome.busy)
                                  : Answer{status::kNotInitialised, {}};
    const bool long_ = packet->command == command::kGetFingerList || packet->command == command::kUpload;
    // An armed status word replaces the handler's status but leaves its results as they are.
    outcome.status = statusWord.value_or(answer.status);
    prepared_ = frameResponse(packet->address, packet->command, outcome.status, answer.results,
                              long_ ? kLongCarrier : kRegularCarrier,
                              altersResults(packet->command, fault) ? std::nullopt : fault);
    return outcome;
}

std::vector<std::uint8_t> Firmware::take(std::size_t length)
{
    std::vector<std::uint8_t> bytes(length);
    // Returns exactly length bytes: what is left of the prepared answer, then zeros. taken_ grows
    // only by the part copied, so it never passes prepared_.size(), and a read after the end gives
    // all zeros.
    const std::size_t available = std::min(length, prepared_.size() - taken_);
    std::copy_n(prepared_.begin() + static_cast<std::ptrdiff_t>(taken_), available, bytes.begin());
    taken_ += available;
    return bytes;
}

void Firmware::reset()
{
    // lastCapture_ and features_ survive a reset, and the library keeps its templates except those
    // cut off by a smaller capacity.
    initialised_ = false;
    enrolment_.reset();
    prepared_.clear();
    taken_ = 0;
    applySystemRecord();
}

void Firmware::setSystemRecord(const SystemRecord& record)
{
    // Unlike the kSetSysinfo command, this applies the record at once.
    system_ = record;
    applySystemRecord();
}

void Firmware::applySystemRecord()
{
    capacity_ = readLe16(&system_[0]);
    // Drops the slots from the new capacity up to the working slot while keeping the working slot
    // itself; e.g. lowering capacity from 100 to 30 erases slots 30 to 99.
    library_.erase(library_.lower_bound(capacity_), library_.lower_bound(kWorkingSlot));
}

std::optional<SlotContent> Firmware::slot(std::uint16_t id) const
{
    const auto found = library_.find(id);
    if (found == library_.end())
        return std::nullopt;
    return found->second;
}

bool Firmware::storeSlot(std::uint16_t id, const SlotContent& content)
{
    if (!validSlot(id))
        return false;
    library_[id] = content;
    return true;
}

bool Firmware::validSlot(std::uint16_t id) const
{
    // The working slot is valid at any capacity but lies outside the range that the finger list,
    // search and delete cover.
    return id < capacity() || id == kWorkingSlot;
}

Firmware::Answer Firmware::dispatch(std::uint16_t code, const std::vector<std::uint8_t>& payload,
                                    std::optional<FaultKind> fault, std::chrono::milliseconds& busy)
{
    switch (code) {
    case command::kInitDevice:
        return initDevice(payload);
    case command::kGetSysinfo:
        return {status::kOk, std::vector<std::uint8_t>(system_.begin(), system_.end())};
    case command::kSetSysinfo:
        return setSysinfo(payload);
    case command::kGetImage:
        return getImage(fault, busy);
    case command::kCancel:
        // Abandons an enrolment in progress, so the next enroll starts counting presses anew.
        enrolment_.reset();
        return {status::kOk, {}};
    case command::kGetEmptyId:
        return getEmptyId(payload);
    case command::kGetFingerList:
        return fingerList(fault);
    case command::kEnroll:
        return enroll(payload);
    case command::kSearch:
        return search();
    case command::kDelete:
        return deleteRange(payload);
    case command::kDownload:
        return download(payload);
    case command::kUpload:
        return upload(payload, fault);
    case command::kMatch:
        return match(payload);
    case command::kIapClearFlag:
    case command::kIapDownData:
        return {status::kOk, {}};
    case command::kFactory:
        system_ = defaultSystemRecord();  // like any written record, in effect from the next reset
        // Empties the whole library at once, working slot included, while capacity stays as it was
        // until the next reset.
        library_.clear();
        return {status::kOk, {}};
    default:
        return {status::kUnknownCommand, {}};
    }
}

Firmware::Answer Firmware::initDevice(const std::vector<std::uint8_t>& payload)
{
    if (payload.size() != 4)
        return {status::kBadParameter, {}};
    // The password is a little-endian 32-bit word that must be 0; any other value gives
    // kBadPassword and leaves the module uninitialised.
    if (readLe32(payload.data()) != 0)
        return {status::kBadPassword, {}};
    initialised_ = true;
    return {status::kOk, {}};
}

Firmware::Answer Firmware::setSysinfo(const std::vector<std::uint8_t>& payload)
{
    if (payload.size() != 32)
        return {status::kBadParameter, {}};
    const std::uint16_t slots = readLe16(&payload[0]);
    const std::uint32_t baud = readLe32(&payload[8]);
    // Example: slots 50, baud 57600 (6 × 9600) and an offset-12 byte of 80 pass, while baud 14400
    // fails the 9600 test.
    if (slots < 30 || slots > 100 || baud > 921600 || baud % 9600 != 0 || payload[12] > 100)
        return {status::kBadParameter, {}};
    // The module applies its system parameters when it restarts: the library keeps its
    // capacity until the next reset.
    std::copy(payload.begin(), payload.end(), system_.begin());
    return {status::kOk, {}};
}

Firmware::Answer Firmware::getImage(std::optional<FaultKind> fault, std::chrono::milliseconds& busy)
{
    busy = sensor_.captureTime();
    lastCapture_ = sensor_.capture();
    // A fresh capture allows one enroll step, and enroll clears the flag.
    captureFresh_ = true;
    const auto length = static_cast<std::uint32_t>(lastCapture_->image.size());
    std::vector<std::uint8_t> results;
    // Results: the image length as 32 bits (the Oversize value when that fault is armed), then the
    // press score; the capture is kept even when no finger was on it.
    putLe32(results, fault == FaultKind::Oversize ? kOversizeImage : length);
    results.push_back(lastCapture_->score);
    return {lastCapture_->finger ? status::kOk : status::kNoFinger, results};
}

Firmware::Answer Firmware::getEmptyId(const std::vector<std::uint8_t>& payload)
{
    if (payload.size() != 2)
        return {status::kBadParameter, {}};
    const std::uint16_t slots = capacity();
    std::uint16_t start = readLe16(payload.data());
    // A start out of range falls back to 0, and the search then wraps round: with 100 slots and
    // start 98, after 98 and 99 it tries 0. With no slots the loop is skipped and the library
    // counts as full.
    if (start >= slots)
        start = 0;
    std::vector<std::uint8_t> results;
    for (std::uint16_t i = 0; i < slots; ++i) {
        const auto id = static_cast<std::uint16_t>((start + i) % slots);
        if (!library_.count(id)) {
            putLe16(results, id);
            return {status::kOk, results};
        }
    }
    putLe16(results, 0xFFFF);
    return {status::kLibraryFull, results};
}

Firmware::Answer Firmware::fingerList(std::optional<FaultKind> fault) const
{
    // One byte per slot: 1 holds a template, 0 is empty.
    std::vector<std::uint8_t> occupied(capacity());
    for (const auto& entry : library_) {
        // Slots at or above capacity, such as the working slot, are left out.
        if (entry.first < occupied.size())
            occupied[entry.first] = 1;
    }
    return {status::kOk, lengthPrefixed(std::move(occupied), 0, kOversizeList, fault)};
}

Firmware::Answer Firmware::enroll(const std::vector<std::uint8_t>& payload)
{
    if (payload.size() != 18)
        return {status::kBadParameter, {}};
    const std::uint16_t id = readLe16(payload.data());
    // This id only extracts the capture's minutiae for a later match and stores nothing.
    if (id == kExtractOnly)
        return extractFeatures();
    if (!validSlot(id))
        return {status::kBadSlot, {}};
    if (const auto refusal = missingFinger())
        return {*refusal, {}};
    if (!captureFresh_)
        return {status::kNoImage, {}};
    // Freshness is spent before the score check, so a poor press also needs a new capture.
    captureFresh_ = false;
    if (lastCapture_->score < status::kPoorScore)
        return {status::kPoorImage, {}};
    // A new enrolment starts when none is running or another slot is named, and it binds to the
    // finger of this press; enrolling into the working slot first clears what that slot held.
    if (!enrolment_ || enrolment_->slot != id) {
        enrolment_ = Enrolment{id, lastCapture_->identity, 0};
        if (id == kWorkingSlot)
            library_.erase(kWorkingSlot);
    }
    if (enrolment_->identity != lastCapture_->identity)
        return {status::kOtherFinger, {}};
    // Presses of another finger are refused without being counted. With pressesNeeded_ 3, the
    // first two accepted presses answer kPressAgain and the third stores the template.
    if (++enrolment_->presses < pressesNeeded_)
        return {status::kPressAgain, {}};
    SlotContent content;
    // Each completed enrolment bumps enrolments_, so templates of the same finger differ from one
    // enrolment to the next.
    content.templ = buildTemplate(enrolment_->identity, ++enrolments_);
    // The name is the bytes after the 2-byte slot id.
    std::copy_n(payload.begin() + 2, content.name.size(), content.name.begin());
    library_[id] = std::move(content);
    enrolment_.reset();
    return {status::kOk, {}};
}

std::optional<std::uint16_t> Firmware::missingFinger() const
{
    if (!lastCapture_)
        return status::kNoImage;
    if (!lastCapture_->finger)
        return status::kNoFinger;
    return std::nullopt;
}

Firmware::Answer Firmware::extractFeatures()
{
    if (const auto refusal = missingFinger())
        return {*refusal, {}};
    features_ = lastCapture_->features;
    return {status::kOk, {}};
}

Firmware::Answer Firmware::search()
{
    if (const auto refusal = missingFinger())
        return {*refusal, {}};
    std::uint16_t bestId = 0xFFFF, bestScore = 0;
    for (const auto& [id, content] : library_) {
        // Only slots below capacity are searched, so the working slot never matches.
        if (id >= capacity())
            continue;
        const std::uint16_t score = matchScore(lastCapture_->features, content.templ.data(), content.templ.size());
        // Strictly greater, so on a tie the lower id wins, since the ordered map visits it first.
        if (score > bestScore) {
            bestScore = score;
            bestId = id;
        }
    }
    const bool found = bestScore >= status::kMatchThreshold;
    std::vector<std::uint8_t> results;
    putLe16(results, found ? bestId : 0xFFFF);
    // The best score is reported even when it stays under the threshold; the name is then all
    // zeros.
    putLe16(results, bestScore);
    const Name name = found ? library_.at(bestId).name : Name{};
    results.insert(results.end(), name.begin(), name.end());
    return {found ? status::kOk : status::kNoMatch, results};
}

Firmware::Answer Firmware::deleteRange(const std::vector<std::uint8_t>& payload)
{
    if (payload.size() != 4)
        return {status::kBadParameter, {}};
    const std::uint16_t first = readLe16(&payload[0]);
    const std::uint16_t last = readLe16(&payload[2]);
    // The range is inclusive, and the working slot cannot be deleted this way because last must be
    // below capacity.
    if (first > last || last >= capacity())
        return {status::kBadSlot, {}};
    library_.erase(library_.lower_bound(first), library_.upper_bound(last));
    return {status::kOk, {}};
}

Firmware::Answer Firmware::download(const std::vector<std::uint8_t>& payload)
{
    if (payload.size() < 4)
        return {status::kBadParameter, {}};
    const std::uint16_t id = readLe16(&payload[0]);
    const std::size_t length = readLe16(&payload[2]);
    // Payload: slot id, template length, the template itself, then 16 name bytes; the length must
    // be from 1 to kTemplateSize.
    if (length == 0 || length > kTemplateSize || payload.size() != 4 + length + 16)
        return {status::kBadParameter, {}};
    if (!validSlot(id))
        return {status::kBadSlot, {}};
    SlotContent content;
    content.templ.assign(payload.begin() + 4, payload.begin() + 4 + static_cast<std::ptrdiff_t>(length));
    std::copy_n(payload.begin() + 4 + static_cast<std::ptrdiff_t>(length), content.name.size(), content.name.begin());
    library_[id] = std::move(content);
    return {status::kOk, {}};
}

Firmware::Answer Firmware::upload(const std::vector<std::uint8_t>& payload, std::optional<FaultKind> fault) const
{
    if (payload.size() != 2)
        return {status::kBadParameter, {}};
    const std::uint16_t id = readLe16(payload.data());
    if (!validSlot(id))
        return {status::kBadSlot, {}};
    const auto found = library_.find(id);
    if (found == library_.end())
        return {status::kSlotEmpty, {}};
    const SlotContent& content = found->second;
    // trailing is the name size, so an InnerLength claim also counts the name appended below.
    std::vector<std::uint8_t> results = lengthPrefixed(content.templ, content.name.size(), kOversizeTemplate, fault);
    results.insert(results.end(), content.name.begin(), content.name.end());
    return {status::kOk, results};
}

Firmware::Answer Firmware::match(const std::vector<std::uint8_t>& payload)
{
    if (payload.size() < 2)
        return {status::kBadParameter, {}};
    const std::size_t count = readLe16(payload.data());
    // Each template takes a full kTemplateSize bytes; a count of 0 passes with a 2-byte payload
    // and scores nothing.
    if (payload.size() != 2 + count * kTemplateSize)
        return {status::kBadParameter, {}};
    // Features come only from an enroll with the extract-only id.
    if (!features_)
        return {status::kNoFeatures, {}};
    std::vector<std::uint16_t> scores(kMatchScoreSlots);
    std::uint16_t best = 0;
    // Scores go to the even slots and the odd ones stay 0, and templates beyond the tenth are not
    // scored; e.g. count 3 fills slots 0, 2 and 4.
    for (std::size_t t = 0; t < count && 2 * t < scores.size(); ++t) {
        scores[2 * t] = matchScore(*features_, &payload[2 + t * kTemplateSize], kTemplateSize);
        best = std::max(best, scores[2 * t]);
    }
    std::vector<std::uint8_t> results;
    for (std::uint16_t score : scores)
        putLe16(results, score);
    return {best >= status::kMatchThreshold ? status::kOk : status::kNoMatch, results};
}

std::vector<std::uint8_t> Firmware::nameListBlock(std::optional<FaultKind> fault) const
{
    const std::uint16_t slots = capacity();
    std::vector<std::uint8_t> block;
    // Block: the slot count, one name per slot (zeros for empty slots), then a 16-bit checksum
    // over everything before it.
    putLe16(block, slots);
    for (std::uint16_t id = 0; id < slots; ++id) {
        const auto found = library_.find(id);
        const Name name = found == library_.end() ? Name{} : found->second.name;
        block.insert(block.end(), name.begin(), name.end());
    }
    putLe16(block, checksum(block.data(), block.size()));
    if (fault == FaultKind::Checksum)
        ++block[block.size() - 2];
    if (isLengthFault(fault))
        writeLe16(&block[0], static_cast<std::uint16_t>(slots * 4));
    return block;
}

}  // namespace qfm::emu
