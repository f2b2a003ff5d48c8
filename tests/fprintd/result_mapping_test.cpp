/*
 * Checks how enrolment and verification status codes map to FprintResult values. Enrolment reports
 * are fed in order through one EnrolmentProgress of three stages, collecting whatever each report
 * adds, so a test states the whole sequence of results; verification is checked code by code
 * against verifyResult. PrintTo makes gtest failures show a result as its text, with " (done)"
 * when final.
 */
#include "result_mapping.h"
#include "service_contract.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace qfm::service;

void PrintTo(const FprintResult &r, std::ostream *out)
{
    *out << r.result.toStdString() << (r.done ? " (done)" : "");
}

namespace {

// One EnrollStatus report of the service.
struct Report {
    int code;
    int progress;
};

// Reports named for what the tests treat them as: nothing on the sensor, an image, a press and the
// stored finger.
constexpr Report empty{EnrollProgress, 0};
constexpr Report image{EnrollProgress, 80};
constexpr Report pressed{EnrollProgress, kPressedProgress};
constexpr Report stored{EnrollStored, 0};

QVector<FprintResult> resultsOf(std::initializer_list<Report> reports)
{
    // A fresh tracker per sequence, so no test sees another's state.
    EnrolmentProgress progress(3);
    QVector<FprintResult> results;
    for (const Report &r : reports) {
        // Only progress reports carry a message, e.g. {"progress":80}; other codes send an empty
        // string.
        const QString msg = r.code == EnrollProgress ? QStringLiteral("{\"progress\":%1}").arg(r.progress) : QString();
        results += progress.onReport(r.code, msg);
    }
    return results;
}

const FprintResult stagePassed{QStringLiteral("enroll-stage-passed"), false};
const FprintResult completed{QStringLiteral("enroll-completed"), true};
const FprintResult removeAndRetry{QStringLiteral("enroll-remove-and-retry"), false};

} // namespace

TEST(EnrolmentProgress, CountsAStageForEachPressAfterALiftAndCompletesWithTheStoredFinger)
{
    // Three presses, each after empties: two pass stages and the enrolment completes with the
    // stored report.
    EXPECT_EQ(resultsOf({empty, empty, empty, image, pressed, image, pressed, empty, empty, empty, image, pressed,
                         empty, empty, empty, empty, image, pressed, stored}),
              (QVector<FprintResult>{stagePassed, stagePassed, completed}));
}

TEST(EnrolmentProgress, AFingerRestingFromTheStartIsAskedToLiftOnceAndNeverCounted)
{
    // A finger down from the start gets one removeAndRetry however many presses follow, and
    // lifting afterwards adds nothing.
    EXPECT_EQ(resultsOf({image, pressed, image, pressed, image, pressed, empty, empty}),
              (QVector<FprintResult>{removeAndRetry}));
}

TEST(EnrolmentProgress, PressesBeyondTheStagesAskForAnotherScan)
{
    EXPECT_EQ(resultsOf({empty, empty, empty, image, pressed, empty, empty, empty, image, pressed,
                         empty, empty, empty, image, pressed, empty}),
              (QVector<FprintResult>{stagePassed, stagePassed, {QStringLiteral("enroll-retry-scan"), false}}));
}

TEST(EnrolmentProgress, EndsAsTheServiceEnds)
{
    EXPECT_EQ(resultsOf({empty, empty, empty, image, pressed, {EnrollNotDone, 0}}),
              (QVector<FprintResult>{{QStringLiteral("enroll-failed"), true}}));
    // A failure or a lost device ends at once with a done result, whatever came before.
    EXPECT_EQ(resultsOf({{EnrollNoDevice, 0}}), (QVector<FprintResult>{{QStringLiteral("enroll-disconnected"), true}}));
}

TEST(VerifyResult, MapsEveryCodeTheServiceSends)
{
    const struct {
        int code;
        const char *msg;
        FprintResult result;
    } cases[] = {
        {VerifyMatch, "", {QStringLiteral("verify-match"), true}},
        {VerifyNoMatch, "", {QStringLiteral("verify-no-match"), true}},
        {VerifyNoDevice, "", {QStringLiteral("verify-disconnected"), true}},
        {VerifyRetry, "{\"subcode\":5}", {QStringLiteral("verify-retry-scan"), false}},
        {VerifyRetry, "{\"subcode\":3}", {QStringLiteral("verify-remove-and-retry"), false}},
        {VerifyRetry, "{\"subcode\":9}", {QStringLiteral("verify-unknown-error"), true}},
        {7, "", {QStringLiteral("verify-unknown-error"), true}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(verifyResult(c.code, QString::fromLatin1(c.msg)), c.result) << c.code << " " << c.msg;
}
