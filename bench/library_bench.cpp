// The library's exchanges with the emulated module, in this process (run under
// umockdev-wrapper), beside the floor of the same usbfs ioctls issued alone. The module
// answers at once (no capture time), so the figures are the host's and the transport's.
#include "QFM_Interface.h"
#include "emulated_module.h"

#include <benchmark/benchmark.h>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using qfm::emu::EmulatedModule;
using qfm::emu::WireOp;
using qfm::emu::WireRecord;

const int kMatchSlots = 10;
const unsigned short kFinger = 7;

// One module for the whole run (the testbed is per process), opened as the service opens it.
struct Session {
    EmulatedModule module{[] {
        qfm::emu::ModuleOptions options;
        options.captureTime = std::chrono::milliseconds(0);
        return options;
    }()};
    int handles[QFM_MAX_MODULES] = {};
    int fd = -1;

    bool open()
    {
        int count = 0;
        if (CmdOpenUsb(handles, &count) != QFM_OK || count != 1)
            return false;
        fd = handles[0];
        return CmdInitDevice(fd, 0, 0) == 1;
    }
    ~Session()
    {
        for (int i = 0; i < QFM_MAX_MODULES; ++i)
            CmdCloseUsb(handles, i);
    }
};

Session *session = nullptr;

int capture()
{
    unsigned int length = 0;
    unsigned char score = 50;
    return CmdGetImage(session->fd, 0, &length, &score);
}

// What one verification asks of the module once the finger lies on the sensor.
bool verifyExchanges(std::vector<unsigned char> &templates)
{
    unsigned short id = 0;
    unsigned short score = 0;
    return capture() == 1 && CmdCharExt(session->fd, 0) == 1
        && CmdMatchFp(session->fd, 0, kMatchSlots, templates.data(), &id, &score) == 1 && id == 1;
}

std::vector<WireRecord> bulksOf(const std::vector<WireRecord> &log)
{
    std::vector<WireRecord> bulks;
    for (const WireRecord &r : log)
        if (r.op == WireOp::Bulk)
            bulks.push_back(r);
    return bulks;
}

// Seconds per bulk transfer, from the time of one iteration that makes `bulks` of them.
benchmark::Counter perBulk(std::size_t bulks)
{
    return benchmark::Counter(static_cast<double>(bulks),
                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A capture attempt on an empty sensor: the service makes one after another while it waits.
void BM_CaptureExchange(benchmark::State &state)
{
    session->module.lift();
    for (auto _ : state)
        benchmark::DoNotOptimize(capture());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CaptureExchange)->UseRealTime();

// The usbfs ioctls of that capture attempt, replayed as recorded: what no library can
// save. The argument is the sensor's capture time in milliseconds: besides a hot loop,
// the pace the service sees, where the thread sleeps between attempts.
void BM_CaptureIoctlsAlone(benchmark::State &state)
{
    session->module.lift();
    session->module.clearLogs();
    capture();
    session->module.setCaptureTime(std::chrono::milliseconds(state.range(0)));
    const std::vector<WireRecord> bulks = bulksOf(session->module.wireLog());
    std::vector<unsigned char> buffer(64 * 1024);
    for (auto _ : state) {
        for (const WireRecord &r : bulks) {
            usbdevfs_bulktransfer request{};
            request.ep = r.endpoint;
            request.len = r.length;
            request.timeout = r.timeoutMs;
            const bool out = (r.endpoint & 0x80) == 0;
            request.data = out ? const_cast<unsigned char *>(r.data.data()) : buffer.data();
            if (ioctl(session->fd, USBDEVFS_BULK, &request) < 0) {
                state.SkipWithError("a replayed bulk transfer failed");
                break;
            }
        }
    }
    session->module.setCaptureTime(std::chrono::milliseconds(0));
    state.counters["bulks"] = static_cast<double>(bulks.size());
    state.counters["per_bulk"] = perBulk(bulks.size());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CaptureIoctlsAlone)->Arg(0)->Arg(10)->UseRealTime();

// Capture, extraction and a match against ten templates: the exchanges between a press
// and the verification's outcome.
void BM_VerificationExchanges(benchmark::State &state)
{
    std::vector<unsigned char> templates;
    for (int slot = 0; slot < kMatchSlots; ++slot) {
        const auto t = EmulatedModule::fingerTemplate(slot == 0 ? kFinger : kFinger + 100 + slot);
        templates.insert(templates.end(), t.begin(), t.end());
    }
    session->module.press(kFinger);
    session->module.clearLogs();
    if (!verifyExchanges(templates)) {
        state.SkipWithError("the pressed finger did not match");
        return;
    }
    const std::size_t bulks = bulksOf(session->module.wireLog()).size();
    for (auto _ : state)
        benchmark::DoNotOptimize(verifyExchanges(templates));
    session->module.lift();
    state.counters["bulks"] = static_cast<double>(bulks);
    state.counters["per_bulk"] = perBulk(bulks);
}
BENCHMARK(BM_VerificationExchanges)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    Session opened;
    if (!opened.open()) {
        std::fputs("qfm_bench_library: the emulated module did not open (run under umockdev-wrapper)\n", stderr);
        return 1;
    }
    session = &opened;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
