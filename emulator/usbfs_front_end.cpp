/*
 * Puts a usbfs device node into a umockdev testbed and turns the ioctls and reads that clients
 * make on it into calls on a UsbfsNode. onConnected records each new client with the node's
 * generation at open. onIoctl decodes the requests and passes them on. handleBulk copies the
 * transfer's bytes out, asks the node, and copies its answer back. The request is then completed
 * at once, after a delay timed on umockdev's main context, or once the node reports a release.
 */
#include "usbfs_front_end.h"

#include "closed_clients.h"
#include "device_descriptor.h"
#include "emulated_module.h"
#include "usbfs_node.h"

#include <umockdev.h>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace qfm::emu {

namespace {

// The node's udev record; its N: line carries the device descriptor in upper-case hex.
std::string deviceRecord()
{
    // Each byte becomes two digits, high nibble first: 0xAB gives "AB", 0x05 gives "05".
    std::string hex;
    for (std::uint8_t byte : kDeviceDescriptor) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0xF];
    }
    return "P: /devices/pci0000:00/0000:00:14.0/usb1/1-1\n"
           "N: bus/usb/001/002=" + hex + "\n"
           "E: SUBSYSTEM=usb\n"
           "E: DEVTYPE=usb_device\n"
           "E: DEVNAME=/dev/bus/usb/001/002\n"
           "E: BUSNUM=001\n"
           "E: DEVNUM=002\n"
           "A: idVendor=22bc\n"
           "A: idProduct=2009\n"
           "A: busnum=1\n"
           "A: devnum=2\n"
           "A: dev=189:1\n";
}

// A bulk request the module answers later, once its capture is done.
struct LateAnswer {
    UMockdevIoctlClient* client;
    UMockdevIoctlData* transfer;
    UMockdevIoctlData* buffer;  // may be null
    int result;
    int error;
};

gboolean completeLate(gpointer data)
{
    // Completes with the result the node gave when the request came; freeLate runs afterwards as
    // the source's destroy notify and drops the references.
    auto* late = static_cast<LateAnswer*>(data);
    umockdev_ioctl_client_complete(late->client, late->result, late->error);
    return G_SOURCE_REMOVE;
}

void unrefLate(const LateAnswer& late)
{
    // buffer is null when the transfer had no payload, so only then is it skipped.
    if (late.buffer)
        g_object_unref(late.buffer);
    g_object_unref(late.transfer);
    g_object_unref(late.client);
}

void freeLate(gpointer data)
{
    auto* late = static_cast<LateAnswer*>(data);
    unrefLate(*late);
    delete late;
}

// An answer held until the module is released, or until the request's own time-out.
struct HeldAnswer {
    LateAnswer answer;
    UsbfsNode* node;
    unsigned long since;                            // the node's release count when held
    std::optional<UsbfsNode::Clock::time_point> deadline;  // none: the request waits forever
};

constexpr guint kHoldPollMs = 5;

gboolean pollHeld(gpointer data)
{
    // Polled every 5 ms: a release ends the hold with the node's answer, and a passed deadline
    // ends it with ETIMEDOUT. The node learns which through holdEnded before the client is
    // completed. Without a deadline only a release ends it.
    auto* held = static_cast<HeldAnswer*>(data);
    const bool released = held->node->releasedSince(held->since);
    const bool timedOut = !released && held->deadline && UsbfsNode::Clock::now() >= *held->deadline;
    if (!released && !timedOut)
        return G_SOURCE_CONTINUE;
    held->node->holdEnded(timedOut);
    if (timedOut)
        umockdev_ioctl_client_complete(held->answer.client, -1, ETIMEDOUT);
    else
        completeLate(&held->answer);
    return G_SOURCE_REMOVE;
}

void freeHeld(gpointer data)
{
    auto* held = static_cast<HeldAnswer*>(data);
    unrefLate(held->answer);
    delete held;
}

// Runs `callback` on umockdev's thread every `ms` (once, if it says so), never blocking it.
void schedule(guint ms, GSourceFunc callback, gpointer data, GDestroyNotify destroy)
{
    // The source is attached to the calling thread's default context and its own reference
    // dropped, so the context keeps it until the callback returns G_SOURCE_REMOVE and destroy
    // runs.
    GSource* source = g_timeout_source_new(ms);
    g_source_set_callback(source, callback, data, destroy);
    GMainContext* context = g_main_context_ref_thread_default();
    g_source_attach(source, context);
    g_main_context_unref(context);
    g_source_unref(source);
}

