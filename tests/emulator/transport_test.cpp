// The bulk-only state machine against a scripted module.
#include "transport.h"
#include "usb_host.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>

namespace qfm::emu {
namespace {

using test::wrapper;

// Stands in for the module side: it counts exchanges, stores each complete block, serves counting
// bytes, and fires each planned disruption once.
class ScriptedModule : public BlockEndpoint {
public:
    void exchangeStarts(const std::vector<std::uint8_t>&) override { ++exchanges; }
    void blockArrived(const std::vector<std::uint8_t>& block) override { blocks.push_back(block); }
    // Bytes follow a counter that continues across calls and is truncated to a byte. A 5000-byte
    // read yields 0..255 repeated, so the byte at offset 4096 is 0.
    std::vector<std::uint8_t> blockWanted(std::size_t length) override
    {
        std::vector<std::uint8_t> bytes(length);
        for (std::size_t i = 0; i < length; ++i)
            bytes[i] = static_cast<std::uint8_t>(next++);
        return bytes;
    }
    Disruption disruption(TransportPhase phase) override
    {
        // An unplanned phase gets a default Disruption. A planned one is erased when taken, so it
        // affects a single attempt.
        const auto found = planned.find(phase);
        if (found == planned.end())
            return {};
        const Disruption once = found->second;
        planned.erase(found);
        return once;
    }

    int exchanges = 0;
    std::vector<std::vector<std::uint8_t>> blocks;
    unsigned next = 0;
    std::map<TransportPhase, Disruption> planned;
};

class TransportTest : public ::testing::Test {
protected:
    // Requests go to the module's endpoints with a length equal to the data size, so an outbound
    // request sends exactly what it is given.
    BulkResult out(const std::vector<std::uint8_t>& data) { return transport_.bulk(kEndpointOut, data.size(), data); }
    BulkResult in(std::size_t length) { return transport_.bulk(kEndpointIn, length, {}); }

    // A 13-byte status: 'USBS', then the tag and the residue little-endian, then the status byte.
    std::vector<std::uint8_t> csw(std::uint32_t residue, std::uint8_t status = 0, std::uint32_t tag = test::kTag)
    {
        std::vector<std::uint8_t> bytes = {'U', 'S', 'B', 'S'};
        for (std::uint32_t value : {tag, residue})
            for (int i = 0; i < 4; ++i)
                bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        bytes.push_back(status);
        return bytes;
    }

