// The firmware model: command packets in, prepared answers out, no transport involved.
#include "firmware.h"
#include "packet.h"
#include "usb_host.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qfm::emu {
namespace {

// One taken carrier; status() reads the word at byte 8 with readLe16, and framed() is true only
// when parsePacket accepts the whole byte vector.
struct Reply {
    std::vector<std::uint8_t> bytes;  // the whole carrier
    std::uint16_t status() const { return readLe16(&bytes[8]); }
    std::uint16_t u16(std::size_t at) const { return readLe16(&bytes[at]); }
    bool framed() const { return parsePacket(bytes).has_value(); }
};

// Low byte first: 0x1234 gives {0x34, 0x12}, the order in which the payloads below lay out slots,
// counts and lengths.
std::vector<std::uint8_t> le16(std::uint16_t value)
{
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
}

// Appends the parts in the order given, which is how slot and name, or count and templates, become
// one payload.
std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts)
{
    std::vector<std::uint8_t> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The Name starts zeroed and only the text's characters are copied, so "thumb" fills five bytes
// and the sixth, which the upload check compares, stays zero.
Name nameOf(const char* text)
{
    Name name{};
    std::memcpy(name.data(), text, std::strlen(text));
    return name;
}

// Each test builds a sensor with a zero-millisecond capture time and a firmware on it, with no
// transport; requests go in through execute and answers come out through take.
class FirmwareTest : public ::testing::Test {
protected:
    // Executes one request, optionally under a fault, and takes the answer in a carrier of the
    // given size, so a test can ask for a regular or a long carrier.
    Reply run(std::uint16_t code, const std::vector<std::uint8_t>& payload = {}, std::size_t carrier = kRegularCarrier,
              std::optional<FaultKind> fault = {})
    {
        firmware_.execute(test::request(code, payload), fault);
        return {firmware_.take(carrier)};
    }
    // A failing ASSERT here returns only from this helper; the calling test goes on, with the
    // failure already recorded.
    void initialise() { ASSERT_EQ(run(command::kInitDevice, {0, 0, 0, 0}).status(), status::kOk); }
    // Presses the finger into the sensor, then asks for an image with the one-byte argument 50,
    // and returns only the status word.
    std::uint16_t capture(std::uint16_t identity, std::uint8_t score = 80)
    {
        sensor_.press(identity, score);
        return run(command::kGetImage, {50}).status();
    }
    std::uint16_t enroll(std::uint16_t slot, const char* name = "")
    {
        const Name n = nameOf(name);
        return run(command::kEnroll, concat({le16(slot), std::vector<std::uint8_t>(n.begin(), n.end())})).status();
    }
    // Loops as many times as the firmware reports presses needed, each a fresh capture followed by
    // an enrol, and then requires the slot to be filled.
    void enrollFinger(std::uint16_t slot, std::uint16_t identity, const char* name = "")
    {
        for (int press = 0; press < firmware_.pressesNeeded(); ++press) {
            ASSERT_EQ(capture(identity), status::kOk);
            enroll(slot, name);
        }
        ASSERT_TRUE(firmware_.slot(slot));
    }
    // The payload is the template count as two bytes followed by the templates back to back: two
    // templates of kTemplateSize give 2 + 2 * kTemplateSize bytes.
    Reply matchAgainst(const std::vector<std::vector<std::uint8_t>>& templates)
    {
        std::vector<std::uint8_t> payload = le16(static_cast<std::uint16_t>(templates.size()));
        for (const auto& t : templates)
            payload.insert(payload.end(), t.begin(), t.end());
        return run(command::kMatch, payload);
    }

    // Members are built in the order they are declared, so sensor_ must come before firmware_,
    // whose initialiser takes it.
    Sensor sensor_{std::chrono::milliseconds(0)};
    Firmware firmware_{sensor_, 3};
};

// The third argument to test::request is the address; the answer must echo 0x1234 and the command,
// and fill a 64-byte carrier.
TEST_F(FirmwareTest, ResponsesEchoAddressAndCommandAndCarryAValidChecksum)
{
    firmware_.execute(test::request(command::kInitDevice, {0, 0, 0, 0}, 0x1234));
    const std::vector<std::uint8_t> bytes = firmware_.take(kRegularCarrier);
    ASSERT_EQ(bytes.size(), 64u);
    const auto packet = parsePacket(bytes);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->head, kResponseHead);
    EXPECT_EQ(packet->address, 0x1234);
    EXPECT_EQ(packet->command, command::kInitDevice);
    EXPECT_EQ(readLe16(&packet->payload[0]), status::kOk);
}

