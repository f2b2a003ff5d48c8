// The model-based random test of the service: seeded sequences of calls, presses,
// module faults and holds, checked after every step against a model of the store and
// of the requests (model_run.h says what it holds the service to). A failure prints
// the seed and the shortest sequence found that still shows it.
//
//   qfm_service_model [STEPS [SEED]]     (20000 steps by default, at least 20)
//   qfm_service_model --replay 'claim alice; verify; press alice thumb; settle'
//
// Exit status 0: passed; 1: failed; 2: bad usage; 77: this machine cannot host the world.
#include "model_run.h"
#include "run_arguments.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>

namespace {

// Steps per sequence: each starts from the same clean state, so that a failing one can
// be replayed and shrunk on its own.
const int kSequenceSteps = 100;
// Shrinking replays the failing sequence many times; it stops after this long, and
// after less in a short run, which must end within the suite's time limit.
const qint64 kShrinkMs = 10 * 60 * 1000;
const qint64 kShortRunShrinkMs = 4 * 60 * 1000;
const int kShortRun = 1000;

// The first `count` steps, then a settle, which judges what they left.
ModelSequence prefix(const ModelSequence &steps, int count)
{
    ModelSequence cut(steps.begin(), steps.begin() + std::min<size_t>(size_t(count), steps.size()));
    if (cut.empty() || cut.back().kind != ModelStep::Settle)
        cut.push_back({ModelStep::Settle});
    return cut;
}

// Drops steps, big runs first, while a replay still shows a failure of the same kind.
// The shortest sequence that did, and its failure.
std::pair<ModelSequence, ModelRun::Failure> shrink(
    ModelRun &run, ModelSequence steps, ModelRun::Failure failure, qint64 budgetMs)
{
    QElapsedTimer clock;
    clock.start();
    int replays = 0;
    const auto stillFails = [&](const ModelSequence &candidate) -> std::optional<ModelRun::Failure> {
        ++replays;
        const auto again = run.run(candidate);
        if (again && again->kind() == failure.kind())
            return again;
        return std::nullopt;
    };
    steps = prefix(steps, failure.step + 1);
    for (size_t chunk = steps.size() / 2; chunk >= 1 && clock.elapsed() < budgetMs; chunk /= 2) {
        // The closing settle stays.
        for (size_t at = 0; at + 1 < steps.size() && clock.elapsed() < budgetMs;) {
            ModelSequence candidate(steps.begin(), steps.begin() + long(at));
            candidate.insert(candidate.end(), steps.begin() + long(std::min(at + chunk, steps.size() - 1)), steps.end());
            if (const auto again = stillFails(candidate)) {
                failure = *again;
                steps = prefix(candidate, again->step + 1);
            } else {
                at += chunk;
            }
        }
    }
    std::printf("model: shrinking took %d replays, %lld s\n", replays, clock.elapsed() / 1000);
    return {steps, failure};
}

void printTotals(const ModelRun::Totals &totals)
{
    std::printf("model: steps %d, settles %d, requests answered %d, matches %d, fingers stored %d\n", totals.steps,
        totals.settles, totals.answered, totals.matches, totals.stored);
    std::printf("model: descriptors of the idle service %d..%d\n", totals.fewestDescriptors, totals.mostDescriptors);
}

void printSequence(const ModelSequence &steps)
{
    std::printf("model: replay with: qfm_service_model --replay '%s'\n",
        qPrintable(sequenceText(steps, QStringLiteral("; "))));
    std::printf("model: as a test's sequence:\n    {");
    for (size_t i = 0; i < steps.size(); ++i)
        std::printf("%s\"%s\"", i ? ", " : "", qPrintable(steps[i].text()));
    std::printf("}\n");
}

int replay(const QString &text)
{
    QString error;
    const ModelSequence steps = parseSequence(text, error);
    if (steps.empty()) {
        std::fprintf(stderr, "model: %s\n", qPrintable(error.isEmpty() ? QStringLiteral("no steps") : error));
        return kBadUsage;
    }
    ModelRun run;
    if (!run.unavailable().isEmpty())
        return kUnavailable;
    const auto failure = run.run(steps);
    if (!failure) {
        std::printf("model: the sequence of %zu steps passes\nmodel: PASS\n", steps.size());
        return kPassed;
    }
    std::printf("model: step %d (%s): %s\nmodel: FAIL\n", failure->step + 1,
        failure->step >= 0 ? qPrintable(steps[size_t(failure->step)].text()) : "start", qPrintable(failure->what));
    return kFailed;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && QByteArray(argv[1]) == "--replay")
        return replay(QString::fromUtf8(argv[2]));
    const auto arguments = runArguments("model", argc, argv, 20000, 20);
    if (!arguments)
        return kBadUsage;

    ModelRun run;
    if (!run.unavailable().isEmpty()) {
        std::printf("model: skipped: %s\n", qPrintable(run.unavailable()));
        return kUnavailable;
    }
    if (!run.problem().isEmpty()) {
        std::printf("model: no world to run in: %s\nmodel: FAIL\n", qPrintable(run.problem()));
        return kFailed;
    }

    int done = 0;
    for (unsigned sequence = 0; done < arguments->count; ++sequence) {
        const int length = std::min(kSequenceSteps, arguments->count - done);
        // Each sequence has a seed of its own; runs of other seeds draw other sequences.
        const unsigned seed = arguments->seed ^ (sequence * 0x9E3779B9u);
        const ModelSequence steps = generateSequence(seed, length);
        const auto failure = run.run(steps);
        if (failure) {
            const int step = failure->step;
            std::printf("model: sequence seed %u, step %d (%s): %s\n", seed, step + 1,
                step >= 0 ? qPrintable(steps[size_t(step)].text()) : "start", qPrintable(failure->what));
            std::printf("model: failed after %d steps\n", done + std::max(step, 0));
            printTotals(run.totals());
            std::fflush(stdout);
            if (step >= 0) {
                const auto [shortest, shown]
                    = shrink(run, steps, *failure, arguments->count < kShortRun ? kShortRunShrinkMs : kShrinkMs);
                std::printf("model: shortest sequence, %zu steps from a clean start: %s\n", shortest.size(),
                    qPrintable(shown.what));
                printSequence(shortest);
            }
            std::printf("model: FAIL\n");
            return kFailed;
        }
        done += length;
        if (done % 1000 < kSequenceSteps)
            std::printf("model: %d steps done, %d descriptors\n", done, run.descriptors());
        std::fflush(stdout);
    }

    printTotals(run.totals());
    std::printf("model: PASS\n");
    return kPassed;
}