    ScriptedModule module_;
    BulkOnlyTransport transport_{module_};
};

// 10000 bytes arrive in chunks of 4096, 4096 and 1808. For an outbound transaction the status
// reports the whole announced length as residue, and it echoes the wrapper's tag.
TEST_F(TransportTest, OutboundBlockInChunksReportsTheAnnouncedLengthAsResidue)
{
    const std::vector<std::uint8_t> block(10000, 0x5A);
    ASSERT_EQ(out(wrapper(kOpcodeToModule, 10000, 0x01020304)).result, 31);
    EXPECT_EQ(out(std::vector<std::uint8_t>(block.begin(), block.begin() + 4096)).result, 4096);
    EXPECT_EQ(out(std::vector<std::uint8_t>(block.begin() + 4096, block.begin() + 8192)).result, 4096);
    EXPECT_TRUE(module_.blocks.empty()) << "the block is handed over only when complete";
    // 10000 - 8192 = 1808.
    EXPECT_EQ(out(std::vector<std::uint8_t>(block.begin() + 8192, block.end())).result, 1808);
    ASSERT_EQ(module_.blocks.size(), 1u);
    EXPECT_EQ(module_.blocks[0], block);
    const BulkResult status = in(13);
    EXPECT_EQ(status.result, 13);
    EXPECT_EQ(status.data, csw(10000, 0, 0x01020304));
}

TEST_F(TransportTest, InboundSendsExactlyTheAnnouncedLengthThenStatus)
{
    ASSERT_EQ(out(wrapper(kOpcodeFromModule, 5000)).result, 31);
    const BulkResult first = in(4096);
    // 5000 - 4096 = 904 are left, so the second read is cut to 904 bytes.
    const BulkResult second = in(4096);  // the host may ask for more than is left
    EXPECT_EQ(first.result, 4096);
    EXPECT_EQ(second.result, 904);
    EXPECT_EQ(first.data[1], 1);
    // The counter has reached 4096 here, which truncates to byte 0.
    EXPECT_EQ(second.data[0], static_cast<std::uint8_t>(4096));
    EXPECT_EQ(in(13).data, csw(0));
}

// A zero-length request on either endpoint returns 0 and leaves the data phase where it was, so
// the 64 bytes and then the status still follow.
TEST_F(TransportTest, ZeroLengthRequestsMoveNothingAndKeepTheState)
{
    ASSERT_EQ(out(wrapper(kOpcodeFromModule, 64)).result, 31);
    EXPECT_EQ(transport_.bulk(kEndpointIn, 0, {}).result, 0);
    EXPECT_EQ(transport_.bulk(kEndpointOut, 0, {}).result, 0);
    EXPECT_EQ(in(64).result, 64);
    EXPECT_EQ(transport_.bulk(kEndpointIn, 0, {}).result, 0);
    EXPECT_EQ(in(13).data, csw(0));
}

TEST_F(TransportTest, ZeroLengthTransactionsGoStraightToStatus)
{
    ASSERT_EQ(out(wrapper(kOpcodeToModule, 0)).result, 31);
    EXPECT_EQ(in(13).data, csw(0));
    // An announced length of 0 still hands the module an empty block.
    EXPECT_EQ(module_.blocks.size(), 1u);
    ASSERT_EQ(out(wrapper(kOpcodeFromModule, 0)).result, 31);
    EXPECT_EQ(in(13).data, csw(0));
}

TEST_F(TransportTest, RequestsOutOfOrderFail)
{
    std::vector<std::uint8_t> notWrapper = wrapper(kOpcodeToModule, 4);
    // Corrupting the fourth signature byte stalls the outbound endpoint. The inbound endpoint just
    // times out because no transaction is open.
    notWrapper[3] = 'X';
    EXPECT_EQ(out(notWrapper).error, EPIPE);
    EXPECT_EQ(in(13).error, ETIMEDOUT) << "nothing to send before a wrapper";
    ASSERT_TRUE(transport_.clearHalt(kEndpointOut));
    std::vector<std::uint8_t> badLength = wrapper(kOpcodeToModule, 4);
    // Byte 14 of the wrapper is the command block length that wrapper() sets to 10. Zeroing it is
    // refused as well.
    badLength[14] = 0;
    EXPECT_EQ(out(badLength).error, EPIPE);
    EXPECT_EQ(in(13).error, ETIMEDOUT);
}

TEST_F(TransportTest, UnknownOpcodeFailsInItsStatus)
{
    // An opcode the transport does not know still runs its data phase as 36 zero bytes, then fails
    // with status 1. The module never hears of it.
    std::vector<std::uint8_t> cbw = wrapper(0x12, 36);
    ASSERT_EQ(out(cbw).result, 31);
    EXPECT_EQ(in(36).data, std::vector<std::uint8_t>(36, 0));
    EXPECT_EQ(in(13).data, csw(0, 1));
    EXPECT_EQ(module_.exchanges, 0);
}

// The host reads 32 of 64 bytes and then sends a new wrapper. The new wrapper is accepted and
// starts a fresh transaction.
TEST_F(TransportTest, AFreshWrapperStartsOverAfterAnAbandonedTransaction)
{
    ASSERT_EQ(out(wrapper(kOpcodeFromModule, 64)).result, 31);
    ASSERT_EQ(in(32).result, 32);  // the host gives up halfway
    ASSERT_EQ(out(wrapper(kOpcodeToModule, 3)).result, 31);
    EXPECT_EQ(out({1, 2, 3}).result, 3);
    EXPECT_EQ(in(13).data, csw(3));
    ASSERT_EQ(module_.blocks.size(), 1u);
    EXPECT_EQ(module_.blocks[0], (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(TransportTest, InterruptedRequestSucceedsWhenIssuedAgain)
{
    // EINTR fails only the first attempt of each data phase. Repeating the same request then
    // succeeds.
    module_.planned[TransportPhase::ToModuleData] = {Disruption::Kind::Fail, EINTR};
    module_.planned[TransportPhase::FromModuleData] = {Disruption::Kind::Fail, EINTR};
    ASSERT_EQ(out(wrapper(kOpcodeToModule, 2)).result, 31);
    EXPECT_EQ(out({7, 8}).error, EINTR);
    EXPECT_TRUE(module_.blocks.empty());
    EXPECT_EQ(out({7, 8}).result, 2);
    EXPECT_EQ(module_.exchanges, 1) << "a reissued request is the same exchange";
    EXPECT_EQ(module_.blocks.size(), 1u);
    EXPECT_EQ(in(13).data, csw(2));

    ASSERT_EQ(out(wrapper(kOpcodeFromModule, 4)).result, 31);
    EXPECT_EQ(in(4).error, EINTR);
    // The interrupted attempt used up no counter bytes, so the repeated read starts at 0.
    EXPECT_EQ(in(4).data, (std::vector<std::uint8_t>{0, 1, 2, 3}));
    EXPECT_EQ(in(13).data, csw(0));
}

struct StatusCase {
    const char* name;
    TransportPhase phase;
    Disruption::Kind kind;
    std::uint8_t opcode;
};

class StatusDisruption : public TransportTest, public ::testing::WithParamInterface<StatusCase> {};

// Each status disruption changes one field of the status and leaves the others. An outbound
// transaction's residue is its announced length of 4; ZeroResidue makes it 0, BadTag inverts the
// tag, and BadStatus sets status 1.
TEST_P(StatusDisruption, AltersOnlyItsField)
{
    const StatusCase& c = GetParam();
    module_.planned[c.phase] = {c.kind, 0};
    ASSERT_EQ(out(wrapper(c.opcode, 4)).result, 31);
    if (c.opcode == kOpcodeToModule)
        ASSERT_EQ(out({1, 2, 3, 4}).result, 4);
    else
        ASSERT_EQ(in(4).result, 4);
    const std::uint32_t residue = c.opcode == kOpcodeToModule ? 4 : 0;
    std::vector<std::uint8_t> expected = csw(residue);
    if (c.kind == Disruption::Kind::BadTag)
        expected = csw(residue, 0, ~test::kTag);
    if (c.kind == Disruption::Kind::BadStatus)
        expected = csw(residue, 1);
    if (c.kind == Disruption::Kind::ZeroResidue)
        expected = csw(0);
    EXPECT_EQ(in(13).data, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StatusDisruption,
    ::testing::Values(StatusCase{"OutboundTag", TransportPhase::ToModuleStatus, Disruption::Kind::BadTag, kOpcodeToModule},
                      StatusCase{"InboundTag", TransportPhase::FromModuleStatus, Disruption::Kind::BadTag, kOpcodeFromModule},
                      StatusCase{"InboundStatus", TransportPhase::FromModuleStatus, Disruption::Kind::BadStatus, kOpcodeFromModule},
                      StatusCase{"OutboundResidue", TransportPhase::ToModuleStatus, Disruption::Kind::ZeroResidue, kOpcodeToModule}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransportTest, FailedOrShortPhasesAbandonTheTransaction)
{
    // A stall during the data phase abandons the transaction: once the halt is cleared, there is
    // still no status to read.
    module_.planned[TransportPhase::FromModuleData] = {Disruption::Kind::Fail, EPIPE};
    ASSERT_EQ(out(wrapper(kOpcodeFromModule, 64)).result, 31);
    EXPECT_EQ(in(64).error, EPIPE);
    ASSERT_TRUE(transport_.clearHalt(kEndpointIn));
    EXPECT_EQ(in(13).error, ETIMEDOUT) << "no status after a stall";

    module_.planned[TransportPhase::FromModuleData] = {Disruption::Kind::Short, 0};
    ASSERT_EQ(out(wrapper(kOpcodeFromModule, 64)).result, 31);
    // A short phase moves 32 of 64 bytes. The next wrapper starts over without reading a status.
    EXPECT_EQ(in(64).result, 32);

    module_.planned[TransportPhase::ToModuleData] = {Disruption::Kind::Short, 0};
    ASSERT_EQ(out(wrapper(kOpcodeToModule, 8)).result, 31);
    // Only 4 of 8 outbound bytes are taken, and the partial block never reaches the module.
    EXPECT_EQ(out(std::vector<std::uint8_t>(8, 1)).result, 4);
    EXPECT_TRUE(module_.blocks.empty()) << "a block cut short is not acted on";

    module_.planned[TransportPhase::FromModuleWrapper] = {Disruption::Kind::Fail, ETIMEDOUT};
    // A failed wrapper leaves no transaction open, so the next wrapper is accepted normally.
    EXPECT_EQ(out(wrapper(kOpcodeFromModule, 64)).error, ETIMEDOUT);
    ASSERT_EQ(out(wrapper(kOpcodeFromModule, 4)).result, 31);
    EXPECT_EQ(in(4).result, 4);
    EXPECT_EQ(in(13).data, csw(0));
}

// Whatever stalls, a fault or a request out of order, halts its endpoint alone: every
// request on it fails until the host clears the halt or resets the device.
TEST_F(TransportTest, AStallHaltsItsEndpointUntilClearedOrReset)
{
    // Both recovery paths run on one fixture. The second pass starts from the state the first one
    // left after recovering.
    for (const bool byReset : {false, true}) {
        SCOPED_TRACE(byReset ? "reset" : "clear halt");
        module_.planned[TransportPhase::FromModuleData] = {Disruption::Kind::Fail, EPIPE};
        ASSERT_EQ(out(wrapper(kOpcodeFromModule, 4)).result, 31);
        EXPECT_EQ(in(4).error, EPIPE);
        EXPECT_EQ(transport_.bulk(kEndpointIn, 0, {}).error, EPIPE) << "even a request for nothing";
        // The outbound endpoint keeps working while the inbound one is halted, but reads still
        // fail.
        ASSERT_EQ(out(wrapper(kOpcodeFromModule, 4)).result, 31) << "the other endpoint works";
        EXPECT_EQ(in(4).error, EPIPE);
        if (byReset)
            transport_.reset();
        else
            EXPECT_TRUE(transport_.clearHalt(kEndpointIn));
        ASSERT_EQ(out(wrapper(kOpcodeFromModule, 4)).result, 31);
        EXPECT_EQ(in(4).result, 4);
        EXPECT_EQ(in(13).data, csw(0));
    }

    // Data sent without a wrapper stalls the outbound endpoint. After that, even a valid wrapper
    // fails until the halt is cleared.
    EXPECT_EQ(out({1, 2, 3}).error, EPIPE);
    EXPECT_EQ(out(wrapper(kOpcodeToModule, 3)).error, EPIPE);
    EXPECT_TRUE(transport_.clearHalt(kEndpointOut));
    ASSERT_EQ(out(wrapper(kOpcodeToModule, 3)).result, 31);
    EXPECT_EQ(out({1, 2, 3}).result, 3);
    EXPECT_EQ(in(13).data, csw(3));
    // Clearing the halt on an endpoint the transport does not have returns false.
    EXPECT_FALSE(transport_.clearHalt(0x02));
}

TEST_F(TransportTest, ResetDropsTheTransactionInProgress)
{
    ASSERT_EQ(out(wrapper(kOpcodeToModule, 8)).result, 31);
    // Two of the eight announced bytes arrive before the reset.
    ASSERT_EQ(out({1, 2}).result, 2);
    transport_.reset();
    // After the reset, the remaining six bytes belong to no transaction and are refused, and the
    // partial block never reaches the module.
    EXPECT_EQ(out({3, 4, 5, 6, 7, 8}).error, EPIPE);
    EXPECT_TRUE(module_.blocks.empty());
}

}  // namespace
}  // namespace qfm::emu