// Only the all-zero password initialises: {1, 0, 0, 0} is refused and leaves the module
// uninitialised, and reset drops the state set by a successful initialisation.
TEST_F(FirmwareTest, OnlyPasswordZeroInitialisesAndResetUndoesIt)
{
    EXPECT_EQ(run(command::kGetSysinfo).status(), status::kNotInitialised);
    EXPECT_EQ(run(command::kInitDevice, {1, 0, 0, 0}).status(), status::kBadPassword);
    EXPECT_EQ(run(command::kGetSysinfo).status(), status::kNotInitialised);
    initialise();
    EXPECT_EQ(run(command::kGetSysinfo).status(), status::kOk);
    firmware_.reset();
    EXPECT_FALSE(firmware_.initialised());
    EXPECT_EQ(run(command::kGetImage, {50}).status(), status::kNotInitialised);
}

TEST_F(FirmwareTest, GarbledRequestsAreRefused)
{
    initialise();
    std::vector<std::uint8_t> badSum = test::request(command::kGetSysinfo, {});
    // Raising the final byte by one is enough for the firmware to answer kBadPacket instead of
    // carrying out the command.
    ++badSum.back();
    firmware_.execute(badSum);
    EXPECT_EQ(readLe16(&firmware_.take(64)[8]), status::kBadPacket);
    std::vector<std::uint8_t> responseHead = test::request(command::kGetSysinfo, {});
    responseHead[1] = 0xFF;
    responseHead[8] += 0x11;  // keep the checksum right: only the head is wrong
    firmware_.execute(responseHead);
    EXPECT_EQ(readLe16(&firmware_.take(64)[8]), status::kBadPacket);
    // An unknown code in a well-formed request gets kUnknownCommand, not kBadPacket.
    EXPECT_EQ(run(0x4242).status(), status::kUnknownCommand);
}

// The system record starts at reply byte 12, so record offset 8 (the baud word) is read at byte 20
// and record offset 12 at byte 24.
TEST_F(FirmwareTest, SystemRecordStartsWithItsDefaultsAndValidatesWrites)
{
    initialise();
    const Reply info = run(command::kGetSysinfo);
    EXPECT_EQ(info.u16(12), 100);
    EXPECT_EQ(readLe32(&info.bytes[20]), 115200u);
    EXPECT_EQ(info.bytes[24], 50);

    struct Case {
        std::uint16_t slots;
        std::uint32_t baud;
        std::uint8_t byte12;
        std::uint16_t status;
    };
    // The cases fix the bounds: slots 30 to 100 pass and 29 and 101 fail, baud 0, 115200 and
    // 921600 pass and 9601 and 921601 fail, and byte 12 passes at 0 and 100 but fails at 101.
    for (const Case& c : {Case{40, 115200, 50, status::kOk}, Case{30, 0, 100, status::kOk},
                          Case{100, 921600, 0, status::kOk}, Case{29, 115200, 50, status::kBadParameter},
                          Case{101, 115200, 50, status::kBadParameter}, Case{40, 921601, 50, status::kBadParameter},
                          Case{40, 9601, 50, status::kBadParameter}, Case{40, 115200, 101, status::kBadParameter}}) {
        // A 32-byte record with slots at offset 0, baud written low byte first at offsets 8 to 11,
        // and the checked byte at offset 12.
        std::vector<std::uint8_t> record(32);
        writeLe16(&record[0], c.slots);
        for (int i = 0; i < 4; ++i)
            record[8 + i] = static_cast<std::uint8_t>(c.baud >> (8 * i));
        record[12] = c.byte12;
        EXPECT_EQ(run(command::kSetSysinfo, record).status(), c.status) << c.slots << " " << c.baud;
        // An accepted write shows up in the next GetSysinfo at once, even though the library's own
        // size waits for a reset.
        if (c.status == status::kOk) {
            EXPECT_EQ(run(command::kGetSysinfo).u16(12), c.slots);
        }
    }
}

