#include "PCUsb.h"

#include "Log.h"
#include "QFM_Interface.h"
#include "little_endian.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

int contype = 0;
int usbnov = 0;

namespace {

constexpr int kDescriptorSize = 18;

struct DirCloser {
    void operator()(DIR *dir) const { closedir(dir); }
};

// Where a device sits on the buses; usbfs names its node "BBB/DDD" from these numbers.
struct BusAddress {
    unsigned bus = 0;
    unsigned device = 0;
    bool operator<(const BusAddress &other) const
    {
        return bus != other.bus ? bus < other.bus : device < other.device;
    }
};

// A sysfs file's text (they are small), or "" when it cannot be read. Opened close-on-exec:
// the service may start programs from other threads.
std::string sysfsText(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return {};
    char buffer[4096];
    const ssize_t length = read(fd, buffer, sizeof buffer);
    close(fd);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

// The first line of a sysfs attribute.
std::string attribute(const std::string &deviceDir, const char *name)
{
    const std::string text = sysfsText(deviceDir + "/" + name);
    return text.substr(0, text.find('\n'));
}

// Digits only: strtoul alone would take a sign or leading blanks.
std::optional<unsigned> number(const std::string &text, int base)
{
    if (text.empty() || !std::isxdigit(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    char *end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || value > 0xFFFF)
        return std::nullopt;
    return static_cast<unsigned>(value);
}

// "bus/usb/BBB/DDD", with or without "/dev/" in front: the last two components.
std::optional<BusAddress> busAddressInName(const std::string &name)
{
    const std::size_t deviceSlash = name.rfind('/');
    if (deviceSlash == std::string::npos || deviceSlash == 0)
        return std::nullopt;
    const std::size_t busSlash = name.rfind('/', deviceSlash - 1);
    const std::size_t busStart = busSlash == std::string::npos ? 0 : busSlash + 1;
    const auto bus = number(name.substr(busStart, deviceSlash - busStart), 10);
    const auto device = number(name.substr(deviceSlash + 1), 10);
    if (!bus || !device)
        return std::nullopt;
    return BusAddress{*bus, *device};
}

// busnum and devnum, or else the node's name in the uevent.
std::optional<BusAddress> busAddressOf(const std::string &deviceDir)
{
    const auto bus = number(attribute(deviceDir, "busnum"), 10);
    const auto device = number(attribute(deviceDir, "devnum"), 10);
    if (bus && device)
        return BusAddress{*bus, *device};
    const std::string uevent = "\n" + sysfsText(deviceDir + "/uevent");
    const std::size_t key = uevent.find("\nDEVNAME=");
    if (key == std::string::npos)
        return std::nullopt;
    const std::size_t start = key + std::strlen("\nDEVNAME=");
    return busAddressInName(uevent.substr(start, uevent.find('\n', start) - start));
}

// The modules among the USB devices that sysfs lists, in bus order. Only sysfs is read:
// opening other devices' nodes would wake those that are suspended.
std::vector<BusAddress> modulesInSysfs(const char *sysfsDevices, int vendorId, int productId)
{
    std::vector<BusAddress> modules;
    std::unique_ptr<DIR, DirCloser> listing(opendir(sysfsDevices));
    if (!listing)
        return modules;
    while (const dirent *entry = readdir(listing.get())) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string dir = std::string(sysfsDevices) + "/" + entry->d_name;
        const auto vendor = number(attribute(dir, "idVendor"), 16);
        const auto product = number(attribute(dir, "idProduct"), 16);
        if (!vendor || !product || static_cast<int>(*vendor) != vendorId || static_cast<int>(*product) != productId)
            continue;
        if (const auto address = busAddressOf(dir))
            modules.push_back(*address);
    }
    std::sort(modules.begin(), modules.end());
    return modules;
}

// The descriptor the node serves confirms that sysfs and the node still name the same
// device (it may have been replugged in between).
bool isModule(int fd, int vendorId, int productId)
{
    unsigned char descriptor[kDescriptorSize];
    if (read(fd, descriptor, sizeof descriptor) != kDescriptorSize || descriptor[0] != kDescriptorSize)
        return false;
    const int vendor = qfm::readLe16(descriptor + 8);
    const int product = qfm::readLe16(descriptor + 10);
    return vendor == vendorId && product == productId;
}

// Callers' handle tables hold QFM_MAX_MODULES entries; a module beyond that is not kept open.
void record(int *handles, int fd)
{
    if (usbnov >= QFM_MAX_MODULES) {
        close(fd);
        return;
    }
    usb_ioctl(fd, 0, USBDEVFS_DISCONNECT, nullptr);
    handles[usbnov++] = fd;
}

}  // namespace

int usb_ioctl(int fd, int ifno, int request, void *data)
{
    usbdevfs_ioctl command{};
    command.ifno = ifno;
    command.ioctl_code = request;
    command.data = data;
    ioctl(fd, USBDEVFS_IOCTL, &command);
    ioctl(fd, USBDEVFS_RESET, nullptr);
    return 1;
}

int usb_search(int *handles, const char *dir, int vendorId, int productId, const char *sysfsDevices)
{
    struct stat status {};
    if (stat(dir, &status) != 0 || !S_ISDIR(status.st_mode))
        return -1;
    std::optional<BusAddress> first;
    for (const BusAddress &address : modulesInSysfs(sysfsDevices, vendorId, productId)) {
        char path[PATH_MAX];
        std::snprintf(path, sizeof path, "%s/%03u/%03u", dir, address.bus, address.device);
        // The node itself, never a link planted in its place.
        const int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
        if (fd < 0)
            continue;
        if (!isModule(fd, vendorId, productId)) {
            close(fd);
            continue;
        }
        if (!first)
            first = address;
        record(handles, fd);
    }
    // Callers work with the first handle only.
    if (usbnov > 1)
        QFM_LOG("CmdOpenUsb", "%d modules found; the first in bus order, bus %03u device %03u, is used\n", usbnov,
                first->bus, first->device);
    return usbnov;
}

int usb_open(int *handles, int vendorId, int productId)
{
    usbnov = 0;
    const int found = usb_search(handles, "/proc/bus/usb", vendorId, productId);
    if (found > 0)
        return found;
    return usb_search(handles, "/dev/bus/usb", vendorId, productId);
}

int InitUsbDevice(int *handles)
{
    return usb_open(handles, qfm::kVendorId, qfm::kProductId);
}

int unInitDevice(int fd)
{
    if (fd != 0)
        close(fd);
    return 1;
}

extern "C" int CmdOpenUsb(int *handles, int *count)
{
    if (handles == nullptr || count == nullptr)
        return QFM_ERR_ARGUMENT;
    const int found = InitUsbDevice(handles);
    if (found <= 0) {
        contype = 0;
        return QFM_ERR_NO_DEVICE;
    }
    *count = found;
    contype = 1;
    return QFM_OK;
}

extern "C" int CmdCloseUsb(int *handles, int index)
{
    if (handles == nullptr || index < 0 || index >= QFM_MAX_MODULES)
        return QFM_ERR_ARGUMENT;
    if (handles[index] == 0)
        return QFM_SLOT_EMPTY;
    unInitDevice(handles[index]);
    handles[index] = 0;
    return QFM_OK;
}
