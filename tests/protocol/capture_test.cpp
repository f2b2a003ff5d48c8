// Capture, image upload, enrolment, feature extraction, search and match against the module.
#include "module_fixture.h"

#include <cstring>
#include <numeric>
#include <set>

namespace qfm::test {
namespace {

// kOtherFinger serves as a finger that must not match kFinger.
constexpr std::uint16_t kFinger = 4242;
constexpr std::uint16_t kOtherFinger = 777;

Bytes name16(const char *text)
{
    // A zero-padded 16-byte name field; text must be at most 16 bytes.
    Bytes n(16, 0);
    std::copy(text, text + std::strlen(text), n.begin());
    return n;
}

TEST_F(ModuleTest, GetImageReportsLengthAndScoreWhateverTheStatus)
{
    unsigned int len = 0;
    unsigned char score = 50;
    // Status 2 on an empty sensor still fills len and lowers the score from 50, so the outputs are
    // written whatever the status.
    EXPECT_EQ(CmdGetImage(fd(), 0, &len, &score), 2) << "empty sensor";
    EXPECT_EQ(len, 92160u);
    EXPECT_LT(score, 50);
    // Frame as checked here: two header bytes, two zero bytes, code 0x100F low byte first,
    // parameter length 1, the parameter 50, then the little-endian sum of all preceding bytes, 485
    // = 0x01E5.
    EXPECT_EQ(lastRequest(), (Bytes{0xA5, 0xEE, 0, 0, 0x0F, 0x10, 1, 0, 50, 0xE5, 0x01}));

    module_.press(kFinger, 91);
    score = 50;
    EXPECT_EQ(CmdGetImage(fd(), 0, &len, &score), 1);
    EXPECT_EQ(len, 92160u);
    EXPECT_EQ(score, 91);
}

TEST_F(ModuleTest, ImageComesAsTwoHalvesStraightIntoTheCallersBuffer)
{
    capture(kFinger);
    // Guarded puts canaries around exactly 92160 bytes, so a write past the buffer shows up.
    Guarded image(92160, 0);
    ASSERT_EQ(CmdUpimage(fd(), 0, image.data(), 92160), 1);
    EXPECT_TRUE(image.canariesIntact());
    const Bytes pixels = image.contents();
    // More than 16 distinct byte values rules out a blank or constant fill.
    EXPECT_GT(std::set<std::uint8_t>(pixels.begin(), pixels.end()).size(), 16u) << "a grey-level picture";
    if (!usbfsView())
        return;  // how the halves travel, only umockdev shows

    std::vector<unsigned> in = lengthsOn(0x81);
    // Outbound CSW, then per half: 11 chunks of 4096 and one of 1024, and its CSW.
    std::vector<unsigned> half(11, 4096);
    half.push_back(1024);
    half.push_back(13);
    std::vector<unsigned> expected = {13};
    expected.insert(expected.end(), half.begin(), half.end());
    expected.insert(expected.end(), half.begin(), half.end());
    EXPECT_EQ(in, expected);
    // The first half's fetch: USBC signature, a tag, transfer length 0x0000B400 = 46080
    // little-endian, direction in (0x80), and a 10-byte command block.
    EXPECT_EQ(bulks().at(3).data, (Bytes{'U', 'S', 'B', 'C', 0xB0, 0xFA, 0x69, 0x86, 0x00, 0xB4, 0x00, 0x00,
                                         0x80, 0x00, 10, 0x85, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(ModuleTest, OddImageLengthFetchesTwoEqualHalvesOnly)
{
    capture(kFinger);
    // Length 7 halves to 3 bytes each, so byte 6 is never fetched and keeps its 0xEE fill.
    Guarded image(7, 0xEE);
    ASSERT_EQ(CmdUpimage(fd(), 0, image.data(), 7), 1);
    EXPECT_EQ(lengthsOn(0x81), (std::vector<unsigned>{13, 3, 13, 3, 13}));
    EXPECT_EQ(image.contents()[6], 0xEE);
    EXPECT_TRUE(image.canariesIntact());
}

TEST_F(ModuleTest, ImageHalfFailuresReturnTheTransactionCodes)
{
    QFM_NEEDS_USBFS_VIEW();
    capture(kFinger);
    const std::pair<FaultPhase, int> cases[] = {
        {FaultPhase::ResponseWrapper, QFM_ERR_LONG_CBW},
        {FaultPhase::ResponseData, QFM_ERR_LONG_DATA},
        {FaultPhase::ResponseStatus, QFM_ERR_LONG_CSW},
    };
    for (const auto &[phase, expected] : cases) {
        SCOPED_TRACE(expected);
        // Removing the log lets logged() see only this case's lines.
        std::filesystem::remove("qfmlog.txt");
        // The status phase gets a tag mismatch and the others a stall, each on command 0x1010, and
        // the upload returns the code of the phase that failed.
        module_.injectFault(0x1010, phase == FaultPhase::ResponseStatus ? FaultKind::CswTag : FaultKind::Stall, phase);
        Guarded image(92160, 0);
        EXPECT_EQ(CmdUpimage(fd(), 0, image.data(), 92160), expected);
        EXPECT_TRUE(image.canariesIntact());
        EXPECT_TRUE(logged("CmdUpimage", "GetPackage function is error!\n")) << logText();
    }
}

TEST_F(ModuleTest, EnrolmentTakesSeveralPressesOfTheSameFinger)
{
    const Bytes name = name16("left thumb");
    std::vector<int> statuses;
    for (int press = 0; press < 3; ++press) {
        capture(kFinger);
        // Slot 0xFFFE: the first two presses return 4 and the third returns 1 as enrolment
        // completes.
        statuses.push_back(CmdEnroll(fd(), 0, 0xFFFE, const_cast<std::uint8_t *>(name.data())));
        module_.lift();
    }
    EXPECT_EQ(statuses, (std::vector<int>{4, 4, 1}));
    const Bytes request = lastRequest();
    ASSERT_EQ(request.size(), 28u);
    // The slot sits little-endian at offset 8 and the name at offsets 10 to 25; 8 + 2 + 16 + the
    // 2-byte sum gives 28 bytes.
    EXPECT_EQ(Bytes(request.begin() + 8, request.begin() + 10), (Bytes{0xFE, 0xFF}));
    EXPECT_EQ(Bytes(request.begin() + 10, request.begin() + 26), name);

    unsigned short len = 0;
    Guarded tpl(1024, 0xEE), got(16, 0xEE);
    // Reading the slot back gives the module's 1024-byte template and the name unchanged.
    ASSERT_EQ(CmdUpFp(fd(), 0, 0xFFFE, &len, tpl.data(), got.data()), 1);
    EXPECT_EQ(len, 1024);
    EXPECT_EQ(tpl.contents(), module_.slot(0xFFFE)->templ);
    EXPECT_EQ(got.contents(), name);
    EXPECT_TRUE(tpl.canariesIntact() && got.canariesIntact());
}

TEST_F(ModuleTest, CharExtIsEnrolIntoSlotFFFFWithAnEmptyName)
{
    capture(kFinger);
    ASSERT_EQ(CmdCharExt(fd(), 0), 1);
    // Expected enrol frame: code 0x1060, parameter length 0x12 = 18, slot 0xFFFF and a 16-byte
    // zero name; the sum over all 26 bytes is appended low byte first.
    Bytes expected = {0xA5, 0xEE, 0x00, 0x00, 0x60, 0x10, 0x12, 0x00, 0xFF, 0xFF};
    expected.resize(26, 0);
    const unsigned sum = std::accumulate(expected.begin(), expected.end(), 0u);
    expected.push_back(static_cast<std::uint8_t>(sum));
    expected.push_back(static_cast<std::uint8_t>(sum >> 8));
    EXPECT_EQ(lastRequest(), expected);

    module_.lift();
    // A bad checksum on the reply gives QFM_ERR_FRAME, and the log line names CmdEnroll.
    module_.injectFault(0x1060, FaultKind::Checksum);
    EXPECT_EQ(CmdCharExt(fd(), 0), QFM_ERR_FRAME);
    EXPECT_TRUE(logged("CmdEnroll", "CheckReceive function is error!"));
}

// Every match follows the extraction of features from a capture of kFinger.
class MatchTest : public ModuleTest {
protected:
    void SetUp() override
    {
        ModuleTest::SetUp();
        capture(kFinger);
        ASSERT_EQ(CmdCharExt(fd(), 0), 1);
    }

    // Ten template slots as the driver service sends them, zero-filled unless given.
    Bytes table(std::initializer_list<std::pair<int, std::uint16_t>> fingers)
    {
        // Index i occupies bytes i × 1024 up to (i + 1) × 1024, so index 3 starts at 3072;
        // unlisted slots stay zero.
        Bytes t(10 * 1024, 0);
        for (const auto &[index, identity] : fingers) {
            const Bytes tpl = emu::EmulatedModule::fingerTemplate(identity);
            std::copy(tpl.begin(), tpl.end(), t.begin() + index * 1024);
        }
        return t;
    }
    int match(Bytes &templates, unsigned short count = 10)
    {
        // 0xABCD sentinels show whether the call wrote its outputs, and clearing the logs keeps
        // only this call's traffic.
        id_ = score_ = 0xABCD;
        module_.clearLogs();
        return CmdMatchFp(fd(), 0, count, templates.data(), &id_, &score_);
    }
    unsigned short id_ = 0, score_ = 0;
};

TEST_F(MatchTest, ReportsTheBestTemplateAsItsOneBasedNumber)
{
    Bytes templates = table({{1, kOtherFinger}, {3, kFinger}});
    // kFinger sits at index 3, so the one-based id is 4, and kOtherFinger at index 1 loses.
    EXPECT_EQ(match(templates), 1);
    EXPECT_EQ(id_, 4);
    EXPECT_GE(score_, emu::status::kMatchThreshold);
    const Bytes request = lastRequest();
    ASSERT_EQ(request.size(), 10252u);
    // Parameter length 10242 = a 2-byte count + 10 × 1024; the frame is 10252 = 10242 + 10 framing
    // bytes.
    EXPECT_EQ(request[6] | request[7] << 8, 10242);
    EXPECT_EQ(request[8] | request[9] << 8, 10);
    if (usbfsView()) {
        // Outbound: a 31-byte CBW, the 10252-byte frame as 4096 + 4096 + 2060, then a second
        // 31-byte CBW.
        EXPECT_EQ(lengthsOn(0x01), (std::vector<unsigned>{31, 4096, 4096, 2060, 31}));
    }
}

TEST_F(MatchTest, EqualBestScoresKeepTheEarlierTemplate)
{
    Bytes templates = table({{2, kFinger}, {5, kFinger}});
    EXPECT_EQ(match(templates), 1);
    // The templates at indexes 2 and 5 score the same; the lower index wins, reported as 3.
    EXPECT_EQ(id_, 3);
}

TEST_F(MatchTest, NoScoreAboveZeroReportsTemplateZeroAndTheStatus)
{
    // All-zero templates score nothing above zero, so id and score are zeroed.
    Bytes templates = table({});
    EXPECT_EQ(match(templates), emu::status::kNoMatch);
    EXPECT_EQ(id_, 0);
    EXPECT_EQ(score_, 0);
}

TEST_F(MatchTest, CountZeroSendsOnlyTheCount)
{
    Bytes none;
    EXPECT_EQ(match(none, 0), emu::status::kNoMatch);
    // With no templates the frame is 12 bytes: 10 framing bytes and the 2-byte count.
    EXPECT_EQ(lastRequest().size(), 12u);
}

TEST_F(MatchTest, ResponseFaultLeavesTheOutputsUntouched)
{
    Bytes templates = table({{0, kFinger}});
    // A bad address in the reply to 0x10B0 returns before the outputs are written, so both keep
    // 0xABCD.
    module_.injectFault(0x10B0, FaultKind::Address);
    EXPECT_EQ(match(templates), QFM_ERR_ADDRESS);
    EXPECT_EQ(id_, 0xABCD);
    EXPECT_EQ(score_, 0xABCD);
}

TEST_F(ModuleTest, SearchFindsAnEnrolledSlotWithItsName)
{
    const Bytes name = name16("index finger");
    for (int press = 0; press < 3; ++press) {
        capture(kFinger);
        CmdEnroll(fd(), 0, 7, const_cast<std::uint8_t *>(name.data()));
        module_.lift();
    }
    capture(kFinger);
    unsigned short id = 0, score = 0;
    Guarded found(16, 0xEE);
    EXPECT_EQ(CmdSearch(fd(), 0, &id, &score, found.data()), 1);
    // The enrolled slot 7 is found and its stored name copied out.
    EXPECT_EQ(id, 7);
    EXPECT_GE(score, emu::status::kMatchThreshold);
    EXPECT_EQ(found.contents(), name);

    capture(kOtherFinger);
    EXPECT_EQ(CmdSearch(fd(), 0, &id, &score, found.data()), emu::status::kNoMatch);
    // No match sets id to 0xFFFF and zeroes the name, while the canaries stay intact.
    EXPECT_EQ(id, 0xFFFF);
    EXPECT_EQ(found.contents(), Bytes(16, 0));
    EXPECT_TRUE(found.canariesIntact());
}

}  // namespace
}  // namespace qfm::test