// The image reply carries the image size at byte 12 and the score at byte 16, here 90 as pressed.
TEST_F(FirmwareTest, CaptureReportsFingerScoreAndImage)
{
    initialise();
    EXPECT_EQ(capture(7, 90), status::kOk);
    Reply image = run(command::kGetImage, {50});
    EXPECT_EQ(readLe32(&image.bytes[12]), kImageSize);
    EXPECT_EQ(image.bytes[16], 90);

    // UpImage sends the image as raw bytes without a packet around them, so it is taken in two
    // halves and each must hold something other than zeros.
    firmware_.execute(test::request(command::kUpImage, {}));
    const std::vector<std::uint8_t> first = firmware_.take(kImageSize / 2);
    const std::vector<std::uint8_t> second = firmware_.take(kImageSize / 2);
    EXPECT_NE(first, std::vector<std::uint8_t>(kImageSize / 2)) << "the image follows without framing";
    EXPECT_NE(second, std::vector<std::uint8_t>(kImageSize / 2));

    // With no finger, the status is not kOk and the score falls below kPoorScore, yet the image
    // size is still reported.
    sensor_.lift();
    const Reply empty = run(command::kGetImage, {50});
    EXPECT_NE(empty.status(), status::kOk);
    EXPECT_LT(empty.bytes[16], status::kPoorScore);
    EXPECT_EQ(readLe32(&empty.bytes[12]), kImageSize);
}

// Refused presses do not count: after one accepted press, the refusals for no fresh capture,
// another finger and a score of 30 still leave the next accepted press at kPressAgain, and only
// the third accepted press gives kOk.
TEST_F(FirmwareTest, EnrolmentTakesTheConfiguredPressesOfOneFinger)
{
    initialise();
    firmware_.setPressesNeeded(3);
    EXPECT_EQ(enroll(kWorkingSlot), status::kNoImage) << "no capture yet";
    capture(9);
    EXPECT_EQ(enroll(kWorkingSlot, "thumb"), status::kPressAgain);
    EXPECT_EQ(enroll(kWorkingSlot, "thumb"), status::kNoImage) << "each press needs a fresh capture";
    capture(10);
    EXPECT_EQ(enroll(kWorkingSlot, "thumb"), status::kOtherFinger);
    capture(9, 30);
    EXPECT_EQ(enroll(kWorkingSlot, "thumb"), status::kPoorImage);
    capture(9);
    EXPECT_EQ(enroll(kWorkingSlot, "thumb"), status::kPressAgain);
    EXPECT_FALSE(firmware_.slot(kWorkingSlot));
    capture(9);
    EXPECT_EQ(enroll(kWorkingSlot, "thumb"), status::kOk);

    // An upload fills the long carrier as one packet: template length at byte 12, the template
    // from byte 14, and the name right after the template.
    const Reply up = run(command::kUpload, le16(kWorkingSlot), kLongCarrier);
    ASSERT_EQ(up.bytes.size(), kLongCarrier);
    ASSERT_TRUE(up.framed());
    EXPECT_EQ(up.status(), status::kOk);
    ASSERT_EQ(up.u16(12), kTemplateSize);
    EXPECT_NE(up.bytes[14], 0) << "templates start with non-zero bytes";
    EXPECT_EQ(std::memcmp(&up.bytes[14 + kTemplateSize], "thumb", 6), 0);
}

