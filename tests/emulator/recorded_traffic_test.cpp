// Recordings of usbfs traffic: their text form, the redaction of templates, and the
// replay that holds a host to them.
#include "fingerprint.h"
#include "packet.h"
#include "recorded_traffic.h"
#include "template_redaction.h"
#include "wire_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace qfm::emu {
namespace {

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

WireRecord control(WireOp op, unsigned endpoint = 0)
{
    WireRecord r;
    r.op = op;
    r.endpoint = endpoint;
    return r;
}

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
    EXPECT_EQ(wireLine(bulk(0x81, {0x0A, 0xBC}, 2)), "bulk ep=0x81 len=13 timeout=1000 result=2 data=0abc");
    EXPECT_EQ(wireLine(control(WireOp::ClearHalt, 0x81)), "clear-halt ep=0x81 result=0");
}

TEST(WireText, CommentsAndEmptyLinesCarryNoRequestAndBadLinesAreRefused)
{
    EXPECT_FALSE(parseWireLine(""));
    EXPECT_FALSE(parseWireLine("   "));
    EXPECT_FALSE(parseWireLine("# session: list alice => 0"));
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
    EXPECT_EQ(replay.served(), replay.recorded());
    EXPECT_TRUE(replay.divergence().empty());
    EXPECT_TRUE(replay.readable());

    // A request past the end ends the replay as an unplug would.
    EXPECT_EQ(replay.control(0, control(WireOp::Reset)).error, ENODEV);
    EXPECT_NE(replay.divergence().find("went on with\n  reset"), std::string::npos) << replay.divergence();
    EXPECT_FALSE(replay.readable());
}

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
        RecordedTraffic replay({bulk(0x01, cbw, 4), bulk(0x81, {0x01}, 1)});
        const UsbfsNode::BulkAnswer answer = replay.bulk(0, c.endpoint, c.length, c.timeoutMs, c.data);
        EXPECT_EQ(answer.error, ENODEV);
        EXPECT_EQ(replay.served(), 0u);
        EXPECT_NE(replay.divergence().find("request 1 of 2 differs"), std::string::npos) << replay.divergence();
        // The recorded request after a divergence is refused too: the replay is over.
        EXPECT_EQ(replay.bulk(0, 0x01, 13, 1000, cbw).error, ENODEV);
    }
    RecordedTraffic replay({control(WireOp::ClearHalt, 0x81)});
    EXPECT_EQ(replay.control(0, control(WireOp::ClearHalt, 0x01)).error, ENODEV);
    EXPECT_NE(replay.divergence().find("request 1 of 1 differs"), std::string::npos) << replay.divergence();
}


// One bulk-only transaction as a host moves it: command wrapper, data phase in chunks of
// at most 4096 bytes, status wrapper.
struct Transaction {
    std::vector<WireRecord> records;

    Transaction(std::uint8_t opcode, const std::vector<std::uint8_t> &phase)
    {
        std::vector<std::uint8_t> cbw(31, 0);
        std::copy_n("USBC", 4, cbw.begin());
        writeLe16(&cbw[8], static_cast<std::uint16_t>(phase.size()));
        cbw[10] = static_cast<std::uint8_t>(phase.size() >> 16);
        cbw[12] = 0x80;
        cbw[14] = 10;
        cbw[15] = opcode;
        records.push_back(bulk(0x01, cbw, 31));
        const unsigned endpoint = opcode == 0x86 ? 0x01 : 0x81;
        for (std::size_t at = 0; at < phase.size(); at += 4096) {
            const std::size_t n = std::min<std::size_t>(4096, phase.size() - at);
            WireRecord chunk = bulk(endpoint, {phase.begin() + at, phase.begin() + at + n}, static_cast<int>(n));
            chunk.length = static_cast<unsigned>(n);
            records.push_back(chunk);
        }
        records.push_back(bulk(0x81, {0x55, 0x53, 0x42, 0x53, 0xB0, 0xFA, 0x69, 0x86, 0, 0, 0, 0, 0}, 13));
    }

    // Every record through one redaction, in order.
    Transaction &redact()
    {
        TemplateRedaction redaction;
        for (WireRecord &r : records)
            redaction.apply(r);
        return *this;
    }

    std::vector<std::uint8_t> phase() const
    {
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 1; i + 1 < records.size(); ++i)
            bytes.insert(bytes.end(), records[i].data.begin(), records[i].data.end());
        return bytes;
    }
};

std::vector<std::uint8_t> marker(std::size_t length)
{
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(kTemplateMarker[i % (sizeof kTemplateMarker - 1)]);
    return bytes;
}

