// The module's face towards programs: a umockdev testbed holding the usbfs node, and
// the ioctl handler that turns the node's ioctls into requests on what stands behind it.
#pragma once

#include "front_end.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _GMainContext GMainContext;

namespace qfm::emu {

class UsbfsNode;

class UsbfsFrontEnd : public FrontEnd {
public:
    explicit UsbfsFrontEnd(UsbfsNode& node);
    ~UsbfsFrontEnd();
    UsbfsFrontEnd(const UsbfsFrontEnd&) = delete;
    UsbfsFrontEnd& operator=(const UsbfsFrontEnd&) = delete;

    std::string testbedDir() const;
    int openDescriptors() const override;
    // The node's requests learn of plugging from what stands behind it.
    void plugChanged(bool) override {}

private:
    static int onIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
    static int onRead(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
    static void onConnected(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);

    void handleBulk(UMockdevIoctlClient* client, std::uint64_t generation);
    std::uint64_t generationOf(UMockdevIoctlClient* client) const;
    void pruneClosed() const;
    void releaseClient(UMockdevIoctlClient* client) const;

    UsbfsNode& node_;
    UMockdevTestbed* testbed_ = nullptr;
    UMockdevIoctlBase* handler_ = nullptr;
    mutable std::mutex clientsMutex_;
    // Open descriptors (umockdev clients, referenced) and the plug generation of their open.
    mutable std::vector<std::pair<UMockdevIoctlClient*, std::uint64_t>> clients_;
    // The main context of umockdev's thread, where clients are let go of.
    GMainContext* handlerContext_ = nullptr;
};

}  // namespace qfm::emu
