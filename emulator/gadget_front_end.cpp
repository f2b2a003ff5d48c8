/*
 * Runs the gadget with two threads that share state under mutex_ and signal each other through
 * changed_. The control thread owns ep0_: it plugs in by writing the descriptor block, polls ep0
 * and an eventfd, handles configuration, disconnection and class requests, and pulls out on
 * request or on shutdown. The bulk thread waits for a configuration it has not served yet, opens
 * and configures both endpoint files, then reads command wrappers and either relays the module's
 * commands through ModuleCore or answers them as SCSI probes. Pulling out interrupts the bulk
 * thread with SIGUSR1 until it has closed the endpoint files, and only then closes ep0.
 */
#include "gadget_front_end.h"

#include "gadget_descriptors.h"
#include "module_core.h"
#include "packet.h"
#include "transport.h"

#include <linux/usb/gadgetfs.h>

#include <endian.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace qfm::emu {

namespace {

constexpr char kEndpointInFile[] = "ep1in-bulk";
constexpr char kEndpointOutFile[] = "ep1out-bulk";
constexpr std::size_t kHighSpeedPacket = 512;
// The two class requests of bulk-only mass storage: Get Max LUN and Bulk-Only Mass Storage Reset.
constexpr std::uint8_t kGetMaxLun = 0xFE;
constexpr std::uint8_t kBulkOnlyReset = 0xFF;
// Interrupts the bulk thread's endpoint I/O (gadgetfs then fails it with EINTR).
constexpr int kInterruptSignal = SIGUSR1;
// How often a failed plug-in is tried again, and the bulk thread interrupted again.
constexpr auto kRetry = std::chrono::milliseconds(200);

// The handler does nothing; it exists only so that SIGUSR1 interrupts a blocked call instead of
// ending the process, which is the default action.
void ignoreSignal(int) {}

// One request on an endpoint file: gadgetfs moves a whole write, or reads until `length`
// bytes or a short packet came.
std::optional<std::vector<std::uint8_t>> readRequest(int fd, std::size_t length)
{
    // The buffer is sized to what the caller wants and shrunk to what came, so a short result
    // marks the end of a short packet.
    std::vector<std::uint8_t> data(length);
    const ssize_t n = read(fd, data.data(), data.size());
    if (n < 0)
        return std::nullopt;
    data.resize(static_cast<std::size_t>(n));
    return data;
}

bool writeRequest(int fd, const std::vector<std::uint8_t>& data)
{
    // A partial write counts as a failure.
    return write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

// gadgetfs halts an endpoint that is used against its direction.
void halt(int in, int out, unsigned endpoint)
{
    char none = 0;
    // Bit 0x80 marks an IN endpoint; a zero-length read on it, or a zero-length write on an OUT
    // one, is use against its direction.
    if (endpoint & 0x80)
        (void)!read(in, &none, 0);
    else
        (void)!write(out, &none, 0);
}

}  // namespace

GadgetFrontEnd::GadgetFrontEnd(ModuleCore& core, std::string gadgetfs, std::string controller, bool verbose)
    : core_(core), gadgetfs_(std::move(gadgetfs)), controller_(std::move(controller)), verbose_(verbose)
{
    // Installed before any thread starts, so a pthread_kill from pullOut never meets the default
    // action.
    struct sigaction interrupt {};
    interrupt.sa_handler = ignoreSignal;  // no SA_RESTART: blocked endpoint I/O returns EINTR
    sigemptyset(&interrupt.sa_mask);
    sigaction(kInterruptSignal, &interrupt, nullptr);
    // Its counter is what wakes the control thread's poll on plug changes and on shutdown.
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ < 0)
        throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    // A throwing constructor runs no destructor, so the eventfd is closed here before the
    // exception goes on.
    try {
        plugIn();
    } catch (...) {
        close(wakeFd_);
        throw;
    }
    // Started only after plugIn has set ep0_, so the control thread begins with the gadget on the
    // bus.
    control_ = std::thread(&GadgetFrontEnd::serveControl, this);
    bulk_ = std::thread(&GadgetFrontEnd::serveBulk, this);
}

