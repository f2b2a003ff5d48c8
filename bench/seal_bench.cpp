// Seal and open of one module template, as the store does for every enrolment (seal)
// and for every listed finger (open).
#include "seal.h"

#include <benchmark/benchmark.h>

#include <QString>

#include <cstdlib>
#include <vector>

namespace {

const int kTemplateSize = 1024;
const QString kUser = QStringLiteral("bench-user");

// Fixed bytes (i * 37 + 11) mod 256, e.g. 11 for i = 0 and 14 for i = 7, so every run seals the
// same input.
std::vector<unsigned char> someTemplate()
{
    std::vector<unsigned char> bytes(kTemplateSize);
    for (int i = 0; i < kTemplateSize; ++i)
        bytes[i] = static_cast<unsigned char>(i * 37 + 11);
    return bytes;
}

void BM_SealTemplate(benchmark::State &state)
{
    const std::vector<unsigned char> templ = someTemplate();
    // ens writes 4 * ceil((1024 + 16) / 3) = 1388 characters and a NUL, within 2048.
    char sealed[2048];
    for (auto _ : state) {
        ens(kUser, templ.data(), kTemplateSize, sealed);
        benchmark::DoNotOptimize(sealed);
    }
}
BENCHMARK(BM_SealTemplate);

void BM_OpenTemplate(benchmark::State &state)
{
    const std::vector<unsigned char> templ = someTemplate();
    char sealed[2048];
    ens(kUser, templ.data(), kTemplateSize, sealed);
    std::vector<unsigned char> opened(kTemplateSize);
    for (auto _ : state) {
        // fpno 0 places the template at the start of opened.
        if (dec(kUser, sealed, 0, opened.data()) != 1)
            state.SkipWithError("a sealed template did not open");
        benchmark::DoNotOptimize(opened.data());
    }
    // The round-trip check runs once, after timing ends.
    if (opened != templ)
        state.SkipWithError("the opened template differs from the sealed one");
}
BENCHMARK(BM_OpenTemplate);

} // namespace

BENCHMARK_MAIN();
