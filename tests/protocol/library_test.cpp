// The module's template library: empty slot, finger list, name list, delete, download and
// upload, including module lengths that do not fit what arrived or the caller's buffers.
#include "module_fixture.h"

#include <cstring>

namespace qfm::test {
namespace {

emu::Name name16(const char *text)
{
    // Zero-filled, so any text shorter than the array ends in zeros. memcpy copies no terminator
    // of its own.
    emu::Name n{};
    std::memcpy(n.data(), text, std::strlen(text));
    return n;
}

void setCapacity(emu::EmulatedModule &module, unsigned slots)
{
    emu::SystemRecord r = module.systemRecord();
    // The slot count goes little-endian into the first two bytes of the system record. The tests
    // below set it to change how many slots the module reports.
    r[0] = static_cast<std::uint8_t>(slots);
    r[1] = static_cast<std::uint8_t>(slots >> 8);
    module.setSystemRecord(r);
}

// A failed upload leaves the length alone and both buffers zeroed, and writes nothing past them.
void expectClearedUpload(unsigned short len, const Guarded &tpl, const Guarded &name)
{
    EXPECT_EQ(len, 0xABCD);
    EXPECT_EQ(tpl.contents(), Bytes(1024, 0));
    EXPECT_EQ(name.contents(), Bytes(16, 0));
    EXPECT_TRUE(tpl.canariesIntact() && name.canariesIntact());
}

TEST_F(ModuleTest, GetEmptyIdProposesASlotAndReceivesTheModulesChoice)
{
    module_.storeSlot(5, {Bytes(1024, 1), name16("taken")});
    unsigned short id = 5;
    // The proposed slot 5 is already taken. The module answers with 6, and CmdGetEmptyID
    // overwrites the caller's value with that answer.
    EXPECT_EQ(CmdGetEmptyID(fd(), 0, &id), 1);
    EXPECT_EQ(id, 6);
    const Bytes request = lastRequest();
    // The proposal travels as the request payload, little-endian at bytes 8-9.
    EXPECT_EQ(Bytes(request.begin() + 8, request.begin() + 10), (Bytes{5, 0}));
}

TEST_F(ModuleTest, FingerListIsCopiedAsTheModuleSendsIt)
{
    module_.storeSlot(2, {Bytes(1024, 1), name16("a")});
    Guarded list(3000, 0xEE);
    ASSERT_EQ(CmdGetFingerList(fd(), 0, list.data(), 100), 1);
    Bytes expected(100, 0);
    // One byte per slot: slot 2 is the only stored template, so only byte 2 is set.
    expected[2] = 1;
    const Bytes got = list.contents();
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 100), expected);
    // Byte 100 keeps its fill, so no more than the 100 requested bytes were copied.
    EXPECT_EQ(got[100], 0xEE);
    if (usbfsView()) {
        // The response arrives in 4096 + 904 = 5000 data bytes, between the command's CSW and the
        // response's CSW, both 13 bytes.
        EXPECT_EQ(lengthsOn(0x81), (std::vector<unsigned>{13, 4096, 904, 13}));
    }
}

// One way for a long response not to fit. arrange sets up the module for the command code it is
// given, and why is the pattern the failing command's log line must contain.
struct UnfitCase {
    const char *what;
    void (*arrange)(emu::EmulatedModule &module, std::uint16_t code);
    const char *why;  // what the log line says (a regular expression)
};

// Lengths inside a long response are checked against the packet and the caller's buffers
// before anything is copied.
TEST_F(ModuleTest, LongResponsesThatDoNotFitAreRefusedWithinBounds)
{
    const UnfitCase cases[] = {
        {"packet beyond the carrier",
         [](emu::EmulatedModule &m, std::uint16_t code) { m.injectFault(code, FaultKind::Length); },
         "CheckReceive function is error!"},
        {"inner length beyond the packet",
         [](emu::EmulatedModule &m, std::uint16_t code) {
             // The stored template is 498 bytes, and the InnerLength fault then claims more than
             // that inside the packet.
             m.storeSlot(3, {Bytes(498, 0x42), name16("three")});
             m.injectFault(code, FaultKind::InnerLength);
         },
         "response too short"},
        {"more than the caller's buffer",
         [](emu::EmulatedModule &m, std::uint16_t) {
             // With 3500 slots the finger list is longer than the 100 bytes CmdGetFingerList is
             // given.
             setCapacity(m, 3500);
             m.storeSlot(3499, {Bytes(1024, 1), name16("x")});
             // 1500 bytes exceeds the 1024-byte template buffer CmdUpFp fills.
             m.storeSlot(3, {Bytes(1500, 0x42), name16("three")});
         },
         R"((finger list|template) of \d+ bytes exceeds the \d+-byte buffer)"},
    };
    for (const UnfitCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Slot 3 is restored every round because the second and third cases replace it with 498-
        // and 1500-byte templates.
        module_.storeSlot(3, {Bytes(1024, 0x42), name16("three")});
        std::filesystem::remove("qfmlog.txt");
        // 0x1040 is the finger list command and 0x10A0 the upload command. The same arrangement is
        // applied to each in turn.
        c.arrange(module_, 0x1040);
        Guarded list(3000, 0xEE);
        EXPECT_EQ(CmdGetFingerList(fd(), 0, list.data(), 100), QFM_ERR_FRAME);
        // The whole 3000-byte buffer keeps its fill, not just the first 100 bytes.
        EXPECT_EQ(list.contents(), Bytes(3000, 0xEE));
        EXPECT_TRUE(list.canariesIntact());
        EXPECT_TRUE(logged("CmdGetFingerList", c.why)) << logText();

        c.arrange(module_, 0x10A0);
        unsigned short len = 0xABCD;
        Guarded tpl(1024, 0xEE), name(16, 0xEE);
        EXPECT_EQ(CmdUpFp(fd(), 0, 3, &len, tpl.data(), name.data()), QFM_ERR_FRAME);
        expectClearedUpload(len, tpl, name);
        EXPECT_TRUE(logged("CmdUpFp", c.why)) << logText();
    }
}

