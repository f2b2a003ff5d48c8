// What a mass-storage host learns when it probes the module: a removable disk that has
// no medium, with sense data that says why each refused command failed.
#include "scsi_probe.h"

#include <gtest/gtest.h>

#include <string>

namespace qfm::emu {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Sense key, additional sense code, qualifier of the fixed-format REQUEST SENSE data.
Bytes senseAfter(ScsiProbeAnswers& scsi, const Bytes& cdb)
{
    scsi.answer(cdb, 64);
    const ScsiAnswer sense = scsi.answer({0x03, 0, 0, 0, 18, 0}, 18);
    EXPECT_TRUE(sense.passed);
    EXPECT_EQ(sense.data.size(), 18u);
    EXPECT_EQ(sense.data[0], 0x70);
    return {sense.data[2], sense.data[12], sense.data[13]};
}

TEST(ScsiProbeTest, InquiryDescribesARemovableDirectAccessDevice)
{
    ScsiProbeAnswers scsi;
    const ScsiAnswer answer = scsi.answer({0x12, 0, 0, 0, 36, 0}, 36);
    ASSERT_TRUE(answer.passed);
    ASSERT_EQ(answer.data.size(), 36u);
    EXPECT_EQ(answer.data[0], 0x00);  // direct-access block device
    EXPECT_EQ(answer.data[1], 0x80);  // removable medium
    EXPECT_EQ(answer.data[4], 31);    // bytes after the first five
    const std::string text(answer.data.begin() + 8, answer.data.end());
    EXPECT_EQ(text, "QFM     QFM01 sensor    1.00") << "vendor, product and revision fill their fields";
}

TEST(ScsiProbeTest, AnswersAreCutToTheAllocation)
{
    ScsiProbeAnswers scsi;
    EXPECT_EQ(scsi.answer({0x12, 0, 0, 0, 5, 0}, 5).data.size(), 5u);
    EXPECT_EQ(scsi.answer({0x03, 0, 0, 0, 8, 0}, 8).data.size(), 8u);
}

struct RefusalCase {
    const char* name;
    Bytes cdb;
    Bytes sense;  // key, code, qualifier
};

class ScsiRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ScsiRefusalTest, FailsAndExplainsInItsSense)
{
    ScsiProbeAnswers scsi;
    EXPECT_FALSE(scsi.answer(GetParam().cdb, 64).passed);
    ScsiProbeAnswers fresh;
    EXPECT_EQ(senseAfter(fresh, GetParam().cdb), GetParam().sense);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ScsiRefusalTest,
    ::testing::Values(RefusalCase{"TestUnitReady", {0x00, 0, 0, 0, 0, 0}, {0x02, 0x3A, 0}},
                      RefusalCase{"ReadCapacity", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0x02, 0x3A, 0}},
                      RefusalCase{"Read10", {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0}, {0x02, 0x3A, 0}},
                      RefusalCase{"ModeSense6", {0x1A, 0, 0x3F, 0, 192, 0}, {0x02, 0x3A, 0}},
                      RefusalCase{"VitalProductData", {0x12, 1, 0x80, 0, 64, 0}, {0x05, 0x24, 0}},
                      RefusalCase{"UnknownCommand", {0xC7, 0, 0, 0, 0, 0}, {0x05, 0x20, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScsiProbeTest, SenseIsReportedOnceAndClearedByASuccess)
{
    ScsiProbeAnswers scsi;
    EXPECT_EQ(senseAfter(scsi, {0x00, 0, 0, 0, 0, 0}), (Bytes{0x02, 0x3A, 0}));
    const ScsiAnswer again = scsi.answer({0x03, 0, 0, 0, 18, 0}, 18);
    EXPECT_EQ(again.data[2], 0) << "a second REQUEST SENSE has nothing left to report";

    scsi.answer({0x00, 0, 0, 0, 0, 0}, 0);
    ASSERT_TRUE(scsi.answer({0x1E, 0, 0, 0, 1, 0}, 0).passed);  // PREVENT ALLOW MEDIUM REMOVAL
    EXPECT_EQ(scsi.answer({0x03, 0, 0, 0, 18, 0}, 18).data[2], 0);
}

}  // namespace
}  // namespace qfm::emu