GadgetFrontEnd::~GadgetFrontEnd()
{
    {
        std::lock_guard lock(mutex_);
        // Setting stopping_ under the lock, then notifying and writing the eventfd, wakes the bulk
        // thread from its wait and the control thread from its poll.
        stopping_ = true;
    }
    changed_.notify_all();
    const std::uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
    // The control thread takes the gadget off the bus, which fails the bulk thread's I/O.
    control_.join();
    // Joined after the control thread, whose pullOut is what frees the bulk thread from blocked
    // endpoint I/O.
    bulk_.join();
    close(wakeFd_);
}

int GadgetFrontEnd::openDescriptors() const
{
    std::lock_guard lock(mutex_);
    // Configured alone gives 0 until the bulk thread has opened the endpoints for that
    // configuration.
    return configured_ && serving_ ? 1 : 0;
}

void GadgetFrontEnd::plugChanged(bool plugged)
{
    {
        std::lock_guard lock(mutex_);
        // Only the wish is recorded; the control thread does the plugging, so ep0_ changes in that
        // thread alone.
        wantPlugged_ = plugged;
    }
    const std::uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
}

void GadgetFrontEnd::log(const char* format, ...) const
{
    if (!verbose_)
        return;
    va_list args;
    va_start(args, format);
    std::fputs("qfm-gadget: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

void GadgetFrontEnd::plugIn()
{
    const std::string path = gadgetfs_ + "/" + controller_;
    // Opening the controller's file is not enough: the descriptor block must be written before the
    // gadget exists.
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    const std::vector<std::uint8_t> configuration = gadgetDeviceConfiguration();
    if (!writeRequest(fd, configuration)) {
        // errno is saved because close may overwrite it.
        const int error = errno;
        close(fd);
        throw std::runtime_error("cannot configure " + path + ": " + std::strerror(error));
    }
    // ep0_ is set only after the write succeeded; on any failure the caller sees the exception and
    // ep0_ stays -1.
    ep0_ = fd;
    log("plugged in on %s", controller_.c_str());
}

void GadgetFrontEnd::pullOut()
{
    // gadgetfs tears the endpoint files down when ep0 closes, and waits for I/O that is
    // blocked on them: the bulk thread lets go of them first.
    std::unique_lock lock(mutex_);
    // Cleared first, so the interrupted bulk thread returns from serveTransactions and serveBulk
    // does not reopen the endpoints.
    configured_ = false;
    // A signal can arrive before the bulk thread blocks in I/O, so it is sent again every 200 ms
    // until the bulk thread reports the files closed.
    while (endpointsOpen_) {
        pthread_kill(bulk_.native_handle(), kInterruptSignal);
        changed_.wait_for(lock, kRetry);
    }
    lock.unlock();
    // Closing ep0 takes the gadget off the bus.
    close(ep0_);
    ep0_ = -1;
    configured(false);
    log("pulled out");
}

void GadgetFrontEnd::serveControl()
{
    // Each round brings ep0_ in line with wantPlugged_, then waits for the eventfd or an ep0
    // event.
    for (;;) {
        bool plugged;
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                break;
            plugged = wantPlugged_;
        }
        // ep0_ is changed only by this thread once the threads run, so it is read here without the
        // lock.
        if (plugged && ep0_ < 0) {
            try {
                plugIn();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "qfm-gadget: %s\n", e.what());
            }
        } else if (!plugged && ep0_ >= 0) {
            pullOut();
        }
        // A plug-in that failed (the controller still busy) is tried again.
        const int timeout = plugged && ep0_ < 0 ? static_cast<int>(kRetry.count()) : -1;
        // While unplugged, only the eventfd is polled (one entry), so the -1 descriptor is never
        // passed.
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {ep0_, POLLIN, 0}};
        // A failed poll, such as one cut short by a signal, just starts the next round.
        if (poll(fds, ep0_ >= 0 ? 2 : 1, timeout) < 0)
            continue;
        if (fds[0].revents & POLLIN) {
            // Reading resets the eventfd counter, so the next poll does not wake at once.
            std::uint64_t count;
            (void)!read(wakeFd_, &count, sizeof count);
        }
        if (ep0_ >= 0 && (fds[1].revents & POLLIN))
            handleEvents();
    }
    // On shutdown the gadget leaves the bus before the thread ends.
    if (ep0_ >= 0)
        pullOut();
}

