/*
 * Turns a WireRecord into one line of text and back, and reads a whole recording line by line.
 * wireLine writes the op's name, the fields that op carries, the result, errno only when the
 * result is negative, and data only for a bulk request that has bytes. parseWireLine reads the
 * name, splits every other word at its first '=' into a map, then takes from the map only what the
 * op needs, so extra fields pass unread. readWireRecording turns each line's std::invalid_argument
 * into a std::runtime_error naming the file and line.
 */
#include "wire_text.h"

#include "number_text.h"

#include <climits>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace qfm::emu {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Built once on first use; wireLine looks names up here and parseWireLine searches the same map,
// so a name added here is both written and read.
const std::map<WireOp, std::string>& opNames()
{
    static const std::map<WireOp, std::string> names{
        {WireOp::Bulk, "bulk"}, {WireOp::Disconnect, "disconnect"}, {WireOp::Reset, "reset"},
        {WireOp::ClearHalt, "clear-halt"}, {WireOp::Other, "other"}};
    return names;
}

std::string hexNumber(unsigned long value)
{
    std::ostringstream text;
    // Lower-case hex after a 0x prefix, e.g. 129 becomes "0x81".
    text << "0x" << std::hex << value;
    return text.str();
}

int digitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Two digits to a byte, high one first: "5a" gives 0x5a. Either case is accepted, though wireLine
// writes lower case; an empty string gives no bytes.
std::vector<std::uint8_t> bytesOf(const std::string& hex)
{
    if (hex.size() % 2 != 0)
        throw std::invalid_argument("data of an odd number of hex digits");
    std::vector<std::uint8_t> bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = digitValue(hex[i]);
        const int low = digitValue(hex[i + 1]);
        if (high < 0 || low < 0)
            throw std::invalid_argument("data that is not hex");
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

// Throws when the key is missing or number() refuses its text; high is the upper bound handed to
// number(), e.g. 0xFF for an endpoint.
unsigned long field(const std::map<std::string, std::string>& fields, const std::string& key, unsigned long high)
{
    const auto found = fields.find(key);
    if (found == fields.end())
        throw std::invalid_argument("no " + key + "=");
    const auto value = number(found->second, 0, high);
    if (!value)
        throw std::invalid_argument("bad " + key + "=" + found->second);
    return *value;
}

}  // namespace

std::string wireLine(const WireRecord& record)
{
    std::string line = opNames().at(record.op);
    switch (record.op) {
    case WireOp::Bulk:
        line += " ep=" + hexNumber(record.endpoint) + " len=" + std::to_string(record.length)
                + " timeout=" + std::to_string(record.timeoutMs);
        break;
    case WireOp::Disconnect:
        line += " interface=" + std::to_string(record.interface);
        break;
    case WireOp::ClearHalt:
        line += " ep=" + hexNumber(record.endpoint);
        break;
    case WireOp::Other:
        line += " request=" + hexNumber(record.request);
        break;
    case WireOp::Reset:
        break;
    }
    line += " result=" + std::to_string(record.result);
    // errno is written only on failure, which is also the only case where parseWireLine reads it
    // back.
    if (record.result < 0)
        line += " errno=" + std::to_string(record.error);
    // Written for either direction; an empty vector writes no data= field, and parsing such a line
    // leaves data empty.
    if (record.op == WireOp::Bulk && !record.data.empty()) {
        line += " data=";
        for (std::uint8_t byte : record.data) {
            line += kDigits[byte >> 4];
            line += kDigits[byte & 0xF];
        }
    }
    return line;
}

std::optional<WireRecord> parseWireLine(const std::string& line)
{
    std::istringstream words(line);
    std::string name;
    // An empty or blank line has no first word; a first word starting with '#' makes the line a
    // comment, so "#bulk" is skipped, not rejected.
    if (!(words >> name) || name[0] == '#')
        return std::nullopt;
    WireRecord record;
    bool known = false;
    for (const auto& [op, text] : opNames()) {
        if (text == name) {
            record.op = op;
            known = true;
        }
    }
    if (!known)
        throw std::invalid_argument("unknown request \"" + name + "\"");
    std::map<std::string, std::string> fields;
    for (std::string word; words >> word;) {
        const auto equals = word.find('=');
        // A word without '=' or a key given twice is rejected; the value is everything after the
        // first '=', so "data=" yields an empty value.
        if (equals == std::string::npos || !fields.emplace(word.substr(0, equals), word.substr(equals + 1)).second)
            throw std::invalid_argument("bad field \"" + word + "\"");
    }
    const auto result = fields.find("result");
    if (result == fields.end())
        throw std::invalid_argument("no result=");
    // Only the exact text "-1" counts as failure; any other result is read with bounds 0 and
    // INT_MAX.
    if (result->second == "-1") {
        record.result = -1;
        record.error = static_cast<int>(field(fields, "errno", INT_MAX));
    } else {
        record.result = static_cast<int>(field(fields, "result", INT_MAX));
    }
    switch (record.op) {
    case WireOp::Bulk:
        record.endpoint = static_cast<unsigned>(field(fields, "ep", 0xFF));
        record.length = static_cast<unsigned>(field(fields, "len", UINT_MAX));
        record.timeoutMs = static_cast<unsigned>(field(fields, "timeout", UINT_MAX));
        // data= is optional, and its byte count is not checked against len.
        if (fields.count("data"))
            record.data = bytesOf(fields.at("data"));
        break;
    case WireOp::Disconnect:
        record.interface = static_cast<unsigned>(field(fields, "interface", 0xFF));
        break;
    case WireOp::ClearHalt:
        record.endpoint = static_cast<unsigned>(field(fields, "ep", 0xFF));
        break;
    case WireOp::Other:
        record.request = field(fields, "request", ULONG_MAX);
        break;
    case WireOp::Reset:
        break;
    }
    return record;
}

std::vector<WireRecord> readWireRecording(const std::string& path)
{
    std::ifstream file(path);
    if (!file)
        throw std::runtime_error("cannot read " + path);
    std::vector<WireRecord> records;
    int number = 0;
    // Every line is counted, comments and empty ones too, so the error names the line as it stands
    // in the file.
    for (std::string line; std::getline(file, line);) {
        ++number;
        try {
            if (auto record = parseWireLine(line))
                records.push_back(std::move(*record));
        } catch (const std::invalid_argument& e) {
            throw std::runtime_error(path + ":" + std::to_string(number) + ": " + e.what());
        }
    }
    return records;
}

}  // namespace qfm::emu