UMockdevIoctlData* resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t length)
{
    GError* error = nullptr;
    // A failure comes back as null and the GError is discarded; callers answer EFAULT themselves.
    UMockdevIoctlData* resolved = umockdev_ioctl_data_resolve(data, offset, length, &error);
    g_clear_error(&error);
    return resolved;
}

// A copy of the record the request's argument points to; nullopt when it cannot be read.
template <typename Record>
std::optional<Record> argumentOf(UMockdevIoctlClient* client)
{
    UMockdevIoctlData* data = resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(Record));
    if (!data)
        return std::nullopt;
    Record record;
    std::memcpy(&record, data->data, sizeof record);
    g_object_unref(data);
    return record;
}

}  // namespace

UsbfsFrontEnd::UsbfsFrontEnd(UsbfsNode& node) : node_(node)
{
    testbed_ = umockdev_testbed_new();
    GError* error = nullptr;
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(onIoctl), this);
    g_signal_connect(handler_, "handle-read", G_CALLBACK(onRead), this);
    g_signal_connect(handler_, "client-connected", G_CALLBACK(onConnected), this);
    // On failure everything made so far is released before the throw, since no destructor runs for
    // a constructor that throws.
    if (!umockdev_testbed_add_from_string(testbed_, deviceRecord().c_str(), &error)
        || !umockdev_testbed_attach_ioctl(testbed_, EmulatedModule::kDevicePath, handler_, &error)) {
        const std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        g_object_unref(handler_);
        g_object_unref(testbed_);
        throw std::runtime_error("cannot set up the umockdev testbed: " + message);
    }
}

UsbfsFrontEnd::~UsbfsFrontEnd()
{
    // Detaches first so no new requests arrive, then disconnects the signals so no callback
    // reaches this object afterwards.
    umockdev_testbed_detach_ioctl(testbed_, EmulatedModule::kDevicePath, nullptr);
    g_signal_handlers_disconnect_by_data(handler_, this);
    {
        std::lock_guard lock(clientsMutex_);
        // Drops the references taken in onConnected.
        for (auto& entry : clients_)
            g_object_unref(entry.first);
        clients_.clear();
    }
    g_object_unref(handler_);
    g_object_unref(testbed_);
    if (handlerContext_)
        g_main_context_unref(handlerContext_);
}

std::string UsbfsFrontEnd::testbedDir() const
{
    gchar* dir = umockdev_testbed_get_root_dir(testbed_);
    std::string result = dir;
    g_free(dir);
    return result;
}

void UsbfsFrontEnd::pruneClosed() const
{
    // umockdev tells of new clients but not of closed ones; a closed one reads as disconnected.
    forgetClosed(
        clients_, [](const auto& entry) { return umockdev_ioctl_client_get_connected(entry.first) != FALSE; },
        [this](const auto& entry) { releaseClient(entry.first); });
}

void UsbfsFrontEnd::releaseClient(UMockdevIoctlClient* client) const
{
    // The last reference of a client ends its connection's objects, which belong to
    // umockdev's thread: a scripting thread that counts descriptors must not end them.
    if (!handlerContext_) {
        g_object_unref(client);
        return;
    }
    // The idle callback itself does nothing; its destroy notify drops the client's reference on
    // umockdev's context.
    g_main_context_invoke_full(
        handlerContext_, G_PRIORITY_DEFAULT, [](gpointer) { return gboolean(G_SOURCE_REMOVE); }, client,
        g_object_unref);
}

int UsbfsFrontEnd::openDescriptors() const
{
    std::lock_guard lock(clientsMutex_);
    // Pruning first keeps descriptors closed since the last connection out of the count.
    pruneClosed();
    return static_cast<int>(clients_.size());
}

std::uint64_t UsbfsFrontEnd::generationOf(UMockdevIoctlClient* client) const
{
    std::lock_guard lock(clientsMutex_);
    for (const auto& entry : clients_) {
        if (entry.first == client)
            return entry.second;
    }
    // A client not in the list gets the generation a fresh open would get.
    return node_.generationForOpen();
}

void UsbfsFrontEnd::onConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self)
{
    auto* front = static_cast<UsbfsFrontEnd*>(self);
    std::lock_guard lock(front->clientsMutex_);
    // The first connection records umockdev's thread context, which releaseClient later uses.
    if (!front->handlerContext_)
        front->handlerContext_ = g_main_context_ref_thread_default();
    front->pruneClosed();
    // The client is referenced while listed, and its requests carry the generation the node
    // reported when it opened.
    front->clients_.emplace_back(static_cast<UMockdevIoctlClient*>(g_object_ref(client)),
                                 front->node_.generationForOpen());
}

