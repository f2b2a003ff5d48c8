#include "Log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int g_debuglog = 0;
int g_filelog = 0;

namespace {

struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};

// Callers run as root in directories others may write (the tool, started from a user's
// folder). Only a regular file of the caller's own with no second name takes lines: a
// link is refused rather than followed, a FIFO neither blocks the open nor is written,
// and a new log is readable by its owner only.
std::FILE *openForAppending(const char *path)
{
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()
        || status.st_nlink != 1) {
        ::close(fd);
        return nullptr;
    }
    std::FILE *file = ::fdopen(fd, "ae");
    if (file == nullptr)
        ::close(fd);
    return file;
}

}  // namespace

extern "C" void SetLog(int echo, int toFile)
{
    g_debuglog = echo;
    g_filelog = toFile;
    QFM_LOG("SetLog", "Version 1.0.0.4");
}

extern "C" int WriteLog(char *path, const char *format, ...)
{
    if (path == nullptr || format == nullptr)
        return QFM_LOG_UNWRITABLE;
    // Opened on every call, whatever the switches: the file exists once anything is logged.
    std::unique_ptr<std::FILE, FileCloser> file(openForAppending(path));

    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);

    char message[qfm::kLogBufferSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);

    // The time stamp and its blank take 22 characters; a longer message keeps its beginning.
    char line[qfm::kLogBufferSize];
    const int stamp = std::snprintf(line, sizeof line, "[%04d-%02d-%02d %02d:%02d:%02d] ", local.tm_year + 1900,
                                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    const std::size_t used = std::min<std::size_t>(stamp > 0 ? stamp : 0, sizeof line - 1);
    const std::size_t taken = std::min(std::strlen(message), sizeof line - 1 - used);
    std::memcpy(line + used, message, taken);
    line[used + taken] = '\0';

    if (g_debuglog) {
        std::printf("%s\n", line);
        std::fflush(stdout);
    }
    if (!file)
        return QFM_LOG_UNWRITABLE;
    if (g_filelog)
        std::fputs(line, file.get());
    std::fflush(file.get());
    return QFM_OK;
}
