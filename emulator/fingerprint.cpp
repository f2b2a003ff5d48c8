/*
 * Derives everything about a synthetic finger from its 16-bit identity by seeding the splitmix64
 * Random through mixSeed, with a different constant for each purpose, so the ridge pattern, the
 * minutiae, each press's placement and each template repeat from run to run. renderFinger draws
 * the ridge pattern inside an oval contact area. liveFeatures and buildTemplate both start from
 * the same 40 minutiae and jitter them with their own streams, and matchScore compares the two.
 * Placement moves the picture but not the live minutiae.
 */
#include "fingerprint.h"

#include "emulated_module.h"
#include "packet.h"

#include <algorithm>
#include <cmath>

namespace qfm::emu {

namespace {

constexpr int kMinutiaeCount = 40;
constexpr std::uint8_t kTemplateMagic[4] = {'Q', 'F', 'T', 1};
constexpr std::size_t kMinutiaBytes = 6;
constexpr float kPi = 3.14159265f;
constexpr float kCentreX = kImageWidth / 2.0f;
constexpr float kCentreY = kImageHeight / 2.0f;

std::uint8_t clampPixel(float value)
{
    return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f));
}

// Brings an angle into [0, 2π) by whole turns; it is used both for stored angles and, shifted by
// π, for signed differences.
float wrapAngle(float angle)
{
    while (angle < 0)
        angle += 2 * kPi;
    while (angle >= 2 * kPi)
        angle -= 2 * kPi;
    return angle;
}

// The ridge pattern of a finger: a core, a ridge period and how the ridges curl round it.
struct RidgePattern {
    float coreX, coreY, period, twist, warp, warpPhase, stretch, wobble, wobbleX, wobbleY;

    explicit RidgePattern(std::uint16_t identity)
    {
        Random random(mixSeed(identity, 0x52494447));
        coreX = kCentreX + random.uniform(-20, 20);
        coreY = kCentreY - 10 + random.uniform(-25, 25);
        period = random.uniform(8.0f, 10.5f);
        // The floor of a value in [0, 3) gives 0, 1 or 2, and twist adds that many turns of phase
        // per revolution round the core.
        twist = std::floor(random.uniform(0, 3));  // 0: concentric, 1-2: spiral whorls
        warp = random.uniform(4, 14);
        warpPhase = random.uniform(0, 2 * kPi);
        stretch = random.uniform(1.1f, 1.5f);
        wobble = random.uniform(3, 7);
        wobbleX = random.uniform(0, 2 * kPi);
        wobbleY = random.uniform(0, 2 * kPi);
    }

    // 0 in a valley, 1 on a ridge.
    float ridge(float x, float y) const
    {
        const float du = x - coreX;
        const float dv = (y - coreY) / stretch;
        const float r = std::sqrt(du * du + dv * dv);
        const float theta = std::atan2(dv, du);
        // Slow bends so the ridges wander the way skin does.
        const float bend = wobble * std::sin(x / 23 + wobbleX) * std::cos(y / 31 + wobbleY);
        // The warp term is scaled by min(r/60, 1), so it grows from nothing at the core to full
        // strength 60 pixels out; period sets the spacing of the rings.
        const float phase =
            2 * kPi * (r + bend + warp * std::sin(2 * theta + warpPhase) * std::min(r / 60, 1.0f)) / period
            + twist * theta;
        return 0.5f + 0.5f * std::cos(phase);
    }
};

// Share of the oval contact area at (x, y): 1 inside, fading to 0 at the rim.
float contact(float x, float y)
{
    const float u = (x - kCentreX) / 108;
    const float v = (y - kCentreY) / 160;
    const float d = std::sqrt(u * u + v * v);
    // Ellipse with half-axes 108 and 160 round the image centre, where d is 1 on its rim; times 8
    // and clamped, the share stays 1 up to d = 0.875 and then falls, e.g. d = 0.9 gives 0.8.
    return std::clamp((1.0f - d) * 8, 0.0f, 1.0f);
}

}  // namespace