// Two enrolments of one finger give different templates, yet the features extracted from a new
// capture of that finger score at least kMatchThreshold against both.
TEST_F(FirmwareTest, TemplatesDifferSlightlyPerEnrolmentButMatchTheirFinger)
{
    initialise();
    enrollFinger(0, 21);
    enrollFinger(1, 21);
    const auto first = firmware_.slot(0)->templ;
    const auto second = firmware_.slot(1)->templ;
    EXPECT_NE(first, second);
    capture(21);
    // kExtractOnly in the slot place, followed by 16 zero bytes where a name would go, extracts
    // the live finger's features for Match.
    ASSERT_EQ(run(command::kEnroll, concat({le16(kExtractOnly), std::vector<std::uint8_t>(16)})).status(), status::kOk);
    const Reply scores = matchAgainst({first, second});
    EXPECT_GE(scores.u16(12), status::kMatchThreshold);
    EXPECT_GE(scores.u16(16), status::kMatchThreshold);
}

// Before any extraction, Match answers kNoFeatures. Afterwards each template's score sits four
// bytes apart from byte 12, so the third template's score is at 12 + 4 * 2 = 20.
TEST_F(FirmwareTest, MatchScoresTheLiveFingerAgainstEachTemplateSent)
{
    initialise();
    EXPECT_EQ(matchAgainst({}).status(), status::kNoFeatures);
    capture(5);
    ASSERT_EQ(run(command::kEnroll, concat({le16(kExtractOnly), std::vector<std::uint8_t>(16)})).status(), status::kOk);

    const std::vector<std::uint8_t> zeros(kTemplateSize);
    const Reply hit = matchAgainst({buildTemplate(6, 0), zeros, buildTemplate(5, 3), buildTemplate(7, 0)});
    EXPECT_EQ(hit.status(), status::kOk);
    EXPECT_LT(hit.u16(12), 200);  // template 1: another finger
    EXPECT_EQ(hit.u16(16), 0);    // template 2: zeros never match
    EXPECT_GE(hit.u16(20), status::kMatchThreshold);  // template 3, slot 4: the finger
    EXPECT_LT(hit.u16(24), 200);

    // Without the finger's own template, the status is kNoMatch; a count of 2 with only one
    // template behind it is kBadParameter.
    const Reply miss = matchAgainst({buildTemplate(6, 0), zeros});
    EXPECT_EQ(miss.status(), status::kNoMatch);
    std::vector<std::uint8_t> truncated = concat({le16(2), buildTemplate(5, 0)});
    EXPECT_EQ(run(command::kMatch, truncated).status(), status::kBadParameter);
}

// Over all 40 by 40 pairs, a finger's own template must score at least 800, and every other
// finger's must stay below 250.
TEST_F(FirmwareTest, DifferentFingersScoreLowAndTheSameFingerHigh)
{
    for (std::uint16_t live = 1; live <= 40; ++live) {
        const Features features = liveFeatures(live, 80, live * 7u);
        for (std::uint16_t other = 1; other <= 40; ++other) {
            const auto templ = buildTemplate(other, 1);
            const std::uint16_t score = matchScore(features, templ.data(), templ.size());
            if (other == live)
                EXPECT_GE(score, 800) << live;
            else
                EXPECT_LT(score, 250) << live << " vs " << other;
        }
    }
}

