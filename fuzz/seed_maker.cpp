// Writes the fuzz targets' seed inputs from the emulated module's firmware model: each seed
// holds the answers the firmware serves in one exchange (some with one of its response
// faults), laid out as its target reads its input, so fuzzing starts from real traffic.
// The store seeds are files the store itself writes. Run it again after a change of the
// firmware model or of a target's input layout:
//   build/bin/qfm-fuzz-seeds fuzz/corpus
#include "Myini.h"
#include "seal.h"
#include "emulated_module.h"
#include "firmware.h"
#include "packet.h"
#include "scratch_dir.h"

#include <QString>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;
using namespace qfm::emu;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Positions in regular_response.cpp's command table.
enum RegularCall : std::uint8_t { kInit = 0, kCapture = 2, kEnrol = 3, kExtract = 4, kSearch = 5, kMatch = 6, kEmptySlot = 7 };
// With no flags, the targets see the firmware's answers unrepaired and with correct status
// wrappers.
constexpr std::uint8_t kNoFlags = 0;
// Round-trip seeds carry only the first 64 bytes of a template.
constexpr std::uint16_t kSealTemplateBytes = 64;

// Low byte first, matching the 16-bit fields the targets read.
Bytes le16(std::uint16_t value)
{
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
}

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes textBytes(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

// One firmware model and its sensor keep their state across every answer, so the order of calls
// matters: the enrolments come before the capture, search, match and list seeds that rely on them.
class SeedMaker {
public:
    explicit SeedMaker(fs::path root) : root_(std::move(root)) {}

    void protocolSeeds()
    {
        const Bytes init = answer(command::kInitDevice, {0, 0, 0, 0});
        write("regular_response", "init", {kInit, 0}, init);
        write("regular_response", "capture-without-finger", {kCapture, 50}, answer(command::kGetImage, {50}));
        const Bytes sysinfo = answer(command::kGetSysinfo, {});
        // The write-back sends the 32 record bytes just read, so both answers form one input for
        // the read-then-write target.
        write("system_record", "read-and-write", {}, join({sysinfo, answer(command::kSetSysinfo, sysinfoPayload(sysinfo))}));
        // Parameters: the code, 34 for how far results reach past the status word, capacity 0, and
        // no trailing name.
        write("response_check", "system-record", join({le16(command::kGetSysinfo), {34}, le16(0), {0}}), sysinfo);

        // Slots 0 and 1 hold identities 7 and 9; pressing 7 afterwards gives the capture and
        // search seeds a finger to find.
        enrol(0, 7);
        enrol(1, 9);
        sensor_.press(7, 80);
        write("regular_response", "capture", {kCapture, 50}, answer(command::kGetImage, {50}));
        write("regular_response", "search", {kSearch, 0}, answer(command::kSearch, {}));
        write("regular_response", "empty-slot", {kEmptySlot, 0}, answer(command::kGetEmptyId, le16(0)));
        write("regular_response", "extract", {kExtract, 0}, answer(command::kEnroll, join({le16(kExtractOnly), Bytes(16)})));
        write("regular_response", "match-two", {kMatch, 2}, answer(command::kMatch, matchPayload()));
        write("regular_response", "enrol-press", {kEnrol, 2}, answer(command::kEnroll, join({le16(2), Bytes(16)})));
        write("regular_response", "bad-checksum", {kInit, 0},
              answer(command::kInitDevice, {0, 0, 0, 0}, kRegularCarrier, FaultKind::Checksum));

        // Long responses are taken as kLongCarrier bytes instead of one regular carrier.
        const Bytes list = answer(command::kGetFingerList, {}, kLongCarrier);
        write("finger_list", "two-fingers", {}, list);
        write("finger_list", "inner-length", {}, answer(command::kGetFingerList, {}, kLongCarrier, FaultKind::InnerLength));
        write("response_check", "finger-list", join({le16(command::kGetFingerList), {4}, le16(3000), {0}}), list);

        const Bytes upload = answer(command::kUpload, le16(0), kLongCarrier);
        write("template_upload", "slot-0", le16(0), upload);
        write("template_upload", "oversize", le16(1), answer(command::kUpload, le16(1), kLongCarrier, FaultKind::Oversize));
        // The template check holds the inner length to 1024 and expects a trailing name (odd byte
        // 1).
        write("response_check", "template", join({le16(command::kUpload), {4}, le16(1024), {1}}), upload);

        // 16 bytes per slot plus 4; with a capacity of 100 this gives 1604, used both as the
        // length the target asks for and as the number of bytes taken.
        const std::uint16_t names = static_cast<std::uint16_t>(16 * firmware_.capacity() + 4);
        write("name_list", "all-slots", le16(names), answer(command::kGetNameList, {}, names));
        write("name_list", "bad-checksum", le16(names), answer(command::kGetNameList, {}, names, FaultKind::Checksum));

        const std::uint16_t half = 2048;
        sensor_.press(9, 80);
        // The capture's answer is dropped; the seed carries only the two 2048-byte takes that
        // follow the upload request, with 4096 as the length.
        answer(command::kGetImage, {50});
        firmware_.execute(request(command::kUpImage, {}));
        write("image", "two-halves", le16(2 * half), join({firmware_.take(half), firmware_.take(half)}));
    }

    void storeSeeds()
    {
        // The store writes its own files into a scratch directory; the user's file is then read
        // back as seeds.
        const qfm::test::ScratchDir dir;
        const QString path = QString::fromStdString(dir.path().string() + "/");
        const QString user = QStringLiteral("fuzz");  // the user of the store targets
        MyIni store;
        store.Init_fingerdb(path, user);
        // One name is non-ASCII text, the other plain ASCII.
        store.Ini_FpAdd(path, user, QStringLiteral("指纹1"), sealed(7).c_str());
        store.Ini_FpAdd(path, user, QStringLiteral("right thumb"), sealed(9).c_str());
        std::ifstream in(dir.path() / "fuzz", std::ios::binary);
        const Bytes userFile{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        writeRaw("finger_db", "two-fingers", userFile);
        // A leading parameter byte precedes the file bytes.
        writeRaw("ini_engine", "user-file", join({{4}, userFile}));
        // A hand-written file with a comment, quoted values, a CRLF line, an empty value, a
        // missing key and an unclosed section.
        writeRaw("ini_engine", "sections-comments-quotes",
                 join({{3}, textBytes("; comment\n[a]\nk = 'v'\n\n[B]\r\nkey=\"x y\"\nempty=\n=novalue\n[open\n")}));

        const Bytes text = textBytes(sealed(7));
        const Bytes templ = EmulatedModule::fingerTemplate(7);
        // Mode 0 opens the sealed text, and mode 1 seals the 64 template bytes and opens them
        // again, as seal.cpp reads its input; the same bytes also go to both Base64 targets.
        for (const char *target : {"seal", "library_base64", "service_base64"}) {
            writeRaw(target, "sealed-finger", join({{0}, text}));
            writeRaw(target, "round-trip", join({{1}, Bytes(templ.begin(), templ.begin() + kSealTemplateBytes)}));
        }
    }

private:
    Bytes request(std::uint16_t code, const Bytes &payload)
    {
        // Requests carry the request head and address 0.
        return framePacket(Packet{kRequestHead, 0, code, payload});
    }

    // Runs one request through the firmware, optionally with an injected fault, and takes carrier
    // bytes of what it serves.
    Bytes answer(std::uint16_t code, const Bytes &payload, std::size_t carrier = kRegularCarrier,
                 std::optional<FaultKind> fault = {})
    {
        firmware_.execute(request(code, payload), fault);
        return firmware_.take(carrier);
    }

    // Captures and enrols once per press the firmware needs, always with the same identity; the
    // 16-byte name repeats 'a' + slot, so slot 1 gives sixteen 'b's.
    void enrol(std::uint16_t slot, std::uint16_t identity)
    {
        for (int press = 0; press < firmware_.pressesNeeded(); ++press) {
            sensor_.press(identity, 80);
            answer(command::kGetImage, {50});
            answer(command::kEnroll, join({le16(slot), Bytes(16, 'a' + slot)}));
        }
    }

    static Bytes sysinfoPayload(const Bytes &response)
    {
        // Bytes 12 to 43 of the read answer are the record that is sent back.
        return Bytes(response.begin() + 12, response.begin() + 12 + 32);
    }

    static Bytes matchPayload()
    {
        // Count 2, then the templates of identities 9 and 7.
        return join({le16(2), EmulatedModule::fingerTemplate(9), EmulatedModule::fingerTemplate(7)});
    }

    static std::string sealed(std::uint16_t identity)
    {
        const Bytes templ = EmulatedModule::fingerTemplate(identity);
        // Base64 length of the template plus 16, in whole groups of four, plus a terminator: a
        // 512-byte template gives 4 × 176 + 1 = 705.
        std::string text(4 * ((templ.size() + 16 + 2) / 3) + 1, '\0');
        ens(QStringLiteral("fuzz"), templ.data(), static_cast<int>(templ.size()), text.data());
        // c_str() stops at the terminator, so the unused tail of the buffer is dropped.
        return text.c_str();
    }

    // A protocol seed: the target's parameters, no module flags, the answers.
    void write(const char *target, const char *name, const Bytes &parameters, const Bytes &answers)
    {
        // The flags byte sits between the parameters and the answers, where serveModule reads it.
        writeRaw(target, name, join({parameters, {kNoFlags}, answers}));
    }

    void writeRaw(const char *target, const char *name, const Bytes &bytes)
    {
        const fs::path dir = root_ / target;
        fs::create_directories(dir);
        // An existing seed of the same name is truncated and overwritten.
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    fs::path root_;
    Sensor sensor_{std::chrono::milliseconds(0)};
    // Built from sensor_, so sensor_ must stay declared before it.
    Firmware firmware_{sensor_, 1};
};

}  // namespace

int main(int argc, char **argv)
{
    // A wrong argument count exits with 2; otherwise the protocol seeds are written first, then
    // the store seeds.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS-DIRECTORY\n", argv[0]);
        return 2;
    }
    SeedMaker maker(argv[1]);
    maker.protocolSeeds();
    maker.storeSeeds();
    return 0;
}
