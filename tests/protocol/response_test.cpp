// What the library accepts from module data once it has arrived: the status word, result
// fields that must be present, lengths inside long responses and the name-list block. Every response sits in a
// heap buffer of exactly the bytes received, so a read past them is caught.
#include "PCommand.h"
#include "file_log_fixture.h"
#include "packet_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>
#include <vector>

namespace {

constexpr qfm::Command kWithResults{"CmdGetSysinfo", 0x1001, 44, qfm::Reply::Regular};

// A response packet with the given payload (status word first), exactly as long as the packet.
Bytes packet(unsigned short cmd, const Bytes &payload)
{
    return responsePacket(0, cmd, payload);
}

Bytes statusAndResults(unsigned status, std::size_t resultBytes)
{
    Bytes payload = {static_cast<unsigned char>(status), static_cast<unsigned char>(status >> 8), 0, 0};
    payload.resize(4 + resultBytes, 0x33);
    return payload;
}

using Response = qfm::test::FileLogTest;

struct JudgeCase {
    const char *what;
    Bytes payload;
    int code;
    bool carriesResults;
    const char *log;  // expected log text, empty for none
};

TEST_F(Response, StatusWordsPassThroughAndSuccessesMustCarryTheirResults)
{
    const JudgeCase cases[] = {
        {"success with its record", statusAndResults(1, 32), 1, true, ""},
        {"status 0 with results", statusAndResults(0, 32), 0, true, ""},
        {"refusal without results", statusAndResults(5, 0), 5, false, ""},
        {"refusal with the status word only", {5, 0}, 5, false, ""},
        {"success without its record", statusAndResults(1, 0), -5, false, "response too short"},
        {"success one byte short", statusAndResults(1, 31), -5, false, "response too short"},
        {"no status word", {1}, -5, false, "response too short"},
        {"empty payload", {}, -5, false, "response too short"},
    };
    for (const JudgeCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove("qfmlog.txt");
        Bytes response = packet(0x1001, c.payload);
        const qfm::Outcome outcome = qfm::judgeResponse(kWithResults, 0, response.data(), response.size());
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_EQ(outcome.carriesResults, c.carriesResults);
        if (*c.log)
            EXPECT_TRUE(std::regex_search(logText(), std::regex(R"(CmdGetSysinfo\(\d+\)\]:)" + std::string(c.log))))
                << logText();
        else
            EXPECT_EQ(logText(), "");
    }
}

struct InnerCase {
    const char *what;
    unsigned declared;      // the length the response states at byte 12
    std::size_t present;    // bytes that follow it in the payload
    int expected;
    const char *log;
};

TEST_F(Response, InnerLengthMustFitThePayloadAndTheCallersBuffer)
{
    const InnerCase cases[] = {
        {"fits exactly", 100, 100 + 16, 1, ""},
        {"shorter than sent", 10, 100 + 16, 1, ""},
        {"as large as the buffer", 1024, 1024 + 16, 1, ""},
        {"beyond the payload", 101, 100 + 16, -5, "response too short"},
        {"name cut off", 100, 100 + 15, -5, "response too short"},
        {"beyond the buffer", 1025, 1025 + 16, -5, "template of 1025 bytes exceeds the 1024-byte buffer"},
        {"absurd", 65535, 16, -5, "template of 65535 bytes exceeds"},
    };
    for (const InnerCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove("qfmlog.txt");
        Bytes payload = statusAndResults(1, 0);
        payload.push_back(static_cast<unsigned char>(c.declared));
        payload.push_back(static_cast<unsigned char>(c.declared >> 8));
        payload.resize(payload.size() + c.present, 0x44);
        Bytes response = packet(0x10A0, payload);
        EXPECT_EQ(qfm::checkInnerLength("CmdUpFp", response.data(), "template", 1024, 16), c.expected);
        if (*c.log)
            EXPECT_TRUE(std::regex_search(logText(), std::regex(R"(CmdUpFp\(\d+\)\]:)" + std::string(c.log))))
                << logText();
        else
            EXPECT_EQ(logText(), "");
    }
}

// A name-list block: count, 16 bytes per name, then the checksum over both (optionally spoiled).
Bytes nameBlock(unsigned count, std::size_t names, int checksumError = 0)
{
    Bytes block(2 + 16 * names + 2, 0);
    block[0] = static_cast<unsigned char>(count), block[1] = static_cast<unsigned char>(count >> 8);
    for (std::size_t i = 0; i < 16 * names; ++i)
        block[2 + i] = static_cast<unsigned char>('a' + i % 26);
    writeTrailingSum(block, block.size(), checksumError);
    return block;
}

TEST_F(Response, NameListMovesTheNamesToTheFront)
{
    Bytes block = nameBlock(3, 3);
    const Bytes names(block.begin() + 2, block.begin() + 2 + 48);
    ASSERT_EQ(qfm::unpackNameList(block.data(), block.size()), 1);
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 48), names);

    Bytes empty = nameBlock(0, 0);
    EXPECT_EQ(qfm::unpackNameList(empty.data(), empty.size()), 1);
    EXPECT_EQ(logText(), "");
}

