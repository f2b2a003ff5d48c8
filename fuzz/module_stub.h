// The module's side of usbfs for the fuzz programs: this program's ioctl() answers the
// module's descriptor from the fuzz input. The library's own transactions, framing checks
// and parsers then read the input exactly as they would read a module's answers.
//
// A protocol target's input: the target's own parameter bytes, one byte of ModuleFlags,
// then everything the module sends, in the order the library fetches it.
#pragma once

#include "fuzz_input.h"

#include <cstddef>
#include <cstdint>

namespace qfm::fuzz {

enum ModuleFlags : std::uint8_t {
    // Head, address, command echo and checksum of each answer are made right, so that
    // the input reaches past the framing check into the parsers.
    kRepairFraming = 1,
    // Status wrappers come from the input too, instead of correct ones.
    kWrappersFromInput = 2,
};

// Makes `size` bytes at `packet` a response to `command` from `address` that passes the
// framing check, where its length field lets it: head, address and command echo, and the
// checksum at the end of the packet its length field announces.
void repairFraming(unsigned char *packet, std::size_t size, std::uint16_t address, std::uint16_t command);

// Takes the ModuleFlags byte from `input`; from now on the module answers with the rest of
// it (whose bytes must outlive the exchanges) as the flags say. Returns the descriptor to
// hand to the library, which counts as opened.
int serveModule(FuzzInput &input);

// A command that reads a raw block straight into the caller's buffer of `len` bytes.
using CallerBlockCommand = int (*)(int fd, unsigned short addr, unsigned char *block, unsigned int len);

// Runs `command` with a buffer of exactly the length the input asks for. Input: that length
// (16 bits), ModuleFlags, then the module's answers.
void fetchCallerBlock(CallerBlockCommand command, const std::uint8_t *data, std::size_t size);

}  // namespace qfm::fuzz
