/*
 * Whole-file helpers for checking store files byte for byte: binary streams keep line endings as
 * written. A path that cannot be opened reads as empty, and one that cannot be stat'ed counts as
 * absent or has mode 0.
 */
#ifndef STOREFILES_H
#define STOREFILES_H

#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>

// Whole-file helpers for the store's tests.
inline bool fileExists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline unsigned modeOf(const std::string &path)
{
    struct stat st;
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
    // type, so 0600 compares directly.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

#endif
