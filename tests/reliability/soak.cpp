// Verifications one after the other against the real service, most with a random fault
// of the module armed before the press: every one must end with the outcome it owes,
// and the service's open descriptors and resident memory must stay flat.
//
//   soak [VERIFICATIONS [SEED]]     (10000 verifications by default, at least 40)
//
// Exit status 0: passed; 1: failed; 77: this machine cannot host the service's world.
#include "fault_cases.h"
#include "run_arguments.h"
#include "service_world.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

namespace {

// The single user that is enrolled and claimed before the loop; every final report must name it.
const QString kUser = QStringLiteral("soak-user");
const int kEnrolledFinger = 71;
// Pressed on every fourth verification; without a fault it owes code 1 (no match).
const int kOtherFinger = 72;
const int kPressBudget = 3;
// An unplugged module costs the five opening attempts: one verification in fifty.
const int kUnplugEvery = 50;
// Resident memory may grow this much after the warm-up before it counts as a leak.
const long kRssBoundKiB = 4096;

// One reading taken after warm-up: the verification number, the service's open descriptors and its
// resident memory.
struct Sample {
    int verification;
    int descriptors;
    long residentKiB;
};

// Least-squares slope of value over verification, per thousand verifications.
template <typename Value>
double slopePerThousand(const std::vector<Sample> &samples, Value value)
{
    // d = n·Σx² − (Σx)² is zero when all x are equal, and then the slope is 0. Example: x = 1000,
    // 2000 with y = 10, 12 gives d = 1e6 and a numerator of 2000, so the slope is 2 per thousand.
    const double n = double(samples.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const Sample &s : samples) {
        const double x = s.verification, y = double(value(s));
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double d = n * sxx - sx * sx;
    return d == 0 ? 0 : 1000 * (n * sxy - sx * sy) / d;
}

// Takes the samples by value, so sorting does not reorder the caller's series. For an even count
// it returns the upper middle element, and 0 when there are no samples.
long medianResident(std::vector<Sample> samples)
{
    std::sort(samples.begin(), samples.end(),
        [](const Sample &a, const Sample &b) { return a.residentKiB < b.residentKiB; });
    return samples.empty() ? 0 : samples[samples.size() / 2].residentKiB;
}

// The outcome a press of `finger` owes with `fault` armed (none: null).
int expectedCode(const FaultCase *fault, int finger)
{
    // An armed fault's code wins for either finger unless that code is 0. With no fault, or a
    // fault owing 0, the enrolled finger owes 0 and the other finger owes 1.
    const int enrolled = fault ? fault->expectedCode() : 0;
    return finger == kEnrolledFinger || enrolled != 0 ? enrolled : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const auto arguments = runArguments("soak", argc, argv, 10000, 40);
    if (!arguments)
        return kBadUsage;
    const int total = arguments->count;
    std::mt19937 random(arguments->seed);

    ServiceWorld world;
    if (!world.unavailable().isEmpty()) {
        std::printf("soak: skipped: %s\n", qPrintable(world.unavailable()));
        return kUnavailable;
    }
    if (!world.problem().isEmpty() || !world.enrol(kUser, QStringLiteral("index"), kEnrolledFinger)) {
        std::printf("soak: no world to soak: %s\n", qPrintable(world.problem()));
        return kFailed;
    }
    world.fingers(kUser);
    world.call(QStringLiteral("Claim"), {kUser, true});

    // Only verification faults are used, split so that unplugs are armed on their own schedule and
    // the others at random.
    std::vector<FaultCase> transient, unplugs;
    for (const FaultCase &c : FaultCase::all())
        if (c.request == FaultCase::Request::Verification)
            (c.kind == qfm::emu::FaultKind::Unplug ? unplugs : transient).push_back(c);

    // For 10000 verifications the warm-up is 1000 and a sample is taken every 50, giving 180
    // samples (1050 to 10000). For 40 verifications it is 20 and 1, giving 20 samples.
    const int warmUp = std::max(20, total / 10);
    const int sampleEvery = std::max(1, total / 200);
    std::vector<Sample> samples;
    int faulted = 0, wrong = 0, matched = 0;
    for (int i = 1; i <= total; ++i) {
        const int finger = i % 4 == 0 ? kOtherFinger : kEnrolledFinger;
        const FaultCase *fault = nullptr;
        // Every fiftieth verification gets an unplug fault. Any other verification gets a
        // transient fault on a fair coin. At i = 100 the other finger meets an unplug.
        if (i % kUnplugEvery == 0)
            fault = &unplugs[random() % unplugs.size()];
        else if (random() % 2 == 0)
            fault = &transient[random() % transient.size()];
        if (fault) {
            world.emulator().ok(fault->arming());
            ++faulted;
        }
        const QVector<StatusReport> reports = world.verifyPress(finger, kPressBudget);
        const int wanted = expectedCode(fault, finger);
        // A right outcome needs a last report that is VerifyStatus with the owed code and an empty
        // message, and that names kUser.
        const bool right = !reports.isEmpty() && reports.last().is(QStringLiteral("VerifyStatus"), wanted, QString())
            && reports.last().id == kUser;
        // Every wrong outcome is counted, but only the first twenty are printed.
        if (!right && ++wrong <= 20)
            std::printf("soak: verification %d, finger %d, fault %s: wanted code %d, got %s\n", i, finger,
                fault ? fault->name().c_str() : "none", wanted,
                reports.isEmpty() ? "nothing" : ::testing::PrintToString(reports.last()).c_str());
        // A service that has ended fails the run at once, with its output printed.
        if (!world.service().isRunning()) {
            std::printf("soak: the service ended:\n%s\n", qPrintable(world.service().output()));
            std::printf("soak: FAIL\n");
            return kFailed;
        }
        // matched counts only right outcomes that were matches (code 0).
        matched += right && wanted == 0;
        // Resets the emulator with clear, replug and lift after every verification, so that what
        // this one armed does not reach the next.
        for (const char *reset : {"clear", "replug", "lift"})
            world.emulator().ok(QString::fromLatin1(reset));

        // The last verification is always sampled as well; since the warm-up is always below the
        // total, samples is never empty.
        if (i > warmUp && (i % sampleEvery == 0 || i == total))
            samples.push_back({i, world.openDescriptors(), world.residentKiB()});
        if (i % 500 == 0)
            std::printf("soak: %d done, %d descriptors, %ld KiB resident\n", i, world.openDescriptors(),
                world.residentKiB());
        std::fflush(stdout);
    }

    const Sample &first = samples.front();
    const Sample &last = samples.back();
    const bool descriptorsFlat = std::all_of(samples.begin(), samples.end(),
        [&](const Sample &s) { return s.descriptors == first.descriptors; });
    const size_t quarter = std::max<size_t>(1, samples.size() / 4);
    // With 180 samples the quarter is 45, and growth is the median of the last 45 minus the median
    // of the first 45. The medians keep a single spike from deciding the result.
    const long growth = medianResident({samples.end() - long(quarter), samples.end()})
        - medianResident({samples.begin(), samples.begin() + long(quarter)});
#ifdef QFM_SANITIZED
    // The sanitizer's quarantine holds freed memory back: its leak check at exit judges.
    const bool residentFlat = true;
    const char *residentRule = "not judged in a sanitizer build (the leak check at exit is)";
#else
    const bool residentFlat = growth <= kRssBoundKiB;
    const char *residentRule = "growth after warm-up at most 4096 KiB";
#endif
    // The exit code from SIGTERM is part of the pass test below and must be 0.
    const int exitCode = world.service().stop(SIGTERM, kPatienceMs);

    std::printf("soak: verifications %d (warm-up %d), with a fault armed %d, matches %d, wrong outcomes %d\n",
        total, warmUp, faulted, matched, wrong);
    std::printf("soak: descriptors after warm-up %d, at the end %d, range %d..%d, slope %.3f per 1000\n",
        first.descriptors, last.descriptors,
        std::min_element(samples.begin(), samples.end(), [](auto &a, auto &b) { return a.descriptors < b.descriptors; })->descriptors,
        std::max_element(samples.begin(), samples.end(), [](auto &a, auto &b) { return a.descriptors < b.descriptors; })->descriptors,
        slopePerThousand(samples, [](const Sample &s) { return s.descriptors; }));
    std::printf("soak: resident after warm-up %ld KiB, at the end %ld KiB, growth (median of last quarter "
                "minus first) %ld KiB, slope %.1f KiB per 1000; %s\n",
        first.residentKiB, last.residentKiB, growth,
        slopePerThousand(samples, [](const Sample &s) { return s.residentKiB; }), residentRule);
    std::printf("soak: service exit code at SIGTERM %d\n", exitCode);
    // The run passes only with no wrong outcome, a constant descriptor count, resident growth
    // within its rule, and exit code 0.
    const bool passed = wrong == 0 && descriptorsFlat && residentFlat && exitCode == 0;
    std::printf("soak: %s\n", passed ? "PASS" : "FAIL");
    return passed ? kPassed : kFailed;
}
