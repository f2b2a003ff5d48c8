#ifndef ATOMIC_FILE_H
#define ATOMIC_FILE_H

#include <cstdio>
#include <functional>

struct stat;

// Puts new content in place of the file at path so that a crash at any moment leaves
// either the old file or the new one: write() fills a file beside it, which is flushed
// to disk and renamed over it. The new file keeps old's mode and owner; without old it
// gets mode 0600. On any failure (also when write() returns false) the old file stays.
bool replaceAtomically(const char *path, const struct stat *old, const std::function<bool(FILE *)> &write);

// Whether the file at path holds exactly the bytes of content, read from its start.
bool fileHolds(const char *path, FILE *content);

#endif
