// libqfm-usbfs-record.so: preloaded into a program that drives a module through usbfs
// (the driver service, the test tool, qfmctl's service, a library session), it appends
// every usbfs request the program makes, with the kernel's answer, to the file that
// QFM_USBFS_RECORD names, one line a request in the text form of wire_text.h. Such a
// recording, made on a real kernel or with a real module, replays in the suite
// (qfm-emulator --replay). Recording is all it does: every request goes on unchanged.
#include "wire_text.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

using IoctlFunction = int (*)(int, unsigned long, ...);

std::mutex recordingMutex;
int recordingFile = -1;  // opened at the first request; -2 when it cannot be

void append(const qfm::emu::WireRecord& record)
{
    std::lock_guard lock(recordingMutex);
    if (recordingFile == -1) {
        const char* path = std::getenv("QFM_USBFS_RECORD");
        recordingFile = path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600) : -1;
        if (recordingFile < 0) {
            std::fprintf(stderr, "qfm-usbfs-record: cannot record into %s: %s\n", path ? path : "(QFM_USBFS_RECORD unset)",
                         std::strerror(errno));
            recordingFile = -2;
        }
    }
    if (recordingFile < 0)
        return;
    const std::string line = qfm::emu::wireLine(record) + "\n";
    if (write(recordingFile, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        std::fprintf(stderr, "qfm-usbfs-record: a request went unrecorded: %s\n", std::strerror(errno));
}

// The request as the host made it, before the kernel sees it.
qfm::emu::WireRecord requestOf(unsigned long request, void* argument)
{
    qfm::emu::WireRecord record;
    record.request = request;
    if (request == USBDEVFS_BULK) {
        const auto* transfer = static_cast<const usbdevfs_bulktransfer*>(argument);
        record.op = qfm::emu::WireOp::Bulk;
        record.endpoint = transfer->ep;
        record.length = transfer->len;
        record.timeoutMs = transfer->timeout;
        if (!(transfer->ep & 0x80) && transfer->data)
            record.data.assign(static_cast<const std::uint8_t*>(transfer->data),
                               static_cast<const std::uint8_t*>(transfer->data) + transfer->len);
    } else if (request == USBDEVFS_RESET) {
        record.op = qfm::emu::WireOp::Reset;
    } else if (request == USBDEVFS_CLEAR_HALT) {
        record.op = qfm::emu::WireOp::ClearHalt;
        record.endpoint = *static_cast<const unsigned int*>(argument);
    } else if (request == USBDEVFS_IOCTL
               && static_cast<const usbdevfs_ioctl*>(argument)->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
        record.op = qfm::emu::WireOp::Disconnect;
        record.interface = static_cast<unsigned>(static_cast<const usbdevfs_ioctl*>(argument)->ifno);
    } else {
        record.op = qfm::emu::WireOp::Other;
    }
    return record;
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    static const auto next = reinterpret_cast<IoctlFunction>(dlsym(RTLD_NEXT, "ioctl"));
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    // Only usbfs requests (type 'U') are recorded, those with an argument when they have it.
    if (_IOC_TYPE(request) != 'U' || (_IOC_SIZE(request) > 0 && argument == nullptr))
        return next(fd, request, argument);

    qfm::emu::WireRecord record = requestOf(request, argument);
    const int result = next(fd, request, argument);
    const int error = errno;
    record.result = result;
    record.error = result < 0 ? error : 0;
    if (record.op == qfm::emu::WireOp::Bulk && (record.endpoint & 0x80) && result > 0) {
        const auto* transfer = static_cast<const usbdevfs_bulktransfer*>(argument);
        record.data.assign(static_cast<const std::uint8_t*>(transfer->data),
                           static_cast<const std::uint8_t*>(transfer->data) + result);
    }
    append(record);
    errno = error;
    return result;
}
