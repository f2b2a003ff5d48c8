// What lies on the sensor, scripted by tests and people, and what a capture sees.
#pragma once

#include "emulated_module.h"
#include "fingerprint.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qfm::emu {

struct Capture {
    bool finger = false;
    std::uint16_t identity = 0;
    std::uint8_t score = 0;
    std::vector<std::uint8_t> image;  // kImageSize bytes
    Features features;                // empty without a finger
};

class Sensor {
public:
    explicit Sensor(std::chrono::milliseconds captureTime) : captureTime_(captureTime) {}

    void press(std::uint16_t identity, std::uint8_t score);
    void lift();
    SensorState state() const;

    // Renders what lies on the sensor now. The module answers only after captureTime().
    Capture capture();
    std::chrono::milliseconds captureTime() const;
    void setCaptureTime(std::chrono::milliseconds duration);

private:
    mutable std::mutex mutex_;
    SensorState state_;
    std::uint64_t presses_ = 0;   // each press places the finger a little differently
    std::uint64_t captures_ = 0;  // each capture has its own noise
    std::chrono::milliseconds captureTime_;
};

}  // namespace qfm::emu
