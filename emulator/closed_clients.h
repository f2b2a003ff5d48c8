// Forgetting the clients of the module's node that have gone.
#pragma once

#include <algorithm>
#include <vector>

namespace qfm::emu {

// Removes the entries whose client is closed and releases each of them once; the open
// ones stay, in their order. (std::remove_if would leave copies of open entries, not
// the closed ones, behind its result: releasing those freed clients still in use.)
template <typename Entry, typename IsOpen, typename Release>
void forgetClosed(std::vector<Entry>& entries, IsOpen isOpen, Release release)
{
    const auto closed = std::stable_partition(entries.begin(), entries.end(), isOpen);
    std::for_each(closed, entries.end(), release);
    entries.erase(closed, entries.end());
}

}  // namespace qfm::emu
