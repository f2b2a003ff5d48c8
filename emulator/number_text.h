// Numbers given as text on the launcher's command line and its control socket.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

namespace qfm::emu {

// A whole-word unsigned number (decimal, or hex with 0x) within [low, high].
inline std::optional<unsigned long> number(const std::string& word, unsigned long low, unsigned long high)
{
    if (word.empty() || word[0] == '-' || word[0] == '+')
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(word.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || value < low || value > high)
        return std::nullopt;
    return value;
}

}  // namespace qfm::emu
