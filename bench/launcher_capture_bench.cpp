// The library's capture attempt through the launcher, as the service makes it: the
// module lives in the launcher's process, so every ioctl crosses between processes.
// Run as: qfm-emulator --capture-ms 10 -- qfm_bench_launcher_capture
#include "QFM_Interface.h"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

int handles[QFM_MAX_MODULES] = {};

// A capture attempt on an empty sensor, at the launcher's capture pace; CPU time is
// this thread's, as the service's worker thread spends it.
void BM_CaptureThroughLauncher(benchmark::State &state)
{
    for (auto _ : state) {
        unsigned int length = 0;
        unsigned char score = 50;
        benchmark::DoNotOptimize(CmdGetImage(handles[0], 0, &length, &score));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CaptureThroughLauncher)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    int count = 0;
    if (CmdOpenUsb(handles, &count) != QFM_OK || CmdInitDevice(handles[0], 0, 0) != 1) {
        std::fputs("qfm_bench_launcher_capture: no module (run it under qfm-emulator)\n", stderr);
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (int i = 0; i < QFM_MAX_MODULES; ++i)
        CmdCloseUsb(handles, i);
    return 0;
}
