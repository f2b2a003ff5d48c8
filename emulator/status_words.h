// Status words the emulated module puts in bytes 8 and 9 of its responses.
#pragma once

#include <cstdint>

namespace qfm::emu::status {

constexpr std::uint16_t kOk = 1;              // success; CmdGetImage: a finger image was captured
constexpr std::uint16_t kNoFinger = 2;        // nothing on the sensor (capture, or a command needing a finger)
constexpr std::uint16_t kPressAgain = 4;      // CmdEnroll: press taken, press the same finger again
constexpr std::uint16_t kNotInitialised = 5;  // no successful CmdInitDevice since the last reset
constexpr std::uint16_t kBadPassword = 6;     // CmdInitDevice with a password other than 0
constexpr std::uint16_t kNoImage = 7;         // no capture to work on (CmdEnroll needs a fresh one)
constexpr std::uint16_t kPoorImage = 8;       // the capture scored below 50
constexpr std::uint16_t kOtherFinger = 9;     // CmdEnroll: not the finger this enrolment started with
constexpr std::uint16_t kBadSlot = 10;        // slot number outside the library
constexpr std::uint16_t kSlotEmpty = 11;      // CmdUpFp of a slot that holds no template
constexpr std::uint16_t kNoMatch = 12;        // CmdSearch / CmdMatchFp: no template of this finger
constexpr std::uint16_t kLibraryFull = 13;    // CmdGetEmptyID: every slot is taken
constexpr std::uint16_t kBadParameter = 14;   // malformed payload or a rejected system record
constexpr std::uint16_t kNoFeatures = 15;     // CmdMatchFp without a CmdCharExt on a finger
constexpr std::uint16_t kUnknownCommand = 16; // command code the module does not know
constexpr std::uint16_t kBadPacket = 17;      // request head or checksum wrong

// Match score at or above which the module reports the same finger.
constexpr std::uint16_t kMatchThreshold = 500;
// Image score below which a press is poor.
constexpr std::uint8_t kPoorScore = 50;

}  // namespace qfm::emu::status