TEST_F(ModuleTest, UploadOfAShortTemplateLeavesZerosAfterIt)
{
    Bytes templ(498);
    // A pattern that differs at each offset, so a shifted or truncated copy is detected.
    for (std::size_t i = 0; i < templ.size(); ++i)
        templ[i] = static_cast<std::uint8_t>(i * 7 + 1);
    module_.storeSlot(9, {templ, name16("short one")});
    unsigned short len = 0;
    Guarded tpl(1024, 0xEE), name(16, 0xEE);
    ASSERT_EQ(CmdUpFp(fd(), 0, 9, &len, tpl.data(), name.data()), 1);
    EXPECT_EQ(len, 498);
    Bytes expected = templ;
    // The 526 bytes after a 498-byte template must come back as zeros, not the 0xEE fill.
    expected.resize(1024, 0);
    EXPECT_EQ(tpl.contents(), expected);
    const auto n = name16("short one");
    EXPECT_EQ(name.contents(), Bytes(n.begin(), n.end()));
}

TEST_F(ModuleTest, UploadFailuresLeaveTheOutputsZeroed)
{
    QFM_NEEDS_USBFS_VIEW();
    module_.storeSlot(1, {Bytes(1024, 0x42), name16("one")});
    const std::pair<FaultPhase, int> cases[] = {
        {FaultPhase::ResponseWrapper, QFM_ERR_LONG_CBW},
        {FaultPhase::ResponseData, QFM_ERR_LONG_DATA},
    };
    for (const auto &[phase, expected] : cases) {
        SCOPED_TRACE(expected);
        module_.injectFault(0x10A0, FaultKind::Stall, phase);
        unsigned short len = 0xABCD;
        Guarded tpl(1024, 0xEE), name(16, 0xEE);
        EXPECT_EQ(CmdUpFp(fd(), 0, 1, &len, tpl.data(), name.data()), expected);
        expectClearedUpload(len, tpl, name);
    }
    // A bad tag in the status after the response data fails with QFM_ERR_LONG_CSW, yet the data
    // already read must still not reach the outputs.
    module_.injectFault(0x10A0, FaultKind::CswTag, FaultPhase::ResponseStatus);
    unsigned short len = 0xABCD;
    Guarded tpl(1024, 0xEE), name(16, 0xEE);
    EXPECT_EQ(CmdUpFp(fd(), 0, 1, &len, tpl.data(), name.data()), QFM_ERR_LONG_CSW);
    EXPECT_TRUE(logged("CmdUpFp", "GetPackage function is error!\n"));
    expectClearedUpload(len, tpl, name);

    // An empty slot is the module's refusal: its status comes back, the outputs stay cleared.
    Guarded tpl2(1024, 0xEE), name2(16, 0xEE);
    // len still holds 0xABCD from above, so the check also confirms the empty-slot refusal leaves
    // it alone.
    EXPECT_EQ(CmdUpFp(fd(), 0, 2, &len, tpl2.data(), name2.data()), emu::status::kSlotEmpty);
    expectClearedUpload(len, tpl2, name2);
}