// With slots 0 and 2 filled, GetEmptyId returns the first empty slot at or after the proposed one:
// 0 gives 1, and 2 gives 3.
TEST_F(FirmwareTest, LibraryListsFindsAndDeletesSlots)
{
    initialise();
    enrollFinger(0, 31, "alpha");
    enrollFinger(2, 32, "beta");

    Reply empty = run(command::kGetEmptyId, le16(0));
    EXPECT_EQ(empty.status(), status::kOk);
    EXPECT_EQ(empty.u16(12), 1);
    EXPECT_EQ(run(command::kGetEmptyId, le16(2)).u16(12), 3);

    // The finger list has the capacity at byte 12, then one byte per slot from byte 14: 1, 0, 1
    // for slots 0 to 2.
    const Reply list = run(command::kGetFingerList, {}, kLongCarrier);
    ASSERT_TRUE(list.framed());
    ASSERT_EQ(list.u16(12), 100);
    EXPECT_EQ(list.bytes[14], 1);
    EXPECT_EQ(list.bytes[15], 0);
    EXPECT_EQ(list.bytes[16], 1);

    // The name list comes unframed: a two-byte count, 16 bytes per slot (so slot 2 starts at 2 +
    // 32), and at byte 1602 a checksum over the 1602 bytes before it.
    firmware_.execute(test::request(command::kGetNameList, {}));
    const std::vector<std::uint8_t> names = firmware_.take(16 * 100 + 4);
    EXPECT_EQ(readLe16(&names[0]), 100);
    EXPECT_EQ(std::memcmp(&names[2], "alpha", 6), 0);
    EXPECT_EQ(std::memcmp(&names[2 + 32], "beta", 5), 0);
    EXPECT_EQ(readLe16(&names[1602]), checksum(names.data(), 1602));

    // Search answers with the slot at byte 12, the score at byte 14 and the name from byte 16; a
    // finger that was never enrolled gives kNoMatch.
    capture(32);
    const Reply found = run(command::kSearch);
    EXPECT_EQ(found.status(), status::kOk);
    EXPECT_EQ(found.u16(12), 2);
    EXPECT_GE(found.u16(14), status::kMatchThreshold);
    EXPECT_EQ(std::memcmp(&found.bytes[16], "beta", 5), 0);
    capture(33);
    EXPECT_EQ(run(command::kSearch).status(), status::kNoMatch);

    // These cases fit a first and a last slot: (1, 2) clears slots 1 and 2 and keeps 0, while (3,
    // 1), with first after last, and (0, 100), beyond slot 99, are refused.
    EXPECT_EQ(run(command::kDelete, concat({le16(3), le16(1)})).status(), status::kBadSlot);
    EXPECT_EQ(run(command::kDelete, concat({le16(0), le16(100)})).status(), status::kBadSlot);
    EXPECT_EQ(run(command::kDelete, concat({le16(1), le16(2)})).status(), status::kOk);
    EXPECT_TRUE(firmware_.slot(0));
    EXPECT_FALSE(firmware_.slot(2));
    EXPECT_EQ(run(command::kUpload, le16(2), kLongCarrier).status(), status::kSlotEmpty);
}

