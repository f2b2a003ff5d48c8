/*
 * Keeps what lies on the sensor under one mutex, so scripts can call press and lift while capture
 * takes a snapshot and renders from it. Each press bumps a press counter and each capture a
 * capture counter. Placement comes from the identity and the press count, and noise from both
 * counters, so repeated captures of one press share a placement but differ in noise.
 */
#include "sensor.h"

namespace qfm::emu {

void Sensor::press(std::uint16_t identity, std::uint8_t score)
{
    std::lock_guard lock(mutex_);
    state_ = {true, identity, score};
    ++presses_;
}

void Sensor::lift()
{
    std::lock_guard lock(mutex_);
    state_ = {};
}

SensorState Sensor::state() const
{
    std::lock_guard lock(mutex_);
    return state_;
}

Capture Sensor::capture()
{
    SensorState now;
    std::uint64_t press, number;
    {
        std::lock_guard lock(mutex_);
        now = state_;
        press = presses_;
        // The snapshot and counters are taken under the lock, but rendering runs outside it, so a
        // slow render never holds up press or lift.
        number = ++captures_;
    }
    Capture result;
    if (!now.finger) {
        Random random(mixSeed(number, 0x454D5054));
        result.score = static_cast<std::uint8_t>(random.uniform(0, 12));
        result.image = renderEmpty(random.next());
        return result;
    }
    result.finger = true;
    result.identity = now.identity;
    result.score = now.score;
    result.image = renderFinger(now.identity, now.score, placementFor(now.identity, press), mixSeed(press, number));
    result.features = liveFeatures(now.identity, now.score, number);
    return result;
}

std::chrono::milliseconds Sensor::captureTime() const
{
    std::lock_guard lock(mutex_);
    return captureTime_;
}

void Sensor::setCaptureTime(std::chrono::milliseconds duration)
{
    std::lock_guard lock(mutex_);
    captureTime_ = duration;
}

}  // namespace qfm::emu
