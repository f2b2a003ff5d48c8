#include "atomic_file.h"

#include "store_names.h"

#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string directoryOf(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash ? std::string(path, static_cast<size_t>(slash - path) + 1) : std::string("./");
}

// A rename is durable only once its directory is on disk too.
void syncDirectory(const std::string &dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

bool replaceAtomically(const char *path, const struct stat *old, const std::function<bool(FILE *)> &write)
{
    // A short name of its own, so that even a file name at the length limit can be replaced.
    const std::string dir = directoryOf(path);
    std::string temp = dir + StoreNames::kReplacementPrefix + "XXXXXX";
    const int fd = ::mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = true;
    if (old) {
        struct stat mine;
        ok = ::fstat(fd, &mine) == 0;
        if (ok && (mine.st_uid != old->st_uid || mine.st_gid != old->st_gid))
            ok = ::fchown(fd, old->st_uid, old->st_gid) == 0;
        ok = ok && ::fchmod(fd, old->st_mode & 07777) == 0;
    }
    FILE *out = ok ? ::fdopen(fd, "wb") : nullptr;
    if (!out) {
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    ok = write(out) && std::fflush(out) == 0 && !std::ferror(out) && ::fsync(fd) == 0;
    ok = std::fclose(out) == 0 && ok;
    ok = ok && std::rename(temp.c_str(), path) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    syncDirectory(dir);
    return true;
}

bool fileHolds(const char *path, FILE *content)
{
    FILE *file = std::fopen(path, "rb");
    if (!file)
        return false;
    std::rewind(content);
    char mine[512];
    char theirs[512];
    bool same = true;
    for (;;) {
        const size_t n = std::fread(mine, 1, sizeof(mine), content);
        const size_t m = std::fread(theirs, 1, sizeof(theirs), file);
        if (n != m || std::memcmp(mine, theirs, n) != 0) {
            same = false;
            break;
        }
        if (n < sizeof(mine))
            break;
    }
    same = same && !std::ferror(content) && !std::ferror(file);
    std::fclose(file);
    return same;
}
