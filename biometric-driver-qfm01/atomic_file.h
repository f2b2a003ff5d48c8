#ifndef ATOMIC_FILE_H
#define ATOMIC_FILE_H

#include <string>
#include <string_view>

// Reading and replacing the files of one directory, always through a descriptor of that
// directory (openat, renameat), so that no component of its path can be swapped while a
// file in it is used, and never through a link.

// Opens a directory for these calls (O_DIRECTORY, never through a link as its last
// component); -1 with errno set on failure.
int openDirectory(const char *path);

// The whole regular file name in dir into content: 0, or the errno of the failure
// (ENOENT when there is no such file). Anything but a regular file is refused (EINVAL)
// before a byte is read, so a FIFO cannot hang the caller.
int readFileAt(int dir, const char *name, std::string &content);

// Puts content in place of the file name in dir so that a crash at any moment leaves
// either the old file or the new one: a file beside it is filled, flushed to disk and
// renamed over it. The new file belongs to the process's own user and is mode 0600,
// whatever the old one was. On any failure the old file stays.
bool replaceAtomically(int dir, const char *name, std::string_view content);

#endif