int UsbfsFrontEnd::onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self)
{
    auto* front = static_cast<UsbfsFrontEnd*>(self);
    if (front->node_.readable())
        return FALSE;  // umockdev serves the descriptor from the node's N: line
    // An unreadable node answers reads as an unplugged device would.
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
}

int UsbfsFrontEnd::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self)
{
    auto* front = static_cast<UsbfsFrontEnd*>(self);
    // Looked up before decoding, so bulk and control requests alike carry the client's generation.
    const std::uint64_t generation = front->generationOf(client);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    if (request == USBDEVFS_BULK) {
        front->handleBulk(client, generation);
        return TRUE;
    }
    WireRecord made;
    made.op = WireOp::Other;
    made.request = request;
    // Only clear-halt and USBDEVFS_IOCTL read an argument. One that cannot be read fails with
    // EFAULT and never reaches the node.
    bool readable = true;
    if (request == USBDEVFS_RESET) {
        made.op = WireOp::Reset;
    } else if (request == USBDEVFS_CLEAR_HALT) {
        const auto endpoint = argumentOf<unsigned int>(client);
        readable = endpoint.has_value();
        made.op = WireOp::ClearHalt;
        made.endpoint = endpoint.value_or(0);
    } else if (request == USBDEVFS_IOCTL) {
        const auto command = argumentOf<usbdevfs_ioctl>(client);
        readable = command.has_value();
        if (command) {
            made.interface = static_cast<unsigned>(command->ifno);
            // Among USBDEVFS_IOCTL sub-commands only DISCONNECT is told apart; any other stays
            // WireOp::Other, with the interface number.
            if (command->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT))
                made.op = WireOp::Disconnect;
        }
    }
    if (!readable) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return TRUE;
    }
    const WireRecord done = front->node_.control(generation, made);
    umockdev_ioctl_client_complete(client, done.result, done.error);
    return TRUE;
}

void UsbfsFrontEnd::handleBulk(UMockdevIoctlClient* client, std::uint64_t generation)
{
    // The transfer record is resolved first, then its data pointer for len bytes.
    UMockdevIoctlData* transfer = resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_bulktransfer));
    if (!transfer) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    usbdevfs_bulktransfer request;
    std::memcpy(&request, transfer->data, sizeof request);
    UMockdevIoctlData* buffer = nullptr;
    // With len 0 there is no buffer, and the node is still asked, with no bytes.
    if (request.len > 0) {
        buffer = resolve(transfer, offsetof(usbdevfs_bulktransfer, data), request.len);
        if (!buffer) {
            g_object_unref(transfer);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
    }
    std::vector<std::uint8_t> outbound;
    // Only outbound endpoints (bit 7 clear) send bytes. An inbound buffer receives the answer, cut
    // to len bytes.
    if (buffer && !(request.ep & 0x80))
        outbound.assign(buffer->data, buffer->data + request.len);
    UsbfsNode::BulkAnswer answer = node_.bulk(generation, request.ep, request.len, request.timeout, outbound);
    if (buffer && !answer.data.empty())
        std::memcpy(buffer->data, answer.data.data(), std::min<std::size_t>(answer.data.size(), request.len));

    if (answer.heldSince) {
        std::optional<UsbfsNode::Clock::time_point> deadline;
        // A time-out of 0 gives no deadline, so the held request waits for a release alone.
        if (request.timeout > 0)
            deadline = UsbfsNode::Clock::now() + std::chrono::milliseconds(request.timeout);
        // The transfer and buffer references move into the HeldAnswer; freeHeld drops them when
        // polling ends.
        auto* held = new HeldAnswer{{static_cast<UMockdevIoctlClient*>(g_object_ref(client)), transfer, buffer,
                                     answer.result, answer.error},
                                    &node_, *answer.heldSince, deadline};
        schedule(kHoldPollMs, pollHeld, held, freeHeld);
        return;
    }
    const auto wait = answer.notBefore - UsbfsNode::Clock::now();
    // Once notBefore has passed, the request is completed now and its references dropped.
    if (wait <= UsbfsNode::Clock::duration::zero()) {
        umockdev_ioctl_client_complete(client, answer.result, answer.error);
        if (buffer)
            g_object_unref(buffer);
        g_object_unref(transfer);
        return;
    }
    // Never block umockdev's thread: answer from its main context when the capture is done.
    auto* late = new LateAnswer{static_cast<UMockdevIoctlClient*>(g_object_ref(client)), transfer, buffer,
                                answer.result, answer.error};
    // The added millisecond keeps the timer from firing before notBefore: a wait of 2.4 ms
    // truncates to 2 and is scheduled at 3.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count() + 1;
    schedule(static_cast<guint>(ms), completeLate, late, freeLate);
}

}  // namespace qfm::emu
