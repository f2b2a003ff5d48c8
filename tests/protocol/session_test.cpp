// Initialisation, the system record and the other system commands against the module.
#include "module_fixture.h"

namespace qfm::test {
namespace {

// Builds a system record: slots as 16-bit little-endian at bytes 0–1, baud as 32-bit little-endian
// at bytes 8–11, byte12 at byte 12, and zeros elsewhere. For example, 115200 is 0x0001C200, stored
// as 00 C2 01 00.
emu::SystemRecord record(unsigned slots, unsigned baud, unsigned char byte12)
{
    emu::SystemRecord r{};
    r[0] = static_cast<std::uint8_t>(slots), r[1] = static_cast<std::uint8_t>(slots >> 8);
    for (int i = 0; i < 4; ++i)
        r[8 + i] = static_cast<std::uint8_t>(baud >> (8 * i));
    r[12] = byte12;
    return r;
}

std::uint16_t lengthField(const Bytes &packet)
{
    // at() throws on a packet shorter than 8 bytes instead of reading past it.
    return static_cast<std::uint16_t>(packet.at(6) | packet.at(7) << 8);
}

TEST_F(ModuleTest, InitDeviceSendsThePasswordLittleEndianAndPassesRefusalsThrough)
{
    EXPECT_EQ(CmdInitDevice(fd(), 0, 0x12345678), 6) << "the module refuses any password but 0";
    const Bytes request = lastRequest();
    // Fourteen bytes means an 8-byte header, the 4-byte password and 2 trailing bytes.
    ASSERT_EQ(request.size(), 14u);
    EXPECT_EQ(lengthField(request), 4);
    EXPECT_EQ(Bytes(request.begin() + 8, request.begin() + 12), (Bytes{0x78, 0x56, 0x34, 0x12}));
}

TEST_F(ModuleTest, SystemRecordIsCopiedWholeAndOnlyAfterAValidExchange)
{
    module_.setSystemRecord(record(40, 115200, 50));
    Guarded info(32);
    // Guarded surrounds the 32 bytes with canaries, so a copy longer than the record would show.
    ASSERT_EQ(CmdGetSysinfo(fd(), 0, info.data()), 1);
    const auto expected = record(40, 115200, 50);
    EXPECT_EQ(info.contents(), Bytes(expected.begin(), expected.end()));
    EXPECT_TRUE(info.canariesIntact());
}

TEST_F(ModuleTest, RefusalWithoutResultsLeavesTheOutputsAlone)
{
    CmdCloseUsb(handles_, 0);
    // Reopening resets the module, so the commands below are refused with status 5, and their
    // outputs must keep the 0xEE fill, 777 and 50.
    ASSERT_EQ(openWhenPlugged(module_, handles_, &count_), QFM_OK);  // reset: no longer initialised
    Guarded info(32);
    EXPECT_EQ(CmdGetSysinfo(fd(), 0, info.data()), 5);
    EXPECT_EQ(info.contents(), Bytes(32, 0xEE));
    unsigned int len = 777;
    unsigned char score = 50;
    EXPECT_EQ(CmdGetImage(fd(), 0, &len, &score), 5);
    EXPECT_EQ(len, 777u);
    EXPECT_EQ(score, 50);
}

TEST_F(ModuleTest, SetSysinfoSendsOnlyRecordsWithinTheModuleLimits)
{
    struct Case {
        unsigned slots, baud;
        unsigned char byte12;
        int expected;
    };
    // Slot counts 30 and 100 pass while 29 and 101 are refused; baud 0 and 921600 pass while 9601
    // and 921601 are refused; byte12 up to 100 passes while 101 is refused. Each refusal returns
    // 3.
    const Case cases[] = {
        {29, 115200, 50, 3}, {101, 115200, 50, 3}, {40, 921601, 50, 3}, {40, 9601, 50, 3}, {40, 115200, 101, 3},
        {30, 0, 0, 1}, {100, 921600, 100, 1}, {40, 115200, 50, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.slots << " " << c.baud << " " << int(c.byte12));
        // Removing the log lets an empty log show that a refused record left no line.
        std::filesystem::remove("qfmlog.txt");
        auto r = record(c.slots, c.baud, c.byte12);
        const auto before = module_.state().commands;
        EXPECT_EQ(CmdSetSysinfo(fd(), 0, r.data()), c.expected);
        if (c.expected == 3) {
            // A refused record must not reach the module at all, so its command counter stays the
            // same.
            EXPECT_EQ(module_.state().commands, before);
            EXPECT_EQ(logText(), "");
        } else {
            EXPECT_EQ(module_.systemRecord(), r);
            // Forty-two bytes is the 32-byte record plus 10 bytes of framing.
            EXPECT_EQ(lastRequest().size(), 42u);
        }
    }
}

TEST_F(ModuleTest, StatusOnlyCommandsCarryTheirCodesAndPayloads)
{
    struct Case {
        const char *name;
        int (*call)(int fd);
        std::uint16_t code;
        Bytes payload;
    };
    // The block is static so that captureless lambdas, which convert to plain function pointers,
    // can use it.
    static unsigned char block[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const Case cases[] = {
        {"CmdCancle", [](int fd) { return CmdCancle(fd, 0); }, 0x1020, {}},
        {"CmdIapClearFlag", [](int fd) { return CmdIapClearFlag(fd, 0); }, 0xFACD, {}},
        {"CmdFactory", [](int fd) { return CmdFactory(fd, 0); }, 0xFAD0, {}},
        {"CmdDelFp", [](int fd) { return CmdDelFp(fd, 0, 1, 3); }, 0x1080, {1, 0, 3, 0}},
        {"CmdIapDowndata", [](int fd) { return CmdIapDowndata(fd, 0, 3, block, 16); }, 0xFACE,
         {3, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(fd()), 1);
        const Bytes request = lastRequest();
        // A request is 10 bytes plus its payload, with the command code at bytes 4–5 and the
        // length at bytes 6–7, both little-endian. For example, CmdDelFp's two 16-bit values give
        // {1,0,3,0} and a 14-byte request.
        ASSERT_EQ(request.size(), 10 + c.payload.size());
        EXPECT_EQ(request[4] | request[5] << 8, c.code);
        EXPECT_EQ(lengthField(request), c.payload.size());
        EXPECT_EQ(Bytes(request.begin() + 8, request.end() - 2), c.payload);
    }
}

// The module's word comes back as the unsigned 16-bit value it is, never as a library code.
TEST_F(ModuleTest, StatusWordsPassThroughUnchanged)
{
    struct Case {
        const char *name;
        std::uint16_t code;
        int (*call)(int fd);
    };
    static Bytes info(32);
    static unsigned int len;
    static unsigned char score;
    const Case cases[] = {
        {"CmdInitDevice", 0x1000, [](int fd) { return CmdInitDevice(fd, 0, 0); }},
        {"CmdGetSysinfo", 0x1001, [](int fd) { return CmdGetSysinfo(fd, 0, info.data()); }},
        {"CmdGetImage", 0x100F, [](int fd) { return CmdGetImage(fd, 0, &len, &score); }},
        {"CmdDelFp", 0x1080, [](int fd) { return CmdDelFp(fd, 0, 1, 3); }},
    };
    // 65535 is the top of the 16-bit range, 32768 has only the high bit set, and 0 is the lowest
    // value; each must come back unchanged, not as a negative or library code.
    for (const int status : {65535, 32768, 0}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << " " << status);
            // This sets the status word the module answers with for that command code.
            module_.injectStatus(c.code, static_cast<std::uint16_t>(status));
            EXPECT_EQ(c.call(fd()), status);
        }
    }
    // Results that came with the word are copied whatever it says.
    const auto record = module_.systemRecord();
    EXPECT_EQ(info, Bytes(record.begin(), record.end()));
    // Results are still copied under these odd status words; the length equals the emulated
    // image's length.
    EXPECT_EQ(len, 256u * 360u);
}

// Sizes one packet cannot carry and null buffers are refused before anything goes out.
TEST_F(ModuleTest, ArgumentsOnePacketCannotCarryAreRefusedUnsent)
{
    // The data are static so that the captureless lambdas can reach them.
    static Bytes big(70000, 0);
    static unsigned short id, score;
    static unsigned int len;
    static unsigned char name[16], info[32];
    const std::pair<const char *, int (*)(int)> cases[] = {
        {"CmdIapDowndata", [](int fd) { return CmdIapDowndata(fd, 0, 0, big.data(), 65524); }},
        {"CmdIapDowndata", [](int fd) { return CmdIapDowndata(fd, 0, 0, big.data(), -1); }},
        {"CmdIapDowndata", [](int fd) { return CmdIapDowndata(fd, 0, 0, nullptr, 4); }},
        {"CmdDownFp", [](int fd) { return CmdDownFp(fd, 0, 1, 65506, big.data(), name); }},
        {"CmdDownFp", [](int fd) { return CmdDownFp(fd, 0, 1, 16, big.data(), nullptr); }},
        {"CmdMatchFp", [](int fd) { return CmdMatchFp(fd, 0, 64, big.data(), &id, &score); }},
        {"CmdMatchFp", [](int fd) { return CmdMatchFp(fd, 0, 1, big.data(), nullptr, &score); }},
        {"CmdGetSysinfo", [](int fd) { return CmdGetSysinfo(fd, 0, nullptr); }},
        {"CmdSetSysinfo", [](int fd) { return CmdSetSysinfo(fd, 0, nullptr); }},
        {"CmdGetImage", [](int fd) { return CmdGetImage(fd, 0, &len, nullptr); }},
        {"CmdUpimage", [](int fd) { return CmdUpimage(fd, 0, nullptr, 100); }},
        {"CmdEnroll", [](int fd) { return CmdEnroll(fd, 0, 1, nullptr); }},
        {"CmdSearch", [](int fd) { return CmdSearch(fd, 0, &id, &score, nullptr); }},
        {"CmdGetEmptyID", [](int fd) { return CmdGetEmptyID(fd, 0, nullptr); }},
        {"CmdGetFingerList", [](int fd) { return CmdGetFingerList(fd, 0, nullptr, 100); }},
        {"CmdGetNameList", [](int fd) { return CmdGetNameList(fd, 0, info, 3); }},
        {"CmdUpFp", [](int fd) { return CmdUpFp(fd, 0, 1, nullptr, info, name); }},
    };
    for (const auto &[function, call] : cases) {
        SCOPED_TRACE(function);
        std::filesystem::remove("qfmlog.txt");
        EXPECT_EQ(call(fd()), QFM_ERR_ARGUMENT);
        EXPECT_TRUE(logged(function, "null buffer or size beyond one packet")) << logText();
    }
    // Across all the cases, no bulk transfer went out.
    EXPECT_TRUE(bulks().empty());
}

TEST_F(ModuleTest, LargestBlocksOnePacketCarriesAreSent)
{
    Bytes firmware(65523, 0x11);
    EXPECT_EQ(CmdIapDowndata(fd(), 0, 1, firmware.data(), 65523), 1);
    EXPECT_EQ(lastRequest().size(), 65535u);
    unsigned char name[16] = {'n'};
    // The 65505-byte template still leaves as a whole 65535-byte packet, and the module's own
    // refusal, status 14, is what comes back.
    EXPECT_EQ(CmdDownFp(fd(), 0, 1, 65505, firmware.data(), name), 14) << "the module takes 1024 bytes at most";
    EXPECT_EQ(lastRequest().size(), 65535u);
}

}  // namespace
}  // namespace qfm::test
