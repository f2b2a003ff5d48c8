// What the store targets share: the locale the service computes seal keys in, Qt's debug
// output silenced (every refused seal writes a line), and a private directory that holds
// the files under test until the program ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qfm::fuzz {

// The directory, with its trailing "/"; the first call sets everything up.
const std::string &storeDirectory();

// Writes the bytes as the file `name` in storeDirectory() and returns its path.
std::string writeStoreFile(const char *name, const std::uint8_t *data, std::size_t size);

}  // namespace qfm::fuzz
