// The INI engine on any file: the sections, the keys of the first section and the value of
// its first key, read into a buffer of the size the input picks; then the file rewritten
// by changing, adding and removing an entry, removing the section and adding another. An
// entry the engine reports written must read back.
//
// Input: the buffer size (one byte, picks one of kSizes), then the file.
#include "MyIniTestAccess.h"
#include "fuzz_input.h"
#include "store_setup.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

using namespace qfm::fuzz;

namespace {

// The smallest sizes the engine treats apart, a short one and those the store uses.
const std::size_t kSizes[] = {1, 2, 3, 17, 1024, 2048};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInput input(data, size);
    const std::size_t bufferSize = kSizes[input.byte() % std::size(kSizes)];
    const std::string path = writeStoreFile("profile", input.rest(), input.restSize());
    const char *file = path.c_str();
    std::unique_ptr<char[]> out(new char[bufferSize]);

    MyIniTestAccess::read(nullptr, nullptr, nullptr, out.get(), bufferSize, file);
    const std::string section = out.get();
    MyIniTestAccess::read(section.c_str(), nullptr, nullptr, out.get(), bufferSize, file);
    const std::string key = out.get();
    MyIniTestAccess::read(section.c_str(), key.c_str(), "'default'", out.get(), bufferSize, file);

    MyIniTestAccess::write(section.c_str(), key.c_str(), "changed", file);
    if (MyIniTestAccess::write(section.c_str(), "added", "\"quoted\"", file) == 1) {
        char value[64];
        MyIniTestAccess::read(section.c_str(), "added", nullptr, value, sizeof value, file);
        if (std::strcmp(value, "quoted") != 0)
            std::abort();
    }
    MyIniTestAccess::write(section.c_str(), key.c_str(), nullptr, file);
    MyIniTestAccess::write(section.c_str(), nullptr, nullptr, file);
    MyIniTestAccess::write("another", "key", "value", file);
    return 0;
}
