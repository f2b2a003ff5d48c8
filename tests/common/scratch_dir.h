// A temporary directory that the test owns and removes, optionally made the working
// directory for its lifetime (the library logs to "qfmlog.txt" there).
#pragma once

#include "test_files.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace qfm::test {

class ScratchDir {
public:
    // Removed by its bytes, so names that are not UTF-8 (a store's Latin-1 ids) go too.
    explicit ScratchDir(const std::string &prefix = "qfm-protocol")
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr)
            std::abort();
        path_ = pattern;
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

class WorkingDirScope {
public:
    explicit WorkingDirScope(const std::filesystem::path &dir) : previous_(std::filesystem::current_path())
    {
        std::filesystem::current_path(dir);
    }
    ~WorkingDirScope()
    {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
    }
    WorkingDirScope(const WorkingDirScope &) = delete;
    WorkingDirScope &operator=(const WorkingDirScope &) = delete;

private:
    std::filesystem::path previous_;
};

// A test that logs runs in a scratch directory of its own, so "qfmlog.txt" is fresh.
class InScratchDir {
protected:
    ScratchDir scratch_;
    WorkingDirScope cwd_{scratch_.path()};

    std::string logText() const { return readFile(scratch_.path() / "qfmlog.txt"); }
    bool logExists() const { return std::filesystem::exists(scratch_.path() / "qfmlog.txt"); }
};

}  // namespace qfm::test
