#include "PCUsb.h"

#include "QFM_Interface.h"
#include "little_endian.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>

int contype = 0;
int usbnov = 0;

namespace {

constexpr int kDescriptorSize = 18;

struct DirCloser {
    void operator()(DIR *dir) const { closedir(dir); }
};

// Bus and device entries are named like "001"; only the first character is tested for a digit.
bool looksLikeBusEntry(const char *name)
{
    return std::strlen(name) == 3 && std::isdigit(static_cast<unsigned char>(name[0]));
}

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

int usb_search(int *handles, const char *dir, int vendorId, int productId)
{
    std::unique_ptr<DIR, DirCloser> listing(opendir(dir));
    if (!listing)
        return -1;
    while (const dirent *entry = readdir(listing.get())) {
        if (!looksLikeBusEntry(entry->d_name))
            continue;
        const std::string path = std::string(dir) + "/" + entry->d_name;
        struct stat status {};
        if (stat(path.c_str(), &status) != 0)
            continue;
        if (S_ISDIR(status.st_mode)) {
            usb_search(handles, path.c_str(), vendorId, productId);
            continue;
        }
        const int fd = open(path.c_str(), O_RDWR);
        if (fd < 0)
            continue;
        if (isModule(fd, vendorId, productId))
            record(handles, fd);
        else
            close(fd);
    }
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
