// The library's capture attempt through the launcher, as the service makes it: the
// module lives in the launcher's process, so every ioctl crosses between processes.
// Beside it, the same usbfs ioctls replayed alone the same way: the floor of the
// service's own ioctls, which the in-process floor (no process crossing) undercuts.
// Run as: qfm-emulator --capture-ms 10 -- qfm_bench_launcher_capture
#include "QFM_Interface.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

int handles[QFM_MAX_MODULES] = {};

// One bulk transfer as the library asked for it; outbound ones with their bytes.
struct RecordedBulk {
    usbdevfs_bulktransfer request;
    std::vector<unsigned char> data;
};

bool recording = false;
std::vector<RecordedBulk> recorded;

int capture()
{
    unsigned int length = 0;
    unsigned char score = 50;
    return CmdGetImage(handles[0], 0, &length, &score);
}

} // namespace

// The library's ioctls reach this definition first; it passes them on to the next one
// (umockdev's preload) and, while recording, keeps the bulk transfers.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    using Ioctl = int (*)(int, unsigned long, ...);
    static const auto next = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    if (recording && request == USBDEVFS_BULK) {
        const auto *bulk = static_cast<const usbdevfs_bulktransfer *>(argument);
        RecordedBulk r{*bulk, {}};
        if ((bulk->ep & 0x80) == 0) {
            const auto *bytes = static_cast<const unsigned char *>(bulk->data);
            r.data.assign(bytes, bytes + bulk->len);
        }
        recorded.push_back(r);
    }
    return next(fd, request, argument);
}

namespace {

// A capture attempt on an empty sensor, at the launcher's capture pace; CPU time is
// this thread's, as the service's worker thread spends it.
void BM_CaptureThroughLauncher(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(capture());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CaptureThroughLauncher)->UseRealTime();

// The usbfs ioctls of that attempt, replayed as the library made them.
void BM_CaptureIoctlsThroughLauncher(benchmark::State &state)
{
    recorded.clear();
    recording = true;
    capture();
    recording = false;
    std::vector<unsigned char> inbound(64 * 1024);
    for (auto _ : state) {
        for (RecordedBulk &r : recorded) {
            usbdevfs_bulktransfer request = r.request;
            request.data = (request.ep & 0x80) ? inbound.data() : r.data.data();
            if (ioctl(handles[0], USBDEVFS_BULK, &request) < 0) {
                state.SkipWithError("a replayed bulk transfer failed");
                break;
            }
        }
    }
    state.counters["bulks"] = static_cast<double>(recorded.size());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CaptureIoctlsThroughLauncher)->UseRealTime();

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
