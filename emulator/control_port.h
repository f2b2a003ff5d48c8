// The control commands (see control.h) read from a character device, one a line, each
// answered on the same device: a virtio-serial port through which the VM test's host
// plays the person at the sensor.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace qfm::emu {

class EmulatedModule;

class ControlPort {
public:
    // Opens `path` read-write; throws std::runtime_error.
    ControlPort(EmulatedModule& module, const std::string& path);
    ~ControlPort();
    ControlPort(const ControlPort&) = delete;
    ControlPort& operator=(const ControlPort&) = delete;

private:
    void serve();

    EmulatedModule& module_;
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace qfm::emu