TEST_F(Response, NameListThatDoesNotAddUpIsRefusedInPlace)
{
    const struct {
        const char *what;
        Bytes block;
        const char *log;
    } cases[] = {
        {"count beyond the block", nameBlock(4, 3), R"(CmdGetNameList\(\d+\)\]:name list of 4 names does not fit the 52 bytes)"},
        {"absurd count", nameBlock(65535, 3), R"(name list of 65535 names does not fit)"},
        {"checksum off by one", nameBlock(3, 3, 1), R"(CmdKMCom\(\d+\)\]: [0-9a-f]+ = [0-9a-f]+ $)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove("qfmlog.txt");
        Bytes block = c.block;
        EXPECT_EQ(qfm::unpackNameList(block.data(), block.size()), -5);
        EXPECT_EQ(Bytes(block.begin(), block.end() - 2), Bytes(c.block.begin(), c.block.end() - 2));
        EXPECT_TRUE(std::regex_search(logText(), std::regex(c.log))) << logText();
    }
}

// Arbitrary module data, each piece in a buffer of exactly its size: the checks either refuse
// it or vouch only for bytes that are there (a read past the buffer stops the sanitizer build).
TEST_F(Response, ArbitraryDataIsJudgedWithinItsBounds)
{
    std::mt19937 random(20261212);
    auto byte = [&] { return static_cast<unsigned char>(random() & 0xFF); };
    for (int round = 0; round < 3000; ++round) {
        Bytes response(10 + random() % 60);
        std::generate(response.begin(), response.end(), byte);
        if (round % 2) {
            // Mostly well framed, so that the later checks are reached too.
            response[0] = 0xA5, response[1] = 0xFF, response[2] = response[3] = 0;
            response[4] = 0xA0, response[5] = 0x10;
            response[6] = static_cast<unsigned char>(random() % (response.size() - 9)), response[7] = 0;
            CmdGenKM(response.data(), response[6] + 10u);
        }
        const qfm::Command upload{"CmdUpFp", 0x10A0, 14, qfm::Reply::Long};
        const qfm::Outcome outcome = qfm::judgeResponse(upload, 0, response.data(), response.size());
        if (outcome.carriesResults) {
            ASSERT_GE(outcome.code, 0);
            ASSERT_GE(response[6] + 8u, 14u);
            ASSERT_LE(response[6] + 10u, response.size());
            if (qfm::checkInnerLength("CmdUpFp", response.data(), "template", 1024, 16) == 1) {
                ASSERT_LE(14u + (response[12] | response[13] << 8) + 16u, response[6] + 8u);
            }
        }

        Bytes block(4 + random() % 80);
        std::generate(block.begin(), block.end(), byte);
        block[1] = static_cast<unsigned char>(round % 3 ? 0 : block[1]);
        qfm::unpackNameList(block.data(), block.size());
    }
}

}  // namespace
