// Recordings of usbfs traffic: their text form, and the replay that holds a host to them.
#include "recorded_traffic.h"
#include "wire_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

namespace qfm::emu {
namespace {

// Builds a bulk record whose length is always 13 and time-out always 1000, so each case varies
// only endpoint, bytes, result and errno. The length stays 13 whatever the data holds: the
// six-byte outbound record below still reads back as len=13.
WireRecord bulk(unsigned endpoint, std::vector<std::uint8_t> data, int result, int error = 0)
{
    WireRecord r;
    r.op = WireOp::Bulk;
    r.endpoint = endpoint;
    r.length = 13;
    r.timeoutMs = 1000;
    r.data = std::move(data);
    r.result = result;
    r.error = error;
    return r;
}

// Sets only the operation and endpoint, so every other field keeps its default, and the round trip
// must preserve those defaults as well.
WireRecord control(WireOp op, unsigned endpoint = 0)
{
    WireRecord r;
    r.op = op;
    r.endpoint = endpoint;
    return r;
}

// Each record is written with wireLine and parsed back, and every field must match, including
// fields the record left at their defaults.
TEST(WireText, EveryRequestReadsBackAsWritten)
{
    WireRecord disconnect;
    disconnect.op = WireOp::Disconnect;
    disconnect.interface = 2;
    disconnect.result = -1;
    disconnect.error = ENODATA;
    WireRecord reset;
    reset.op = WireOp::Reset;
    WireRecord other;
    other.op = WireOp::Other;
    other.request = 0xC0105500;
    other.result = 4;
    // The records cover outbound bytes, a failed inbound request with errno and no data, a
    // one-byte read, a disconnect carrying an interface and error, a bare reset, clear-halt, and
    // an unnamed ioctl known only by its request number.
    for (const WireRecord &r : {bulk(0x01, {0x55, 0x53, 0x42, 0x43, 0x00, 0xFF}, 6), bulk(0x81, {}, -1, ETIMEDOUT),
                                bulk(0x81, {0xAB}, 1), disconnect, reset, control(WireOp::ClearHalt, 0x81), other}) {
        SCOPED_TRACE(wireLine(r));
        const auto back = parseWireLine(wireLine(r));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->op, r.op);
        EXPECT_EQ(back->endpoint, r.endpoint);
        EXPECT_EQ(back->length, r.length);
        EXPECT_EQ(back->timeoutMs, r.timeoutMs);
        EXPECT_EQ(back->interface, r.interface);
        EXPECT_EQ(back->request, r.request);
        EXPECT_EQ(back->data, r.data);
        EXPECT_EQ(back->result, r.result);
        EXPECT_EQ(back->error, r.error);
    }
    // Endpoints are written as 0x-prefixed hex and data as lowercase hex pairs with no separators,
    // so 0x0A 0xBC becomes 0abc. Clear-halt carries only ep and result.
    EXPECT_EQ(wireLine(bulk(0x81, {0x0A, 0xBC}, 2)), "bulk ep=0x81 len=13 timeout=1000 result=2 data=0abc");
    EXPECT_EQ(wireLine(control(WireOp::ClearHalt, 0x81)), "clear-halt ep=0x81 result=0");
}

TEST(WireText, CommentsAndEmptyLinesCarryNoRequestAndBadLinesAreRefused)
{
    // Blank lines and '#' lines give an empty result instead of throwing, so a reader can skip
    // them. A malformed request line throws.
    EXPECT_FALSE(parseWireLine(""));
    EXPECT_FALSE(parseWireLine("   "));
    EXPECT_FALSE(parseWireLine("# session: list alice => 0"));
    // Each line breaks one rule: a missing result, a failure with no error, odd-length or non-hex
    // data, an endpoint above 0xFF, a missing ep, a repeated key, a key with no value, an unknown
    // operation, or a negative result other than -1.
    for (const char *bad : {"bulk ep=0x81 len=13 timeout=1000", "bulk ep=0x81 len=13 timeout=1000 result=-1",
                            "bulk ep=0x1 len=2 timeout=1 result=2 data=abc", "bulk ep=0x1 len=2 timeout=1 result=2 data=zz",
                            "bulk ep=0x100 len=2 timeout=1 result=0", "bulk len=2 timeout=1 result=0",
                            "reset result=0 result=1", "reset result", "unplug result=0", "reset result=-2"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parseWireLine(bad), std::invalid_argument);
    }
}

TEST(RecordedTraffic, AnswersTheRequestsRecordedInOrderAndNothingElse)
{
    const std::vector<std::uint8_t> cbw{0x55, 0x53, 0x42, 0x43};
    const std::vector<std::uint8_t> csw{0x55, 0x53, 0x42, 0x53, 0x00};
    RecordedTraffic replay(
        {bulk(0x01, cbw, 4), bulk(0x81, csw, 5), bulk(0x81, {}, -1, EPIPE), control(WireOp::ClearHalt, 0x81)});

    // An outbound record returns only a result. Bytes come back only from inbound records.
    UsbfsNode::BulkAnswer sent = replay.bulk(0, 0x01, 13, 1000, cbw);
    EXPECT_EQ(sent.result, 4);
    EXPECT_TRUE(sent.data.empty());
    UsbfsNode::BulkAnswer received = replay.bulk(0, 0x81, 13, 1000, {});
    EXPECT_EQ(received.result, 5);
    EXPECT_EQ(received.data, csw);
    UsbfsNode::BulkAnswer stalled = replay.bulk(0, 0x81, 13, 1000, {});
    EXPECT_EQ(stalled.result, -1);
    EXPECT_EQ(stalled.error, EPIPE);
    EXPECT_EQ(replay.control(0, control(WireOp::ClearHalt, 0x81)).result, 0);
    // Once all four records are answered in order, the served count reaches the recorded count and
    // no divergence has been noted.
    EXPECT_EQ(replay.served(), replay.recorded());
    EXPECT_TRUE(replay.divergence().empty());
    EXPECT_TRUE(replay.readable());

    // A request past the end ends the replay as an unplug would.
    EXPECT_EQ(replay.control(0, control(WireOp::Reset)).error, ENODEV);
    // The divergence text names the request the host sent past the end of the recording.
    EXPECT_NE(replay.divergence().find("went on with\n  reset"), std::string::npos) << replay.divergence();
    EXPECT_FALSE(replay.readable());
}

// Each case differs from the first recorded request in exactly one field the host chose. Any such
// difference is refused with ENODEV, and the refused request is not counted as served.
TEST(RecordedTraffic, AnyDifferenceInWhatTheHostChoseEndsTheReplay)
{
    const std::vector<std::uint8_t> cbw{0x55, 0x53, 0x42, 0x43};
    struct Case {
        const char *what;
        unsigned endpoint;
        unsigned length;
        unsigned timeoutMs;
        std::vector<std::uint8_t> data;
    };
    for (const Case &c : {Case{"endpoint", 0x02, 13, 1000, cbw}, Case{"length", 0x01, 31, 1000, cbw},
                          Case{"time-out", 0x01, 13, 5000, cbw}, Case{"bytes", 0x01, 13, 1000, {0x55, 0x53, 0x42, 0x44}}}) {
        SCOPED_TRACE(c.what);
        // A fresh replay for each case keeps one case's divergence from ending the next case's
        // replay.
        RecordedTraffic replay({bulk(0x01, cbw, 4), bulk(0x81, {0x01}, 1)});
        const UsbfsNode::BulkAnswer answer = replay.bulk(0, c.endpoint, c.length, c.timeoutMs, c.data);
        EXPECT_EQ(answer.error, ENODEV);
        EXPECT_EQ(replay.served(), 0u);
        // Requests are counted from one in the divergence text.
        EXPECT_NE(replay.divergence().find("request 1 of 2 differs"), std::string::npos) << replay.divergence();
        // The recorded request after a divergence is refused too: the replay is over.
        EXPECT_EQ(replay.bulk(0, 0x01, 13, 1000, cbw).error, ENODEV);
    }
    // Control requests are matched on their endpoint too: 0x01 against a recorded 0x81 ends the
    // replay.
    RecordedTraffic replay({control(WireOp::ClearHalt, 0x81)});
    EXPECT_EQ(replay.control(0, control(WireOp::ClearHalt, 0x01)).error, ENODEV);
    EXPECT_NE(replay.divergence().find("request 1 of 1 differs"), std::string::npos) << replay.divergence();
}

}  // namespace
}  // namespace qfm::emu
