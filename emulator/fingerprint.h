// Synthetic fingers: ridge images, minutiae, templates and match scores, all derived
// from a finger's identity so that every run sees the same fingers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qfm::emu {

struct Minutia {
    float x = 0;      // pixels, in the finger's own frame
    float y = 0;
    float angle = 0;  // radians
};

using Features = std::vector<Minutia>;

// Where and how a finger lies on the sensor for one press.
struct Placement {
    float dx = 0;
    float dy = 0;
    float rotation = 0;  // radians
};

// Deterministic random numbers (splitmix64).
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    float uniform(float low, float high);

private:
    std::uint64_t state_;
};

std::uint64_t mixSeed(std::uint64_t a, std::uint64_t b);

Placement placementFor(std::uint16_t identity, std::uint64_t pressNumber);

// 256 x 360 grey image, dark ridges on a light ground; a low score gives a faint print.
std::vector<std::uint8_t> renderFinger(std::uint16_t identity, std::uint8_t score,
                                       const Placement& placement, std::uint64_t noiseSeed);
// What the sensor sees with nothing on it: light noise.
std::vector<std::uint8_t> renderEmpty(std::uint64_t noiseSeed);

// Minutiae the module extracts from a capture; a poor press shows fewer of them.
Features liveFeatures(std::uint16_t identity, std::uint8_t score, std::uint64_t captureSeed);

// 1024-byte template of a finger; `variant` gives the small per-enrolment variation.
std::vector<std::uint8_t> buildTemplate(std::uint16_t identity, unsigned variant);

// 0 to 1000: the share of the template's minutiae found in the live features.
// Bytes that are not a template (zeros, noise, too short) score 0.
std::uint16_t matchScore(const Features& live, const std::uint8_t* templ, std::size_t length);

}  // namespace qfm::emu
