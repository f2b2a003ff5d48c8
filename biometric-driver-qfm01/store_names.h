#ifndef STORE_NAMES_H
#define STORE_NAMES_H

#include <QString>

// What the finger store can keep. Each user's file is named by the user id and holds
// one "name=sealed template" line per finger, read back at most 2047 characters at a
// time with blanks trimmed; a name the file cannot give back as it was given would
// leave a finger that lists under another name, never verifies, or splits its line.
// Each function returns why the text cannot be used, or an empty string when it can.
namespace StoreNames {

// The longest finger name, in bytes of UTF-8, whose line still fits with a sealed
// 1024-byte template (1388 characters), the "=" and the line break.
constexpr int kLongestFingerName = 657;

// A user's file is replaced by writing the new one beside it under this prefix and a
// unique suffix, then renaming it over the old. The prefix names no user, so that what
// a killed service left half-written can be told from a user's file and removed.
inline constexpr char kReplacementPrefix[] = ".qfm-";

QString userIdProblem(const QString &id);
// The empty name is the store's own "no name": it is stored, but never listed.
QString fingerNameProblem(const QString &name);

} // namespace StoreNames

#endif