std::uint64_t Random::next()
{
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

float Random::uniform(float low, float high)
{
    // The top 24 bits of next() make a fraction in [0, 1) that a float holds exactly, which is
    // then scaled onto low..high.
    return low + (high - low) * static_cast<float>(next() >> 40) / static_cast<float>(1ull << 24);
}

std::uint64_t mixSeed(std::uint64_t a, std::uint64_t b)
{
    Random random(a * 0x100000001B3ull ^ b);
    return random.next();
}

Placement placementFor(std::uint16_t identity, std::uint64_t pressNumber)
{
    Random random(mixSeed(identity, pressNumber + 0x50524553));
    return {random.uniform(-12, 12), random.uniform(-12, 12), random.uniform(-0.12f, 0.12f)};
}

std::vector<std::uint8_t> renderFinger(std::uint16_t identity, std::uint8_t score,
                                       const Placement& placement, std::uint64_t noiseSeed)
{
    const RidgePattern pattern(identity);
    // A score of 90 or more gives the full contrast of 175 and a score of 45 gives 87.5; below
    // 13.5 the contrast stays at the 0.15 floor, 26.25.
    const float contrast = std::clamp(score / 90.0f, 0.15f, 1.0f) * 175;
    // The rotation is negated because each sensor pixel is mapped back into the finger's frame,
    // the inverse of the placement.
    const float c = std::cos(-placement.rotation);
    const float s = std::sin(-placement.rotation);
    Random noise(noiseSeed);
    std::vector<std::uint8_t> image(kImageSize);
    for (int y = 0; y < kImageHeight; ++y) {
        for (int x = 0; x < kImageWidth; ++x) {
            // Back from the sensor into the finger's own frame.
            const float px = x - placement.dx - kCentreX;
            const float py = y - placement.dy - kCentreY;
            const float fx = kCentreX + c * px - s * py;
            const float fy = kCentreY + s * px + c * py;
            const float ink = contact(fx, fy) * pattern.ridge(fx, fy);
            // Ground level 238 minus ink plus up to 9 of noise either way; a full-contrast ridge
            // pixel comes to about 63.
            image[y * kImageWidth + x] = clampPixel(238 - contrast * ink + noise.uniform(-9, 9));
        }
    }
    return image;
}

std::vector<std::uint8_t> renderEmpty(std::uint64_t noiseSeed)
{
    Random noise(noiseSeed);
    std::vector<std::uint8_t> image(kImageSize);
    for (auto& pixel : image)
        pixel = clampPixel(240 + noise.uniform(-10, 10));
    return image;
}

namespace {

Features fingerMinutiae(std::uint16_t identity)
{
    Random random(mixSeed(identity, 0x4D494E55));
    Features minutiae(kMinutiaeCount);
    for (auto& m : minutiae) {
        // Spread over the contact oval, away from its rim.
        float x, y;
        // Rejection sampling: points are drawn again until contact is exactly 1, that is d ≤
        // 0.875, so no minutia lands in the fading rim.
        do {
            x = random.uniform(20, kImageWidth - 20);
            y = random.uniform(25, kImageHeight - 25);
        } while (contact(x, y) < 1);
        m = {x, y, random.uniform(0, 2 * kPi)};
    }
    return minutiae;
}

Features jittered(Features minutiae, Random& random)
{
    for (auto& m : minutiae) {
        // At most 1.5 pixels and 0.08 radians of jitter, well inside the 8-pixel and 0.42-radian
        // tolerance of matchScore.
        m.x += random.uniform(-1.5f, 1.5f);
        m.y += random.uniform(-1.5f, 1.5f);
        m.angle = wrapAngle(m.angle + random.uniform(-0.08f, 0.08f));
    }
    return minutiae;
}

}  // namespace

Features liveFeatures(std::uint16_t identity, std::uint8_t score, std::uint64_t captureSeed)
{
    Random random(mixSeed(identity, captureSeed + 0x4C495645));
    Features seen = jittered(fingerMinutiae(identity), random);
    const float visible = std::min(1.0f, score / 70.0f);
    // Truncation keeps the first minutiae: a score of 35 gives visible 0.5 and keeps 20 of the 40,
    // and a score of 70 or more keeps all of them.
    seen.resize(static_cast<std::size_t>(seen.size() * visible));
    return seen;
}

std::vector<std::uint8_t> buildTemplate(std::uint16_t identity, unsigned variant)
{
    // variant enters the seed, so each enrolment jitters and pads the same finger differently.
    Random random(mixSeed(identity, 0x54504C00 + variant));
    const Features minutiae = jittered(fingerMinutiae(identity), random);
    std::vector<std::uint8_t> templ(std::begin(kTemplateMagic), std::end(kTemplateMagic));
    // Layout: four magic bytes, a count byte, then six bytes per minutia (x and y in 1/64 pixel,
    // the angle in 256ths of a turn, a quality byte), which is 245 bytes for 40 minutiae before
    // the filler.
    templ.push_back(static_cast<std::uint8_t>(minutiae.size()));
    for (const auto& m : minutiae) {
        putLe16(templ, static_cast<std::uint16_t>(std::lround(m.x * 64)));
        putLe16(templ, static_cast<std::uint16_t>(std::lround(m.y * 64)));
        templ.push_back(static_cast<std::uint8_t>(std::lround(m.angle / (2 * kPi) * 256) & 0xFF));
        templ.push_back(static_cast<std::uint8_t>(random.uniform(60, 100)));  // quality
    }
    // The rest of a real template holds ridge-flow data; ours is filler of the same finger.
    while (templ.size() < kTemplateSize)
        templ.push_back(static_cast<std::uint8_t>(random.next()));
    return templ;
}

std::uint16_t matchScore(const Features& live, const std::uint8_t* templ, std::size_t length)
{
    const std::size_t header = sizeof kTemplateMagic + 1;
    if (length < header || !std::equal(std::begin(kTemplateMagic), std::end(kTemplateMagic), templ))
        return 0;
    const std::size_t count = templ[4];
    // The count must be non-zero and its entries must fit in length, so zeros or short buffers
    // score 0 instead of dividing by zero or reading past the end.
    if (count == 0 || length < header + count * kMinutiaBytes)
        return 0;
    std::size_t found = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = templ + header + i * kMinutiaBytes;
        const float x = readLe16(entry) / 64.0f;
        const float y = readLe16(entry + 2) / 64.0f;
        const float angle = entry[4] / 256.0f * 2 * kPi;
        const bool seen = std::any_of(live.begin(), live.end(), [&](const Minutia& m) {
            // Shifting by π, wrapping and shifting back gives the signed difference in [-π, π);
            // its size must be under 0.42 radians and the distance under 8 pixels.
            const float turn = std::fabs(wrapAngle(m.angle - angle + kPi) - kPi);
            return std::hypot(m.x - x, m.y - y) < 8 && turn < 0.42f;
        });
        found += seen;
    }
    // The share in thousandths: 30 of 40 template minutiae seen gives 750.
    return static_cast<std::uint16_t>(found * 1000 / count);
}

}  // namespace qfm::emu