void GadgetFrontEnd::handleEvents()
{
    // Up to five queued events are read at once; the byte count divided by the event size gives
    // how many came.
    usb_gadgetfs_event events[5];
    const ssize_t n = read(ep0_, events, sizeof events);
    if (n < 0) {
        // EAGAIN and EINTR are expected and not logged.
        if (errno != EAGAIN && errno != EINTR)
            log("ep0 events: %s", std::strerror(errno));
        return;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof events[0]; ++i) {
        switch (events[i].type) {
        case GADGETFS_CONNECT:
            log("connected, speed %d", static_cast<int>(events[i].u.speed));
            break;
        case GADGETFS_DISCONNECT: {
            // A USB reset reaches gadgetfs as a disconnection: the module restarts.
            log("bus reset or disconnection");
            std::uint64_t generation;
            {
                std::lock_guard lock(mutex_);
                // The generation is taken before configured(false), so the reset reaches the
                // module only if that configuration's generation is still current; otherwise
                // ModuleCore answers ENODEV and changes nothing.
                generation = generation_;
            }
            configured(false);
            WireRecord reset;
            reset.op = WireOp::Reset;
            core_.control(generation, reset);
            break;
        }
        case GADGETFS_SETUP:
            handleSetup(events[i].u.setup);
            break;
        default:
            break;
        }
    }
}

void GadgetFrontEnd::handleSetup(const usb_ctrlrequest& setup)
{
    const bool in = setup.bRequestType & USB_DIR_IN;
    const unsigned type = setup.bRequestType & USB_TYPE_MASK;
    // wValue and wLength are little-endian in the setup packet.
    const std::uint16_t value = le16toh(setup.wValue);
    const std::uint16_t length = le16toh(setup.wLength);
    char none = 0;
    // Replies are cut to wLength: a host that asks for 2 bytes of the 30-byte product string gets
    // only its length and type bytes.
    auto reply = [&](std::vector<std::uint8_t> data) {
        data.resize(std::min<std::size_t>(data.size(), length));
        if (!writeRequest(ep0_, data))
            log("ep0 reply: %s", std::strerror(errno));
    };
    if (type == USB_TYPE_STANDARD && setup.bRequest == USB_REQ_SET_CONFIGURATION) {
        (void)!read(ep0_, &none, 0);  // a read acknowledges a request without data
        // wValue 0 means unconfigured; any other value counts as a new configuration and wakes the
        // bulk thread.
        configured(value != 0);
        return;
    }
    // Accepted without looking at the alternate setting.
    if (type == USB_TYPE_STANDARD && setup.bRequest == USB_REQ_SET_INTERFACE) {
        (void)!read(ep0_, &none, 0);
        return;
    }
    // The low byte of wValue is the string index; other descriptor types and unknown indices fall
    // through to the stall.
    if (type == USB_TYPE_STANDARD && setup.bRequest == USB_REQ_GET_DESCRIPTOR && (value >> 8) == USB_DT_STRING) {
        if (auto text = gadgetString(static_cast<std::uint8_t>(value))) {
            reply(*text);
            return;
        }
    }
    // The byte is the highest LUN number, so 0 means one unit.
    if (type == USB_TYPE_CLASS && setup.bRequest == kGetMaxLun && in) {
        reply({0});  // one logical unit
        return;
    }
    if (type == USB_TYPE_CLASS && setup.bRequest == kBulkOnlyReset && !in) {
        // Each transaction starts from its wrapper, so there is nothing to throw away.
        (void)!read(ep0_, &none, 0);
        return;
    }
    // Every request not handled above is stalled.
    log("stalls control request %02x.%02x", setup.bRequestType, setup.bRequest);
    // gadgetfs stalls ep0 when it is used against the request's direction.
    if (in)
        (void)!read(ep0_, &none, 0);
    else
        (void)!write(ep0_, &none, 0);
}

