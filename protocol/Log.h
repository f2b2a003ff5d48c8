// The library's log: time-stamped lines appended to "qfmlog.txt" in the working
// directory and/or echoed to standard output, as the two switches say.
#ifndef QFM_LOG_H
#define QFM_LOG_H

#include "QFM_Interface.h"

#include <cstddef>

extern int g_debuglog;  // non-zero: echo every line to standard output
extern int g_filelog;   // non-zero: append every line to the log file

namespace qfm {

inline constexpr const char *kLogFile = "qfmlog.txt";
inline constexpr std::size_t kLogBufferSize = 2048;

}  // namespace qfm

// A library line names the source file, the exported function and the line of the statement.
#define QFM_LOG(function, format, ...) \
    WriteLog(const_cast<char *>(qfm::kLogFile), "[%s %s(%d)]:" format, __FILE__, function, __LINE__, ##__VA_ARGS__)

#endif