// Download takes slot, length, template and name; a length of 497 for 498 template bytes, or slot
// 100 in a library of 100, is refused.
TEST_F(FirmwareTest, DownloadedTemplateComesBackUnchanged)
{
    initialise();
    std::vector<std::uint8_t> templ(498);
    for (std::size_t i = 0; i < templ.size(); ++i)
        templ[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const Name name = nameOf("from host");
    const auto download = [&](std::uint16_t slot, std::uint16_t length) {
        return run(command::kDownload,
                   concat({le16(slot), le16(length), templ, std::vector<std::uint8_t>(name.begin(), name.end())}))
            .status();
    };
    EXPECT_EQ(download(5, 498), status::kOk);
    EXPECT_EQ(download(5, 497), status::kBadParameter) << "length field disagrees with the payload";
    EXPECT_EQ(download(100, 498), status::kBadSlot);

    const Reply up = run(command::kUpload, le16(5), kLongCarrier);
    ASSERT_EQ(up.u16(12), 498);
    EXPECT_TRUE(std::equal(templ.begin(), templ.end(), up.bytes.begin() + 14));
    EXPECT_EQ(std::memcmp(&up.bytes[14 + 498], "from host", 10), 0);
}

// A written capacity is reported at once, but until reset the library keeps 100 slots: slot 50
// survives, the name list counts 100, proposal 60 is honoured and deleting 0 to 99 succeeds.
TEST_F(FirmwareTest, WrittenCapacityTakesEffectAtTheNextReset)
{
    initialise();
    enrollFinger(50, 3);
    const SystemRecord defaults = defaultSystemRecord();
    std::vector<std::uint8_t> record(defaults.begin(), defaults.end());
    writeLe16(&record[0], 40);
    ASSERT_EQ(run(command::kSetSysinfo, record).status(), status::kOk);
    const auto nameListCount = [this] {
        firmware_.execute(test::request(command::kGetNameList, {}));
        return readLe16(firmware_.take(16 * 100 + 4).data());
    };

    const Reply info = run(command::kGetSysinfo);
    EXPECT_EQ(std::vector<std::uint8_t>(info.bytes.begin() + 12, info.bytes.begin() + 44), record);
    EXPECT_TRUE(firmware_.slot(50)) << "the library keeps its size until the module restarts";
    EXPECT_EQ(nameListCount(), 100);
    EXPECT_EQ(run(command::kGetFingerList, {}, kLongCarrier).u16(12), 100);
    EXPECT_EQ(run(command::kGetEmptyId, le16(60)).u16(12), 60);
    EXPECT_EQ(run(command::kDelete, concat({le16(0), le16(99)})).status(), status::kOk);
    enrollFinger(50, 3);

    // After reset and initialisation the library has 40 slots, slot 50 is gone, and a delete
    // reaching slot 40 is refused.
    firmware_.reset();
    initialise();
    EXPECT_EQ(firmware_.capacity(), 40);
    EXPECT_EQ(run(command::kGetSysinfo).u16(12), 40);
    EXPECT_FALSE(firmware_.slot(50));
    EXPECT_EQ(nameListCount(), 40);
    EXPECT_EQ(run(command::kGetEmptyId, le16(60)).u16(12), 0) << "a proposal beyond the library starts at 0";
    EXPECT_EQ(run(command::kDelete, concat({le16(0), le16(40)})).status(), status::kBadSlot);

    // storeSlot fills every one of the 40 slots without enrolling, so GetEmptyId reports
    // kLibraryFull with 0xFFFF as its slot.
    for (std::uint16_t id = 0; id < 40; ++id)
        firmware_.storeSlot(id, {buildTemplate(id + 1, 0), nameOf("full")});
    const Reply full = run(command::kGetEmptyId, le16(7));
    EXPECT_EQ(full.status(), status::kLibraryFull);
    EXPECT_EQ(full.u16(12), 0xFFFF);
    firmware_.storeSlot(kWorkingSlot, {buildTemplate(1, 0), nameOf("working")});
    EXPECT_EQ(run(command::kGetEmptyId, le16(7)).status(), status::kLibraryFull) << "the working template is no slot";
}

// The third argument to execute sets the status word; the command still takes effect and bytes 10
// to 43 are the same as in an answer without it.
TEST_F(FirmwareTest, ChosenStatusWordReplacesTheAnswersOwn)
{
    EXPECT_EQ(run(command::kGetSysinfo).status(), status::kNotInitialised);
    firmware_.execute(test::request(command::kInitDevice, {0, 0, 0, 0}), std::nullopt, 65535);
    const Reply init{firmware_.take(kRegularCarrier)};
    ASSERT_TRUE(init.framed());
    EXPECT_EQ(init.status(), 65535);
    EXPECT_TRUE(firmware_.initialised()) << "the command itself was carried out";

    const Reply own = run(command::kGetSysinfo);
    firmware_.execute(test::request(command::kGetSysinfo, {}), std::nullopt, 0);
    const Reply chosen{firmware_.take(kRegularCarrier)};
    ASSERT_TRUE(chosen.framed());
    EXPECT_EQ(chosen.status(), 0);
    EXPECT_TRUE(std::equal(own.bytes.begin() + 10, own.bytes.begin() + 44, chosen.bytes.begin() + 10))
        << "results are unchanged";
}

// One fault kind, the command it is applied to, and the size of the carrier that command needs.
struct FaultCase {
    FaultKind kind;
    std::uint16_t command;
    std::size_t carrier;
};

class ResponseFault : public FirmwareTest, public ::testing::WithParamInterface<FaultCase> {};

// Each case runs the command once cleanly and once under the fault, so the faulty answer can be
// compared with the good one.
TEST_P(ResponseFault, AltersTheAnswerAsDocumented)
{
    const FaultCase& c = GetParam();
    initialise();
    enrollFinger(kWorkingSlot, 4);
    // Only Upload takes a payload, the slot the enrolment above has just filled.
    const std::vector<std::uint8_t> payload = c.command == command::kUpload ? le16(kWorkingSlot) : std::vector<std::uint8_t>{};
    const Reply good = run(c.command, payload, c.carrier);
    const Reply bad = run(c.command, payload, c.carrier, c.kind);
    ASSERT_EQ(bad.bytes.size(), c.carrier);
    // The length word at byte 6 plus 10 gives where the packet ends; its last two bytes, from
    // declared - 2, hold the checksum.
    const std::size_t declared = 10 + bad.u16(6);
    // Checksum adds one to the sum, Head puts the request head in, Address becomes 1, Command
    // becomes the code plus one, Length claims more bytes than the carrier has, and InnerLength
    // claims 100 more than the outer length.
    switch (c.kind) {
    case FaultKind::Checksum:
        EXPECT_FALSE(bad.framed());
        EXPECT_EQ(bad.u16(declared - 2), static_cast<std::uint16_t>(good.u16(declared - 2) + 1));
        break;
    case FaultKind::Head:
        EXPECT_TRUE(bad.framed());
        EXPECT_EQ(bad.u16(0), kRequestHead);
        break;
    case FaultKind::Address:
        EXPECT_TRUE(bad.framed());
        EXPECT_EQ(bad.u16(2), 1);
        break;
    case FaultKind::Command:
        EXPECT_TRUE(bad.framed());
        EXPECT_EQ(bad.u16(4), c.command + 1);
        break;
    case FaultKind::Length:
        EXPECT_GT(declared, c.carrier);
        break;
    case FaultKind::InnerLength:
        ASSERT_TRUE(bad.framed());
        EXPECT_EQ(bad.u16(12), bad.u16(6) + 100);
        break;
    // Oversize leaves the outer packet able to fit its carrier but makes the inner size claim
    // 262400, 1500 or 3500, depending on the command.
    case FaultKind::Oversize:
        ASSERT_TRUE(bad.framed());
        if (c.command == command::kGetImage)
            EXPECT_EQ(readLe32(&bad.bytes[12]), 262400u);
        else
            EXPECT_EQ(bad.u16(12), c.command == command::kUpload ? 1500 : 3500);
        EXPECT_LE(declared, c.carrier);
        break;
    default:
        FAIL();
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ResponseFault,
                         ::testing::Values(FaultCase{FaultKind::Checksum, command::kGetSysinfo, kRegularCarrier},
                                           FaultCase{FaultKind::Head, command::kGetSysinfo, kRegularCarrier},
                                           FaultCase{FaultKind::Address, command::kGetSysinfo, kRegularCarrier},
                                           FaultCase{FaultKind::Command, command::kGetSysinfo, kRegularCarrier},
                                           FaultCase{FaultKind::Length, command::kGetSysinfo, kRegularCarrier},
                                           FaultCase{FaultKind::Length, command::kUpload, kLongCarrier},
                                           FaultCase{FaultKind::InnerLength, command::kUpload, kLongCarrier},
                                           FaultCase{FaultKind::InnerLength, command::kGetFingerList, kLongCarrier},
                                           FaultCase{FaultKind::Oversize, command::kUpload, kLongCarrier},
                                           FaultCase{FaultKind::Oversize, command::kGetFingerList, kLongCarrier},
                                           FaultCase{FaultKind::Oversize, command::kGetImage, kRegularCarrier}));

// A Length fault makes the name list's count claim more names than its 1604 bytes can hold; a
// Checksum fault makes the trailing word disagree with the sum of the 1602 bytes before it.
TEST_F(FirmwareTest, NameListFaultsBreakItsCountOrChecksum)
{
    initialise();
    firmware_.execute(test::request(command::kGetNameList, {}), FaultKind::Length);
    const std::vector<std::uint8_t> tooMany = firmware_.take(1604);
    EXPECT_GT(16u * readLe16(tooMany.data()) + 4, tooMany.size());
    firmware_.execute(test::request(command::kGetNameList, {}), FaultKind::Checksum);
    const std::vector<std::uint8_t> badSum = firmware_.take(1604);
    EXPECT_NE(readLe16(&badSum[1602]), checksum(badSum.data(), 1602));
}

}  // namespace
}  // namespace qfm::emu
