// Runs a fuzz target once over each input file named, or each file in a directory named,
// as libFuzzer replays a corpus, so that the ordinary builds and their sanitizers check
// every kept input without fuzzing.
#include "fuzz_input.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> readInput(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!fs::is_directory(argv[i])) {
            inputs.emplace_back(argv[i]);
            continue;
        }
        for (const auto &entry : fs::directory_iterator(argv[i]))
            if (entry.is_regular_file())
                inputs.push_back(entry.path());
    }
    std::sort(inputs.begin(), inputs.end());
    for (const auto &path : inputs) {
        if (!fs::is_regular_file(path)) {
            std::fprintf(stderr, "replay: %s is no input file\n", path.c_str());
            return 1;
        }
        std::printf("replay: %s\n", path.c_str());
        std::fflush(stdout);
        const std::vector<std::uint8_t> bytes = readInput(path);
        auto exact = qfm::fuzz::exactCopy(bytes.data(), bytes.size());
        LLVMFuzzerTestOneInput(exact.get(), bytes.size());
    }
    std::printf("replay: %zu inputs, no finding\n", inputs.size());
    return inputs.empty() ? 1 : 0;
}