void GadgetFrontEnd::configured(bool on)
{
    {
        std::lock_guard lock(mutex_);
        configured_ = on;
        serving_ = false;  // until the bulk thread has the endpoints of this configuration
        if (on) {
            // Counts every SET_CONFIGURATION, even a repeated one, so the bulk thread sets the
            // endpoints up again each time.
            ++configurations_;
            // If the module is unplugged this generation does not match the core's, so every
            // transfer of this configuration gets ENODEV.
            generation_ = core_.generationForOpen();
        }
    }
    if (on)
        log("configured");
    changed_.notify_all();
}

void GadgetFrontEnd::serveBulk()
{
    // The configuration count last set up; the wait passes only for a newer one.
    std::uint64_t served = 0;
    for (;;) {
        std::uint64_t generation;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || (configured_ && configurations_ != served); });
            if (stopping_)
                return;
            served = configurations_;
            generation = generation_;
        }
        // Opens one endpoint file and writes its descriptors; on failure the file is closed and -1
        // returned.
        auto openEndpoint = [&](const char* name, std::uint8_t address) {
            const std::string path = gadgetfs_ + "/" + name;
            const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd >= 0 && writeRequest(fd, gadgetEndpointConfiguration(address)))
                return fd;
            std::fprintf(stderr, "qfm-gadget: cannot set up %s: %s\n", path.c_str(), std::strerror(errno));
            if (fd >= 0)
                close(fd);
            return -1;
        };
        {
            std::lock_guard lock(mutex_);
            // Checked again under the lock that sets endpointsOpen_: either pullOut sees the files
            // held and waits, or this thread sees it pulled out and opens nothing.
            if (!configured_)
                continue;  // pulled out meanwhile
            endpointsOpen_ = true;
        }
        const int in = openEndpoint(kEndpointInFile, kEndpointIn);
        const int out = openEndpoint(kEndpointOutFile, kEndpointOut);
        if (in >= 0 && out >= 0) {
            {
                std::lock_guard lock(mutex_);
                // Serving is claimed only if no unplug or newer configuration came while the files
                // were opened.
                serving_ = configured_ && configurations_ == served;
            }
            serveTransactions(in, out, generation);
        }
        if (in >= 0)
            close(in);
        if (out >= 0)
            close(out);
        {
            std::lock_guard lock(mutex_);
            // Cleared only after both files are closed, which ends pullOut's waiting loop.
            endpointsOpen_ = false;
            serving_ = false;
        }
        changed_.notify_all();
    }
}

void GadgetFrontEnd::serveTransactions(int in, int out, std::uint64_t generation)
{
    for (;;) {
        {
            // Checked before each wrapper, so an interrupted read during pullOut is not followed
            // by another.
            std::lock_guard lock(mutex_);
            if (!configured_)
                return;  // being pulled out
        }
        // One packet is requested; a wrapper is shorter than that, so the read ends with it.
        const auto cbw = readRequest(out, kHighSpeedPacket);
        if (!cbw) {
            // ESHUTDOWN while a reset runs, or the gadget was taken off the bus.
            log("bulk endpoints stop: %s", std::strerror(errno));
            return;
        }
        if (!isCommandWrapper(*cbw)) {
            // Stray bytes are dropped and the next wrapper is awaited.
            log("ignores %zu bytes that are no command wrapper", cbw->size());
            continue;
        }
        // Byte 15 is the first command byte of the wrapper; the module's two opcodes go to
        // ModuleCore and any other is treated as a SCSI probe.
        const std::uint8_t opcode = (*cbw)[15];
        const bool served = opcode == kOpcodeToModule || opcode == kOpcodeFromModule
                                ? serveModuleCommand(in, out, generation, *cbw)
                                : serveProbeCommand(in, out, *cbw);
        if (!served) {
            log("bulk endpoints stop: %s", std::strerror(errno));
            return;
        }
    }
}

