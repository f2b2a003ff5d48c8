// Bulk-only transactions with the module: a command block wrapper, a data phase and a
// status wrapper, carrying one of the module's two vendor opcodes.
#ifndef QFM_USBSCSI_H
#define QFM_USBSCSI_H

#include <memory>

namespace qfm {

inline constexpr int kEndpointOut = 0x01;
inline constexpr int kEndpointIn = 0x81;
inline constexpr int kBulkChunk = 4096;

// Results of the transaction layer that stay inside the library; the inbound ones leave
// it as QFM_ERR_LONG_CBW, QFM_ERR_LONG_DATA and QFM_ERR_LONG_CSW.
inline constexpr int kNoEndpointRecord = -2;
inline constexpr int kShortTransfer = -3;
inline constexpr int kSendCbwFailed = -301;
inline constexpr int kSendDataFailed = -302;
inline constexpr int kSendCswWrong = -303;

struct Endpoint {
    int fd;
    int number;  // low four bits of the endpoint address
};

}  // namespace qfm

std::unique_ptr<qfm::Endpoint> usb_ep_open(int fd, int endpoint);
int usb_ep_rw(int fd, int endpoint, unsigned char *data, int len, int timeoutMs);
int USBSCSI_SendPackage(int fd, unsigned char *data, int len, int timeoutMs);
int USBSCSI_RecvPackage(int fd, unsigned char *data, int len, int timeoutMs);
int USB_SendPackage(int fd, unsigned char *data, unsigned int len);
int USB_GetPackage(int fd, unsigned char *data, unsigned int len);

#endif
