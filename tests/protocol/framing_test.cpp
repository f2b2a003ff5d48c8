// Command packet framing: the additive checksum, request layout and the order in which a
// response is judged.
#include "PCommand.h"
#include "file_log_fixture.h"
#include "packet_builder.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

namespace {

// A response at the start of a 64-byte carrier, heap-allocated to exactly that size, so
// any read past it is seen.
Bytes response(unsigned short addr, unsigned short cmd, const Bytes &payload, std::size_t carrier = 64)
{
    return responsePacket(addr, cmd, payload, carrier);
}

// InitCmdPacket is given the head, the address and the command separately, and each is written
// little-endian. The head 0xEEA5 becomes A5 EE and the command 0x1001 becomes 01 10. The last
// argument is the whole packet size, so the length field holds 10 - 10 = 0.
TEST(PacketFraming, EmptyRequestIsTenBytesWithAdditiveChecksum)
{
    // Prefilling with 0xCC shows any byte InitCmdPacket leaves unwritten.
    Bytes buf(10, 0xCC);
    // The checksum is the 16-bit sum of the eight header bytes: 0xA5 + 0xEE + 0x01 + 0x10 = 0x1A4,
    // stored as A4 01.
    InitCmdPacket(buf.data(), 0, 0xEEA5, 0x1001, 10);
    EXPECT_EQ(buf, (Bytes{0xA5, 0xEE, 0x00, 0x00, 0x01, 0x10, 0x00, 0x00, 0xA4, 0x01}));
}

TEST(PacketFraming, RequestCarriesAddressLengthAndPayloadLittleEndian)
{
    Bytes buf(14, 0);
    // The payload is placed before the call, so the sum has to cover bytes already in the buffer.
    // The length field becomes 14 - 10 = 4.
    buf[8] = 0x78, buf[9] = 0x56, buf[10] = 0x34, buf[11] = 0x12;
    InitCmdPacket(buf.data(), 0x0201, 0xEEA5, 0x1000, 14);
    const unsigned sum = 0xA5 + 0xEE + 0x01 + 0x02 + 0x00 + 0x10 + 0x04 + 0x78 + 0x56 + 0x34 + 0x12;
    EXPECT_EQ(buf, (Bytes{0xA5, 0xEE, 0x01, 0x02, 0x00, 0x10, 0x04, 0x00, 0x78, 0x56, 0x34, 0x12,
                          static_cast<unsigned char>(sum), static_cast<unsigned char>(sum >> 8)}));
}

TEST(PacketFraming, ChecksumWrapsModulo65536)
{
    // The sum covers every byte except the last two, where it is then stored.
    Bytes buf(302, 0xFF);
    // 300 bytes of 0xFF add up to 76500, and 76500 - 65536 = 10964.
    EXPECT_EQ(CmdGenKM(buf.data(), buf.size()), 10964);
    EXPECT_EQ(buf[300], 10964 & 0xFF);
    EXPECT_EQ(buf[301], 10964 >> 8);
}

using ResponseCheck = qfm::test::FileLogTest;

// One spoiled response. The spoil function mutates a valid response, the expected value is what
// CheckReceive should return, and the log pattern is matched against the whole log.
struct CheckCase {
    const char *what;
    void (*spoil)(Bytes &);
    int expected;
    const char *log;  // regular expression the whole log must match
};

constexpr unsigned short kAddr = 0x0102;
constexpr unsigned short kCmd = 0x1001;
// Matches a bracketed timestamp such as "[2000-01-01 00:00:00] ".
const std::string kStamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )";
const std::string kWhere = R"(\[\S*PCommand\.cpp )";

std::string line(const std::string &function, const std::string &text)
{
    // Builds the pattern for one log line: timestamp, source file, function name, a line number in
    // parentheses, then the text.
    return kStamp + kWhere + function + R"(\(\d+\)\]:)" + text;
}

void refreshChecksum(Bytes &b)
{
    // Passes the packet's total size, which is the length field plus the 10 framing bytes. With
    // the sum matching again, only the command test can fail.
    writeTrailingSum(b, b[6] + (b[7] << 8) + 10u);
}

