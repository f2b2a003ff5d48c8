/*
 * Emulates the module's end of a usbfs bulk-only link, so the library's own transfers read their
 * answers from the fuzz input. serveModule takes the flags byte, resets the single file-scope
 * ModuleSide and returns a fixed descriptor. The replacement ioctl routes USBDEVFS_BULK requests
 * on that descriptor by endpoint direction to fromHost or toHost, and sends every other descriptor
 * to the kernel. ModuleSide cycles through phases: a 31-byte "USBC" wrapper leads either to
 * collecting host data or to serving a prepared answer, and a 13-byte status wrapper returns it to
 * waiting for the next wrapper. Answers are drawn from the input in order, optionally with their
 * framing repaired against the last collected request.
 */
#include "module_stub.h"

#include "PCUsb.h"
#include "PCommand.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <vector>

namespace qfm::fuzz {

namespace {

// High enough that no file of a fuzz run gets it.
constexpr int kModuleDescriptor = 0x7A00;
// Only writes of exactly this size that begin with "USBC" count as wrappers; their tag, length and
// direction are read at offsets 4, 8 and 15.
constexpr std::size_t kWrapperSize = 31;
// Signature at offset 0, tag at 4 and residue at 8; the last byte stays zero.
constexpr std::size_t kStatusSize = 13;
constexpr unsigned char kHostToModule = 0x86;  // command wrapper opcode of a write
// The two answers that are raw blocks rather than framed responses.
constexpr std::uint16_t kImageUpload = 0x1010;
constexpr std::uint16_t kNameList = 0x1050;

// One bulk-only transaction at a time: wrapper, data phase, status wrapper. A transfer the
// library cuts short ends the transaction; its next write is a new wrapper.
class ModuleSide {
public:
    // Resets every field first, so no phase, tag or request of an earlier run survives; next_ then
    // keeps pointing into the input's bytes for the whole exchange.
    void start(std::uint8_t flags, const FuzzInput &answers)
    {
        *this = ModuleSide{};
        flags_ = flags;
        next_ = answers.rest();
        left_ = answers.restSize();
    }

    int fromHost(const unsigned char *data, std::size_t len)
    {
        // In the data phase every write is appended, whatever its size; for example, with 64
        // announced and two writes of 32, the second write switches to Status.
        if (phase_ == Phase::FromHost) {
            request_.insert(request_.end(), data, data + len);
            if (request_.size() >= announced_)
                phase_ = Phase::Status;
            return static_cast<int>(len);
        }
        // Outside the data phase, a write that is not a proper wrapper is still reported as fully
        // written and drops back to waiting for a wrapper.
        if (len != kWrapperSize || std::memcmp(data, "USBC", 4) != 0) {
            phase_ = Phase::Wrapper;
            return static_cast<int>(len);
        }
        std::memcpy(tag_, data + 4, sizeof tag_);
        announced_ = readLe32(data + 8);
        // Any opcode other than the write opcode is treated as a read of announced_ bytes.
        outbound_ = data[15] == kHostToModule;
        if (outbound_) {
            request_.clear();
            // Resetting the count lets the first answer after this request be repaired against it.
            answersSinceRequest_ = 0;
            phase_ = Phase::FromHost;
        } else {
            // The answer is taken from the input when the wrapper arrives, so its length is fixed
            // before the first read.
            prepareAnswer();
            phase_ = Phase::ToHost;
        }
        return static_cast<int>(len);
    }

    int toHost(unsigned char *data, std::size_t len)
    {
        if (phase_ == Phase::ToHost) {
            const std::size_t n = std::min(len, answer_.size() - served_);
            if (n > 0)
                std::memcpy(data, answer_.data() + served_, n);
            served_ += n;
            // A short read ends the transaction without a status: with 64 announced but only 40
            // input bytes left, a 64-byte read returns 40 and the next write must be a new
            // wrapper.
            if (n < len)
                phase_ = Phase::Wrapper;
            else if (served_ == announced_)
                phase_ = Phase::Status;
            return static_cast<int>(n);
        }
        // Reads outside the data and status phases get nothing.
        if (phase_ != Phase::Status)
            return 0;
        phase_ = Phase::Wrapper;
        // Status bytes come straight from the input here, and there may be fewer than 13 once the
        // input runs out.
        if (flags_ & kWrappersFromInput)
            return static_cast<int>(take(data, std::min(len, kStatusSize)));
        // Outbound, the module echoes the announced length as residue.
        unsigned char status[kStatusSize] = {'U', 'S', 'B', 'S'};
        std::memcpy(status + 4, tag_, sizeof tag_);
        if (outbound_)
            writeLe32(status + 8, announced_);
        const std::size_t n = std::min(len, kStatusSize);
        std::memcpy(data, status, n);
        return static_cast<int>(n);
    }

private:
    enum class Phase { Wrapper, FromHost, ToHost, Status };

