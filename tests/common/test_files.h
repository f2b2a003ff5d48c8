/*
 * Reads, writes and inspects files for the tests, with binary streams so bytes pass unchanged.
 */
#ifndef QFM_TEST_FILES_H
#define QFM_TEST_FILES_H

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>

// Whole-file helpers the tests share.
inline bool fileExists(const std::filesystem::path &path)
{
    struct stat st;
    // stat follows symbolic links, so a dangling link counts as missing.
    return ::stat(path.c_str(), &st) == 0;
}

inline std::string readFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened gives an empty string.
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::filesystem::path &path, const std::string &content)
{
    // Truncates old content; a failed write is not reported.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The permission bits, or 0 when the file cannot be reached.
inline unsigned modeOf(const std::filesystem::path &path)
{
    struct stat st;
    // 07777 keeps the setuid, setgid and sticky bits too.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

#endif
