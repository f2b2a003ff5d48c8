// The line commands of the launcher's control socket, applied to one module.
#pragma once

#include <string>

namespace qfm::emu {

class EmulatedModule;

// One command line (without its line break) in, one reply line out: "ok[ text]" or
// "error: text".
std::string runControlCommand(EmulatedModule& module, const std::string& line);

}  // namespace qfm::emu
