// Finding the module among the usbfs device nodes, opening and preparing it.
#ifndef QFM_PCUSB_H
#define QFM_PCUSB_H

extern int contype;  // 1 after a successful CmdOpenUsb, 0 otherwise; only 1 lets a request out
extern int usbnov;   // modules recorded by the discovery in progress

namespace qfm {

inline constexpr int kVendorId = 0x22BC;
inline constexpr int kProductId = 0x2009;

}  // namespace qfm

int InitUsbDevice(int *handles);
int unInitDevice(int fd);
int usb_open(int *handles, int vendorId, int productId);
// The modules that sysfs lists (sysfsDevices: a directory like /sys/bus/usb/devices), each
// opened as its node under dir ("dir/BBB/DDD"), in bus order; -1 if dir is no directory.
int usb_search(int *handles, const char *dir, int vendorId, int productId,
               const char *sysfsDevices = "/sys/bus/usb/devices");
int usb_ioctl(int fd, int ifno, int request, void *data);

#endif