// Each spoiled response also breaks every later test, so the result shows which test runs first.
const CheckCase kCheckCases[] = {
    {"request echo in the head", [](Bytes &b) { b[1] = 0xEE; b[12] ^= 1; }, -5, "m_head is error "},
    {"low head byte", [](Bytes &b) { b[0] = 0x5A; b[2] ^= 1; }, -5, "m_head is error "},
    {"address before command", [](Bytes &b) { b[3] ^= 1; b[4] ^= 1; b[12] ^= 1; }, -6, "Addr is error "},
    {"low address byte", [](Bytes &b) { b[2] ^= 1; }, -6, "Addr is error "},
    {"command before checksum", [](Bytes &b) { b[5] ^= 1; b[12] ^= 1; }, -5, "cmd is error "},
    {"low command byte", [](Bytes &b) { b[4] ^= 1; refreshChecksum(b); }, -5, "cmd is error "},
};

TEST_F(ResponseCheck, TestsRunInOrderAndStopAtTheFirstFailure)
{
    // The four-byte payload puts the checksum at bytes 12-13, so flipping b[12] breaks only the
    // sum. Each case pairs the fault under test with faults in fields judged later. The order
    // shown is head, then address, then command, then checksum.
    for (const CheckCase &c : kCheckCases) {
        SCOPED_TRACE(c.what);
        Bytes b = response(kAddr, kCmd, {1, 0, 0, 0});
        c.spoil(b);
        // Each case's log must hold only its own line, because regex_match has to match the entire
        // text.
        std::filesystem::remove("qfmlog.txt");
        // 0xFFA5 is the head a response must carry, distinct from the request head 0xEEA5.
        EXPECT_EQ(CheckReceive(b.data(), b.size(), 0xFFA5, kAddr, kCmd), c.expected);
        EXPECT_TRUE(std::regex_match(logText(), std::regex(line("CheckReceive", c.log)))) << logText();
    }
}

TEST_F(ResponseCheck, ValidResponsePassesWithoutLogging)
{
    Bytes b = response(kAddr, kCmd, {1, 0, 0, 0});
    EXPECT_EQ(CheckReceive(b.data(), b.size(), 0xFFA5, kAddr, kCmd), 1);
    EXPECT_EQ(logText(), "");
}

TEST_F(ResponseCheck, ChecksumMismatchLogsComputedThenReceivedValue)
{
    Bytes b = response(0, kCmd, {});
    ASSERT_EQ(b[8], 0xB5);  // A5 FF 00 00 01 10 00 00 sums to 0x1B5
    // Received sum becomes 0x1B6, computed stays 0x1B5.
    b[8] = 0xB6;
    EXPECT_EQ(CheckReceive(b.data(), b.size(), 0xFFA5, 0, kCmd), -5);
    // Both lines must appear in this order and nothing else: the sum comparison from CmdKMCom
    // first, then CheckReceive's verdict.
    EXPECT_TRUE(std::regex_match(logText(), std::regex(line("CmdKMCom", " 1b5 = 1b6 ") +
                                                       line("CheckReceive", "check sum is error "))))
        << logText();
}

// A length field beyond the carrier is refused before any byte past the carrier is summed.
TEST_F(ResponseCheck, LengthBeyondCarrierIsRefusedBeforeSumming)
{
    for (std::size_t carrier : {std::size_t{64}, std::size_t{5000}}) {
        // carrier - 9 makes the packet one byte too long: for 64, 55 + 10 = 65. 65525 is the
        // largest length whose packet, 65535 bytes, still fits in 16 bits.
        for (std::size_t claimed : {carrier - 9, carrier + 1000, std::size_t{65525}}) {
            SCOPED_TRACE(claimed);
            Bytes b = response(0, kCmd, {1, 0}, carrier);
            b[6] = static_cast<unsigned char>(claimed);
            b[7] = static_cast<unsigned char>(claimed >> 8);
            std::filesystem::remove("qfmlog.txt");
            EXPECT_EQ(CheckReceive(b.data(), b.size(), 0xFFA5, 0, kCmd), -5);
            EXPECT_NE(logText().find("length is error"), std::string::npos) << logText();
            // No CmdKMCom line means no checksum was computed at all.
            EXPECT_EQ(logText().find("CmdKMCom"), std::string::npos);
        }
    }
}

TEST_F(ResponseCheck, PacketFillingTheWholeCarrierIsAccepted)
{
    // A 54-byte payload plus 10 framing bytes is exactly 64, the edge opposite the carrier - 9
    // case.
    Bytes b = response(0, kCmd, Bytes(54, 0x5A));
    ASSERT_EQ(b.size(), 64u);
    EXPECT_EQ(CheckReceive(b.data(), b.size(), 0xFFA5, 0, kCmd), 1);
}

}  // namespace
