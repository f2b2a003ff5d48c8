// How a host reaches the module: through umockdev's usbfs node (UsbfsFrontEnd) or as a
// USB gadget on a real kernel's USB stack (GadgetFrontEnd).
#pragma once

namespace qfm::emu {

class FrontEnd {
public:
    virtual ~FrontEnd() = default;
    // Descriptors a host holds open on the module, as far as this front end can see.
    virtual int openDescriptors() const = 0;
    // The module was unplugged (false) or plugged back in; ModuleCore already knows.
    virtual void plugChanged(bool plugged) = 0;
};

}  // namespace qfm::emu
