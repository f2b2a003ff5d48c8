#include "scsi_probe.h"

#include <algorithm>
#include <iterator>
#include <cstring>

namespace qfm::emu {

namespace {

constexpr std::uint8_t kTestUnitReady = 0x00;
constexpr std::uint8_t kRequestSense = 0x03;
constexpr std::uint8_t kInquiry = 0x12;
constexpr std::uint8_t kPreventAllowRemoval = 0x1E;

constexpr std::uint8_t kNotReady = 0x02;
constexpr std::uint8_t kIllegalRequest = 0x05;
constexpr std::uint8_t kInvalidOpcode = 0x20;
constexpr std::uint8_t kInvalidFieldInCdb = 0x24;
constexpr std::uint8_t kMediumNotPresent = 0x3A;

// TEST UNIT READY, MODE SENSE, START STOP UNIT, READ CAPACITY, READ, WRITE, SYNCHRONIZE
// CACHE: each needs the medium that is never there.
bool needsMedium(std::uint8_t opcode)
{
    static constexpr std::uint8_t kOpcodes[] = {kTestUnitReady, 0x1A, 0x1B, 0x25, 0x28, 0x2A, 0x35, 0x5A, 0x9E};
    return std::find(std::begin(kOpcodes), std::end(kOpcodes), opcode) != std::end(kOpcodes);
}

// Standard INQUIRY data: removable direct-access device, SPC-2, 36 bytes, the texts in
// fields of 8, 16 and 4 characters padded with blanks.
std::vector<std::uint8_t> inquiryData()
{
    std::vector<std::uint8_t> data = {0x00, 0x80, 0x04, 0x02, 31, 0x00, 0x00, 0x00};
    auto field = [&data](const char* text, std::size_t width) {
        const std::size_t start = data.size();
        data.insert(data.end(), text, text + std::strlen(text));
        data.resize(start + width, ' ');
    };
    field("QFM", 8);
    field("QFM01 sensor", 16);
    field("1.00", 4);
    return data;
}

}  // namespace

ScsiAnswer ScsiProbeAnswers::fail(std::uint8_t key, std::uint8_t code)
{
    sense_ = {key, code, 0};
    return {};
}

ScsiAnswer ScsiProbeAnswers::answer(const std::vector<std::uint8_t>& cdb, std::size_t allocation)
{
    if (cdb.empty())
        return fail(kIllegalRequest, kInvalidOpcode);
    ScsiAnswer answer;
    switch (cdb[0]) {
    case kInquiry:
        if (cdb.size() < 6 || (cdb[1] & 0x01))  // vital product data pages are not kept
            return fail(kIllegalRequest, kInvalidFieldInCdb);
        answer.data = inquiryData();
        answer.passed = true;
        break;
    case kRequestSense:
        // Fixed format: current error, sense key, 10 more bytes, code and qualifier.
        answer.data.assign(18, 0);
        answer.data[0] = 0x70;
        answer.data[2] = sense_[0];
        answer.data[7] = 10;
        answer.data[12] = sense_[1];
        answer.data[13] = sense_[2];
        answer.passed = true;
        sense_ = {};
        break;
    case kPreventAllowRemoval:
        answer.passed = true;
        break;
    default:
        return needsMedium(cdb[0]) ? fail(kNotReady, kMediumNotPresent) : fail(kIllegalRequest, kInvalidOpcode);
    }
    sense_ = {};
    answer.data.resize(std::min(answer.data.size(), allocation));
    return answer;
}

}  // namespace qfm::emu