    // Copies at most len bytes and advances; at the end of the input it returns fewer, down to 0.
    std::size_t take(unsigned char *data, std::size_t len)
    {
        const std::size_t n = std::min(len, left_);
        if (n > 0)
            std::memcpy(data, next_, n);
        next_ += n;
        left_ -= n;
        return n;
    }

    void prepareAnswer()
    {
        // Bounded both by the announced length and by the input that is left; a shortfall is not
        // padded.
        answer_.assign(std::min<std::size_t>(announced_, left_), 0);
        take(answer_.data(), answer_.size());
        served_ = 0;
        // Only the first answer after a request is repaired, and only when the request holds a
        // whole framing; later answers stay raw.
        if ((flags_ & kRepairFraming) && answersSinceRequest_ == 0 && request_.size() >= kFraming)
            repair();
        ++answersSinceRequest_;
    }

    void repair()
    {
        // The command code sits at offset 4 of the request and the address at offset 2.
        const std::uint16_t command = readLe16(request_.data() + 4);
        if (command == kImageUpload)
            return;
        if (command != kNameList) {
            repairFraming(answer_.data(), answer_.size(), readLe16(request_.data() + 2), command);
            return;
        }
        if (answer_.size() < 2)
            return;
        // The first two bytes count the names: a count of 3 covers 48 + kNameListFraming bytes,
        // and CmdGenKM runs only when the answer holds all of them.
        const std::size_t listed = std::size_t{readLe16(answer_.data())} * 16 + kNameListFraming;
        if (listed <= answer_.size())
            CmdGenKM(answer_.data(), listed);
    }

    std::uint8_t flags_ = 0;
    const std::uint8_t *next_ = nullptr;
    std::size_t left_ = 0;
    Phase phase_ = Phase::Wrapper;
    unsigned char tag_[4] = {};
    std::uint32_t announced_ = 0;
    bool outbound_ = false;
    std::vector<std::uint8_t> request_;  // the last command packet
    // Only the value 0 lets repair run.
    int answersSinceRequest_ = 0;
    std::vector<std::uint8_t> answer_;
    std::size_t served_ = 0;
};

// One instance serves the whole run; serveModule resets it.
ModuleSide module;

}  // namespace

// The length at offset 6 is taken as found: a value of 50 gives a packet of 50 + kFraming bytes,
// checksummed only if size holds it. A packet smaller than kFraming is left untouched.
void repairFraming(unsigned char *packet, std::size_t size, std::uint16_t address, std::uint16_t command)
{
    if (size < kFraming)
        return;
    writeLe16(packet, kResponseHead);
    writeLe16(packet + 2, address);
    writeLe16(packet + 4, command);
    const std::size_t total = std::size_t{readLe16(packet + 6)} + kFraming;
    if (total <= size)
        CmdGenKM(packet, total);
}

int serveModule(FuzzInput &input)
{
    const std::uint8_t flags = input.byte();
    module.start(flags, input);
    contype = 1;
    return kModuleDescriptor;
}

void fetchCallerBlock(CallerBlockCommand command, const std::uint8_t *data, std::size_t size)
{
    FuzzInput input(data, size);
    // Read before serveModule so that the flags byte and the answers follow it; a length of 0
    // still allocates and runs the command.
    const unsigned int len = input.le16();
    std::unique_ptr<unsigned char[]> block(new unsigned char[len]);
    command(serveModule(input), 0, block.get(), len);
}

}  // namespace qfm::fuzz

// Takes the place of the C library's ioctl in the fuzz programs: the module's descriptor
// is served above, every other one goes to the kernel.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list args;
    va_start(args, request);
    // Every ioctl of this program is taken to carry one pointer argument.
    void *argument = va_arg(args, void *);
    va_end(args);
    if (fd != qfm::fuzz::kModuleDescriptor)
        return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
    // Other usbfs requests on the module's descriptor succeed and do nothing.
    if (request != USBDEVFS_BULK)
        return 0;
    auto *bulk = static_cast<usbdevfs_bulktransfer *>(argument);
    auto *data = static_cast<unsigned char *>(bulk->data);
    // Bit 7 of the endpoint marks a transfer to the host.
    return (bulk->ep & 0x80) ? qfm::fuzz::module.toHost(data, bulk->len) : qfm::fuzz::module.fromHost(data, bulk->len);
}
