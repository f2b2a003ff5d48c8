// What the sensor sees: prints of the finger pressed, light noise without one.
#include "sensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <thread>

namespace qfm::emu {
namespace {

// Mean and population standard deviation of the grey levels in a window.
struct Spread {
    double mean = 0;
    double deviation = 0;
};

// Grey level statistics of the sensor's middle, where any finger lies.
Spread middleOf(const std::vector<std::uint8_t>& image)
{
    std::vector<double> values;
    // Rows 130 to 229 and columns 78 to 177 give a 100 by 100 window of 10000 pixels, read
    // row-major with a stride of kImageWidth.
    for (int y = 130; y < 230; ++y)
        for (int x = 78; x < 178; ++x)
            values.push_back(image[y * kImageWidth + x]);
    Spread s;
    s.mean = std::accumulate(values.begin(), values.end(), 0.0) / values.size();
    for (double v : values)
        s.deviation += (v - s.mean) * (v - s.mean);
    // Divides by the pixel count, not by count minus one.
    s.deviation = std::sqrt(s.deviation / values.size());
    return s;
}

double meanDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b)
{
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        sum += std::abs(a[i] - b[i]);
    return sum / a.size();
}

TEST(SensorTest, EmptySensorSeesLightNoiseAndALowScore)
{
    Sensor sensor(std::chrono::milliseconds(0));
    const Capture empty = sensor.capture();
    EXPECT_FALSE(empty.finger);
    EXPECT_LT(empty.score, status::kPoorScore);
    ASSERT_EQ(empty.image.size(), kImageSize);
    const Spread s = middleOf(empty.image);
    // The empty sensor must be near white (mean above 220) and nearly flat (deviation below 10).
    EXPECT_GT(s.mean, 220);
    EXPECT_LT(s.deviation, 10);
    EXPECT_TRUE(empty.features.empty());
}

TEST(SensorTest, PressedFingerShowsRidgesWhoseContrastFollowsTheScore)
{
    Sensor sensor(std::chrono::milliseconds(0));
    sensor.press(12, 90);
    const Capture good = sensor.capture();
    sensor.press(12, 30);
    const Capture poor = sensor.capture();
    EXPECT_TRUE(good.finger);
    EXPECT_EQ(good.identity, 12);
    EXPECT_EQ(good.score, 90);
    EXPECT_GT(middleOf(good.image).deviation, 40) << "dark ridges on a light ground";
    // A score of 30 must give less than half the ridge contrast of a score of 90, and fewer
    // features.
    EXPECT_LT(middleOf(poor.image).deviation, middleOf(good.image).deviation / 2);
    EXPECT_LT(poor.features.size(), good.features.size());
}

TEST(SensorTest, EachPressPlacesTheFingerAnew)
{
    Sensor sensor(std::chrono::milliseconds(0));
    sensor.press(3, 80);
    const Capture first = sensor.capture();
    const Capture same = sensor.capture();
    sensor.lift();
    sensor.press(3, 80);
    const Capture moved = sensor.capture();
    EXPECT_NE(first.image, same.image) << "every capture has its own noise";
    EXPECT_LT(meanDifference(first.image, same.image), 10);
    // Two captures of one press differ only by noise, less than 10 per pixel on average. Lifting
    // and pressing again must differ by more than twice that noise, which shows the finger was
    // placed anew.
    EXPECT_GT(meanDifference(first.image, moved.image), 2 * meanDifference(first.image, same.image));
}

TEST(SensorTest, ScriptingFromAnotherThreadIsSafe)
{
    Sensor sensor(std::chrono::milliseconds(0));
    // The script thread presses and lifts 200 times while captures run on this thread.
    std::thread script([&] {
        for (int i = 0; i < 200; ++i) {
            sensor.press(static_cast<std::uint16_t>(i + 1), 80);
            sensor.lift();
        }
    });
    for (int i = 0; i < 5; ++i) {
        const Capture c = sensor.capture();
        EXPECT_EQ(c.image.size(), kImageSize);
        // Each capture must be consistent within itself: it has a finger exactly when it has
        // features. A capture that read the state halfway through a press or lift could break
        // this.
        EXPECT_EQ(c.finger, !c.features.empty());
    }
    script.join();
}

}  // namespace
}  // namespace qfm::emu
