// The module as a USB device on a real kernel's USB stack: a gadgetfs gadget on a USB
// device controller (dummy_udc of dummy_hcd in the VM test), so that the host side of
// the same kernel enumerates it, binds usb-storage to it and lets programs reach it
// through its real usbfs node.
//
// One thread serves the control endpoint (gadgetfs events: enumeration, configuration,
// resets, class requests); another serves the bulk endpoints 0x01 and 0x81, passing the
// module's own commands to ModuleCore and answering the host's standard SCSI commands
// as a mass-storage device without a medium. A USB reset resets the module, fails the
// bulk I/O in progress (ESHUTDOWN), and serving goes on after the next configuration.
// Unplugging closes the controller's file, which takes the device off the bus.
#pragma once

#include "front_end.h"
#include "scsi_probe.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct usb_ctrlrequest;

namespace qfm::emu {

class ModuleCore;

class GadgetFrontEnd : public FrontEnd {
public:
    // `gadgetfs` is where gadgetfs is mounted, `controller` the device controller's name
    // (its ep0 file there). The gadget is plugged in at once. Throws std::runtime_error.
    GadgetFrontEnd(ModuleCore& core, std::string gadgetfs, std::string controller, bool verbose);
    // Takes the gadget off the bus and ends both threads.
    ~GadgetFrontEnd() override;
    GadgetFrontEnd(const GadgetFrontEnd&) = delete;
    GadgetFrontEnd& operator=(const GadgetFrontEnd&) = delete;

    // 1 while a host has the gadget configured and its bulk endpoints are served, else 0.
    int openDescriptors() const override;
    void plugChanged(bool plugged) override;

private:
    void serveControl();
    void plugIn();
    void pullOut();
    void handleEvents();
    void handleSetup(const usb_ctrlrequest& setup);
    void configured(bool on);

    void serveBulk();
    // Until the bulk I/O fails: a USB reset, an unplug, or the module gone.
    void serveTransactions(int in, int out, std::uint64_t generation);
    bool serveModuleCommand(int in, int out, std::uint64_t generation, const std::vector<std::uint8_t>& cbw);
    bool serveProbeCommand(int in, int out, const std::vector<std::uint8_t>& cbw);

    void log(const char* format, ...) const;

    ModuleCore& core_;
    std::string gadgetfs_;
    std::string controller_;
    bool verbose_;
    ScsiProbeAnswers scsi_;  // used by the bulk thread only

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool wantPlugged_ = true;
    bool configured_ = false;
    std::uint64_t configurations_ = 0;  // SET_CONFIGURATIONs so far
    std::uint64_t generation_ = 0;      // ModuleCore's plug generation at the last one
    bool endpointsOpen_ = false;        // the bulk thread holds the endpoint files
    bool serving_ = false;              // ... set up for the current configuration

    int ep0_ = -1;     // the controller's file while plugged in: owned by the control thread
    int wakeFd_ = -1;  // eventfd that wakes the control thread
    std::thread control_;
    std::thread bulk_;
};

}  // namespace qfm::emu
