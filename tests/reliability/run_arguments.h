#ifndef RUN_ARGUMENTS_H
#define RUN_ARGUMENTS_H

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>

// What a long run is told on its command line, NAME [COUNT [SEED]]: how many rounds to
// make and the seed of its random choices (a fresh one unless given, so that a failing
// run can be made again).
struct RunArguments {
    int count;
    unsigned seed;
};

// The arguments, announced on the output; empty, after the usage line, for a count
// below `least`.
inline std::optional<RunArguments> runArguments(
    const char *name, int argc, char **argv, int defaultCount, int least)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : defaultCount;
    if (count < least) {
        std::fprintf(stderr, "usage: %s [COUNT (at least %d) [SEED]]\n", name, least);
        return std::nullopt;
    }
    const unsigned seed = argc > 2 ? unsigned(std::strtoul(argv[2], nullptr, 0)) : std::random_device()();
    std::printf("%s: %d rounds, seed %u\n", name, count, seed);
    return RunArguments{count, seed};
}

// Exit statuses of a long run; ctest counts kUnavailable as skipped.
constexpr int kPassed = 0;
constexpr int kFailed = 1;
constexpr int kBadUsage = 2;
constexpr int kUnavailable = 77;

#endif