TEST_F(ModuleTest, DownloadSendsIdLengthTemplateAndName)
{
    Bytes templ(498, 0x5A);
    auto name = name16("downloaded");
    ASSERT_EQ(CmdDownFp(fd(), 0, 12, 498, templ.data(), name.data()), 1);
    const Bytes request = lastRequest();
    // 528 = 10 framing bytes + 518 payload bytes. The payload is a 2-byte id, a 2-byte length, a
    // 498-byte template and a 16-byte name.
    ASSERT_EQ(request.size(), 528u);
    EXPECT_EQ(request[6] | request[7] << 8, 518);
    // Id 12 and length 498 = 0x01F2, both little-endian.
    EXPECT_EQ(Bytes(request.begin() + 8, request.begin() + 12), (Bytes{12, 0, 0xF2, 0x01}));
    ASSERT_TRUE(module_.slot(12).has_value());
    EXPECT_EQ(module_.slot(12)->templ, templ);
    EXPECT_EQ(module_.slot(12)->name, name);
}

TEST_F(ModuleTest, DeleteRemovesTheRange)
{
    for (std::uint16_t id : {1, 2, 3, 4})
        module_.storeSlot(id, {Bytes(1024, 1), name16("x")});
    // Both ends are deleted: slots 1 through 3 go, slot 4 stays.
    EXPECT_EQ(CmdDelFp(fd(), 0, 1, 3), 1);
    EXPECT_FALSE(module_.slot(1) || module_.slot(2) || module_.slot(3));
    EXPECT_TRUE(module_.slot(4).has_value());
}

class NameListTest : public ModuleTest {
protected:
    // Reads the name list into a buffer sized for the library, as the test tool does.
    int read(Guarded &names)
    {
        return CmdGetNameList(fd(), 0, names.data(), static_cast<unsigned>(names.size()));
    }
};

TEST_F(NameListTest, NamesArriveAtTheFrontOfTheBuffer)
{
    module_.storeSlot(0, {Bytes(1024, 1), name16("slot zero")});
    module_.storeSlot(99, {Bytes(1024, 1), name16("slot ninety-nine")});
    // 1604 bytes is 100 names of 16 bytes plus 4.
    Guarded names(1604, 0xEE);
    ASSERT_EQ(read(names), 1);
    const Bytes got = names.contents();
    const auto first = name16("slot zero");
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 16), Bytes(first.begin(), first.end()));
    const auto last = name16("slot ninety-nine");
    // Slot n's name sits at byte 16 * n.
    EXPECT_EQ(Bytes(got.begin() + 99 * 16, got.begin() + 100 * 16), Bytes(last.begin(), last.end()));
    // The whole list comes in one 1604-byte data phase between the two 13-byte CSWs.
    EXPECT_EQ(lengthsOn(0x81), (std::vector<unsigned>{13, 1604, 13}));
    EXPECT_TRUE(names.canariesIntact());
}

TEST_F(NameListTest, LargeListsAreSplitAt36864Bytes)
{
    const std::pair<unsigned, std::vector<unsigned>> cases[] = {
        {2303, {36852}},
        {2304, {36864, 4}},
        {3000, {36864, 11140}},
    };
    for (const auto &[slots, transactions] : cases) {
        SCOPED_TRACE(slots);
        setCapacity(module_, slots);
        module_.storeSlot(static_cast<std::uint16_t>(slots - 1), {Bytes(1024, 1), name16("last")});
        module_.clearLogs();
        Guarded names(16 * slots + 4, 0xEE);
        ASSERT_EQ(read(names), 1);
        std::vector<unsigned> dataPhases;
        // Inbound wrappers are the 31-byte records whose opcode byte 15 is 0x85. Bytes 8-10 of
        // each give the length of the data phase that follows.
        for (const WireRecord &r : bulks())
            if (r.data.size() == 31 && r.data[15] == 0x85)
                dataPhases.push_back(r.data[8] | r.data[9] << 8 | r.data[10] << 16);
        EXPECT_EQ(dataPhases, transactions);
        const Bytes got = names.contents();
        // The last slot's name must land at the end of the buffer. The zero padding from name16
        // ends the string.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&got[16 * (slots - 1)])), "last");
    }
}

TEST_F(NameListTest, BadChecksumOrOversizedCountIsRefused)
{
    module_.injectFault(0x1050, FaultKind::Checksum);
    Guarded names(1604, 0xEE);
    EXPECT_EQ(read(names), QFM_ERR_FRAME);
    // The failed sum comparison must be the last line in the log.
    EXPECT_TRUE(std::regex_search(logText(), std::regex(R"(CmdKMCom\(\d+\)\]: [0-9a-f]+ = [0-9a-f]+ $)"))) << logText();

    std::filesystem::remove("qfmlog.txt");
    module_.injectFault(0x1050, FaultKind::Length);
    Guarded again(1604, 0xEE);
    EXPECT_EQ(read(again), QFM_ERR_FRAME);
    EXPECT_TRUE(again.canariesIntact());
    // The buffer holds 1604 bytes, so a claimed count of 400 names is refused before copying.
    EXPECT_TRUE(logged("CmdGetNameList", "name list of 400 names does not fit")) << logText();
}

}  // namespace
}  // namespace qfm::test