// The templates of the fingers named, one after the other; finger 0 is an empty slot.
std::vector<std::uint8_t> templatesOf(std::initializer_list<std::uint16_t> fingers)
{
    std::vector<std::uint8_t> bytes;
    for (std::uint16_t finger : fingers) {
        const std::vector<std::uint8_t> one = finger == 0 ? std::vector<std::uint8_t>(1024, 0) : buildTemplate(finger, 0);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return bytes;
}

std::vector<std::uint8_t> matchRequest(const std::vector<std::uint8_t> &templates)
{
    Packet packet{kRequestHead, 0, 0x10B0, {}};
    putLe16(packet.payload, static_cast<std::uint16_t>(templates.size() / 1024));
    packet.payload.insert(packet.payload.end(), templates.begin(), templates.end());
    return framePacket(packet);
}

// The module's answer to a read-out: status, a field, the template's length, the
// template and its 16-byte name, in a data phase of 5000 bytes.
std::vector<std::uint8_t> readOutAnswer(const std::vector<std::uint8_t> &templ, const std::string &name)
{
    Packet packet{kResponseHead, 0, 0x10A0, {}};
    putLe16(packet.payload, 1);
    putLe16(packet.payload, 0);
    putLe16(packet.payload, static_cast<std::uint16_t>(templ.size()));
    packet.payload.insert(packet.payload.end(), templ.begin(), templ.end());
    std::string field = name;
    field.resize(16, '\0');
    packet.payload.insert(packet.payload.end(), field.begin(), field.end());
    std::vector<std::uint8_t> phase = framePacket(packet);
    phase.resize(5000, 0x5A);
    return phase;
}

// Each template-bearing packet keeps its framing and every byte but the template's, which
// become the marker; its checksum matches the marker, so the packet stays valid.
TEST(TemplateRedaction, TemplatesBecomeTheMarkerAndEverythingElseStays)
{
    struct Case {
        const char *what;
        std::uint8_t opcode;
        std::vector<std::uint8_t> phase;
        std::size_t templateAt, templateLength;
    };
    Packet download{kRequestHead, 0, 0x1090, {}};
    putLe16(download.payload, 3);
    putLe16(download.payload, 498);
    const std::vector<std::uint8_t> short7 = templatesOf({7});
    download.payload.insert(download.payload.end(), short7.begin(), short7.begin() + 498);
    download.payload.insert(download.payload.end(), 16, 'n');
    for (const Case &c : {Case{"match request of ten", 0x86, matchRequest(templatesOf({7, 8, 9, 0, 0, 0, 0, 0, 0, 0})), 10, 10240},
                          Case{"read-out", 0x85, readOutAnswer(templatesOf({7}), "thumb"), 14, 1024},
                          Case{"download", 0x86, framePacket(download), 12, 498}}) {
        SCOPED_TRACE(c.what);
        const Transaction original(c.opcode, c.phase);
        Transaction redacted = Transaction(c.opcode, c.phase).redact();
        ASSERT_EQ(redacted.records.size(), original.records.size());
        for (std::size_t i = 0; i < original.records.size(); ++i)
            EXPECT_EQ(redacted.records[i].data.size(), original.records[i].data.size()) << "record " << i;
        EXPECT_EQ(redacted.records.front().data, original.records.front().data);
        EXPECT_EQ(redacted.records.back().data, original.records.back().data);

        const std::vector<std::uint8_t> phase = redacted.phase();
        const auto packet = parsePacket(phase);
        ASSERT_TRUE(packet) << "the redacted packet's checksum does not match";
        const auto templateStart = phase.begin() + static_cast<std::ptrdiff_t>(c.templateAt);
        EXPECT_EQ(std::vector<std::uint8_t>(templateStart, templateStart + static_cast<std::ptrdiff_t>(c.templateLength)),
                  marker(c.templateLength));
        const std::size_t packetEnd = c.templateAt + c.templateLength;
        EXPECT_TRUE(std::equal(phase.begin(), templateStart, c.phase.begin())) << "the framing changed";
        EXPECT_TRUE(std::equal(phase.begin() + static_cast<std::ptrdiff_t>(packetEnd),
                               phase.begin() + static_cast<std::ptrdiff_t>(packet->payload.size() + 8),
                               c.phase.begin() + static_cast<std::ptrdiff_t>(packetEnd)))
            << "the bytes after the template changed";
        EXPECT_TRUE(std::equal(phase.begin() + static_cast<std::ptrdiff_t>(packet->payload.size() + 10), phase.end(),
                               c.phase.begin() + static_cast<std::ptrdiff_t>(packet->payload.size() + 10)))
            << "the bytes after the packet changed";
        const std::vector<std::uint8_t> fingerSeven = templatesOf({7});
        EXPECT_EQ(std::search(phase.begin(), phase.end(), fingerSeven.begin(), fingerSeven.begin() + 64), phase.end())
            << "finger 7's template is still there";

        // Redacting again changes nothing.
        const std::vector<WireRecord> once = redacted.records;
        redacted.redact();
        for (std::size_t i = 0; i < once.size(); ++i)
            EXPECT_EQ(redacted.records[i].data, once[i].data) << "record " << i;
    }
}

TEST(TemplateRedaction, TrafficWithoutTemplatesStaysAsItIs)
{
    Packet capture{kRequestHead, 0, 0x100F, {0}};
    Packet captured{kResponseHead, 0, 0x100F, std::vector<std::uint8_t>(54, 0x11)};
    std::vector<std::uint8_t> answer = framePacket(captured);
    // A match request's answer and an image carry no template either.
    Packet scores{kResponseHead, 0, 0x10B0, std::vector<std::uint8_t>(44, 0x22)};
    std::vector<std::uint8_t> image(46080, 0x7F);
    for (const Transaction &t : {Transaction(0x86, framePacket(capture)), Transaction(0x85, answer),
                                 Transaction(0x85, framePacket(scores)), Transaction(0x85, image)}) {
        Transaction redacted = t;
        redacted.redact();
        for (std::size_t i = 0; i < t.records.size(); ++i)
            EXPECT_EQ(redacted.records[i].data, t.records[i].data) << "record " << i;
    }
}

// A recording holds the marker where the module had a template: the host that replays it
// stores the marker and sends it back, and the replay compares templates by length only.
TEST(RecordedTraffic, TemplatesAreComparedByLengthOnlyAndAnsweredAsTheMarker)
{
    const Transaction readOut(0x85, readOutAnswer(templatesOf({7}), "thumb"));
    const Transaction match(0x86, matchRequest(templatesOf({7, 0, 0, 0, 0, 0, 0, 0, 0, 0})));
    std::vector<WireRecord> recording = readOut.records;
    recording.insert(recording.end(), match.records.begin(), match.records.end());

    struct Case {
        const char *what;
        std::vector<std::uint8_t> sent;
        bool served;
    };
    for (const Case &c : {Case{"the same templates", matchRequest(templatesOf({7, 0, 0, 0, 0, 0, 0, 0, 0, 0})), true},
                          Case{"other templates", matchRequest(templatesOf({3, 4, 0, 0, 0, 0, 0, 0, 0, 0})), true},
                          Case{"the marker", matchRequest([] {
                                   std::vector<std::uint8_t> t = marker(1024);
                                   t.resize(10240, 0);
                                   return t;
                               }()), true},
                          Case{"nine templates", matchRequest(templatesOf({7, 0, 0, 0, 0, 0, 0, 0, 0})), false}}) {
        SCOPED_TRACE(c.what);
        RecordedTraffic replay(recording);
        std::vector<std::uint8_t> received;
        for (const WireRecord &r : readOut.records) {
            const UsbfsNode::BulkAnswer answer = replay.bulk(0, r.endpoint, r.length, r.timeoutMs,
                                                             r.endpoint & 0x80 ? std::vector<std::uint8_t>{} : r.data);
            if (&r != &readOut.records.front() && &r != &readOut.records.back())
                received.insert(received.end(), answer.data.begin(), answer.data.end());
        }
        const auto answered = parsePacket(received);
        ASSERT_TRUE(answered);
        EXPECT_EQ(std::vector<std::uint8_t>(answered->payload.begin() + 6, answered->payload.begin() + 6 + 1024),
                  marker(1024));

        const Transaction host(0x86, c.sent);
        for (const WireRecord &r : host.records)
            replay.bulk(0, r.endpoint, r.length, r.timeoutMs, r.endpoint & 0x80 ? std::vector<std::uint8_t>{} : r.data);
        EXPECT_EQ(replay.divergence().empty(), c.served) << replay.divergence();
    }
}

// A recording joins the suite only without templates: one made by an older recorder, or
// edited by hand, would put a person's fingerprint into the repository.
TEST(KeptRecordings, HoldNoTemplate)
{
    int checked = 0;
    for (const auto &entry : std::filesystem::directory_iterator(QFM_RECORDINGS_DIR)) {
        if (entry.path().extension() != ".usbfs")
            continue;
        SCOPED_TRACE(entry.path().string());
        const std::vector<WireRecord> kept = readWireRecording(entry.path().string());
        std::vector<WireRecord> redacted = kept;
        TemplateRedaction redaction;
        for (WireRecord &r : redacted)
            redaction.apply(r);
        for (std::size_t i = 0; i < kept.size(); ++i)
            EXPECT_EQ(kept[i].data, redacted[i].data) << "request " << i + 1 << " carries a template";
        ++checked;
    }
    EXPECT_GT(checked, 0) << "no .usbfs recording in " << QFM_RECORDINGS_DIR;
}

}  // namespace
}  // namespace qfm::emu