bool GadgetFrontEnd::serveModuleCommand(int in, int out, std::uint64_t generation,
                                        const std::vector<std::uint8_t>& cbw)
{
    // The module's answers as usbfs would return them to the host, turned into what the
    // host sees on the wire: a stall for EPIPE, silence (the host's time-out) otherwise.
    // The controller keeps a stalled endpoint halted and ends the halt itself when the host
    // clears it (dummy_hcd answers that request without the gadget).
    auto refused = [&](const ModuleCore::BulkAnswer& answer, unsigned endpoint) {
        // The stall is handed to the controller: the endpoint is halted for real and ModuleCore's
        // own halt is cleared.
        if (answer.error == EPIPE) {
            halt(in, out, endpoint);
            core_.haltHandedOver(endpoint);
        }
        // A gone module ends serving with errno set for the log; any other refusal writes nothing
        // and serving goes on.
        if (answer.error == ENODEV) {
            errno = ENODEV;
            return false;
        }
        return true;
    };
    // The wrapper itself passes through ModuleCore first, as a 31-byte OUT transfer from the host
    // would.
    ModuleCore::BulkAnswer answer = core_.bulk(generation, kEndpointOut, kCbwSize, 0, cbw);
    if (answer.result < 0)
        return refused(answer, kEndpointOut);
    // Bytes 8 to 11 of the wrapper give the data length.
    const std::uint32_t length = readLe32(&cbw[8]);
    if (cbw[15] == kOpcodeToModule) {
        for (std::uint32_t received = 0; received < length;) {
            // Each piece ends at the remaining length or a short packet and is passed on with its
            // own size.
            const auto piece = readRequest(out, length - received);
            if (!piece)
                return false;
            answer = core_.bulk(generation, kEndpointOut, static_cast<unsigned>(piece->size()), 0, *piece);
            if (answer.result < 0)
                return refused(answer, kEndpointOut);
            received += static_cast<std::uint32_t>(piece->size());
        }
    } else if (length > 0) {
        // The whole inbound length is asked of ModuleCore in one transfer.
        answer = core_.bulk(generation, kEndpointIn, length, 0, {});
        if (answer.result < 0)
            return refused(answer, kEndpointIn);
        std::this_thread::sleep_until(answer.notBefore);  // the module is still capturing
        if (!writeRequest(in, answer.data))
            return false;
    }
    // The status wrapper is fetched last, after any data.
    answer = core_.bulk(generation, kEndpointIn, kCswSize, 0, {});
    if (answer.result < 0)
        return refused(answer, kEndpointIn);
    return writeRequest(in, answer.data);
}

bool GadgetFrontEnd::serveProbeCommand(int in, int out, const std::vector<std::uint8_t>& cbw)
{
    // The tag from bytes 4 to 7 is echoed in the status wrapper.
    const std::uint32_t tag = readLe32(&cbw[4]);
    const std::uint32_t length = readLe32(&cbw[8]);
    const bool inbound = cbw[12] & 0x80;
    // Clamped to 1 to 16, so at most bytes 15 to 30 of the wrapper are copied.
    const std::size_t cdbLength = std::clamp<std::size_t>(cbw[14], 1, 16);
    const std::vector<std::uint8_t> cdb(cbw.begin() + 15, cbw.begin() + 15 + static_cast<std::ptrdiff_t>(cdbLength));
    const ScsiAnswer answer = scsi_.answer(cdb, inbound ? length : 0);
    std::uint32_t residue = length;
    if (length > 0 && inbound) {
        // Short answers are padded to the length the host expects; the residue says so.
        std::vector<std::uint8_t> data = answer.data;
        // A host that expects 36 bytes and gets an 8-byte answer receives 28 zero bytes more and a
        // residue of 28.
        residue = length - static_cast<std::uint32_t>(data.size());
        data.resize(length, 0);
        if (!writeRequest(in, data))
            return false;
    } else if (length > 0) {
        // Outbound data is read and thrown away; the residue stays at the full length.
        for (std::uint32_t received = 0; received < length;) {
            const auto piece = readRequest(out, length - received);
            if (!piece)
                return false;
            received += static_cast<std::uint32_t>(piece->size());
        }
    }
    // Status 0 reports the command passed, 1 that it failed.
    return writeRequest(in, statusWrapper(tag, residue, answer.passed ? 0 : 1));
}

}  // namespace qfm::emu
