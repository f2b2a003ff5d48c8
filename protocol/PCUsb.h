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
int usb_search(int *handles, const char *dir, int vendorId, int productId);
int usb_ioctl(int fd, int ifno, int request, void *data);

#endif
