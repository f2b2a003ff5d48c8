// The text form of what a host did on a usbfs node, one request a line: how traffic is
// recorded (on a real kernel, or from a real module) and replayed. A line reads
//   bulk ep=0x01 len=31 timeout=5000 result=31 data=55534243...
//   bulk ep=0x81 len=13 timeout=5000 result=-1 errno=110
//   disconnect interface=0 result=0
//   reset result=0
//   clear-halt ep=0x81 result=0
//   other request=0x80045505 result=-1 errno=25
// with the bytes the host sent (out) or received (in) in hex. Lines starting with '#'
// and empty lines carry no request.
#pragma once

#include "wire_log.h"

#include <optional>
#include <string>
#include <vector>

namespace qfm::emu {

std::string wireLine(const WireRecord& record);
// The request of one line; nullopt for a comment or an empty line. Throws
// std::invalid_argument naming what is wrong with a line that is neither.
std::optional<WireRecord> parseWireLine(const std::string& line);
// Every request of a recording; throws std::runtime_error naming the file and the line
// that cannot be read.
std::vector<WireRecord> readWireRecording(const std::string& path);

}  // namespace qfm::emu
