/*
 * Drives the running service through enrolment and verification requests and checks its status
 * reports and the emulator's state. The cases cover a full enrolment storing a sealed template,
 * the lift rule between presses, verification of the enrolled finger and another one, a match
 * naming no loaded finger, a resting finger, the one-byte attempt counter and an unplugged module.
 * Each test marks the report log, makes a call, then waits for or reads the reports since that
 * mark. Tests that leave a request running stop it and wait for the worker to go idle.
 */
#include "session_fixture.h"

#include <QElapsedTimer>
#include <QFile>

#include <algorithm>

namespace {

const QString kEnroll = QStringLiteral("EnrollStatus");
const QString kVerify = QStringLiteral("VerifyStatus");
const QString kPoorCapture = QStringLiteral("{\"subcode\":5}");
const QString kNotLifted = QStringLiteral("{\"subcode\":3}");

// The value stored under key in the user's file, as the file holds it.
QString storedValue(ServiceWorld &world, const QString &id, const QString &key)
{
    // Reads the file line by line. inSection is true only after the user's own header, and the
    // first "key=" line there gives the trimmed value. The result is empty when the file cannot be
    // opened or the key is absent.
    QFile file(world.service().storeFile(id));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    bool inSection = false;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1Char('[')))
            inSection = line.trimmed() == QLatin1Char('[') + id + QLatin1Char(']');
        else if (inSection && line.startsWith(key + QLatin1Char('=')))
            return line.mid(key.size() + 1).trimmed();
    }
    return QString();
}

// Counts the reports that carry both the given signal and the given code; the message is not
// looked at.
int count(const QVector<StatusReport> &reports, const QString &signal, int code)
{
    return int(std::count_if(reports.begin(), reports.end(),
        [&](const StatusReport &r) { return r.signal == signal && r.code == code; }));
}

} // namespace

TEST_F(ServiceSession, EnrolmentTakesEveryPressAfterALiftAndStoresTheSealedTemplate)
{
    const int from = world->reports().mark();
    ASSERT_TRUE(world->enrol(QStringLiteral("enrol-user"), QStringLiteral("thumb"), 11));
    world->barrier();
    const QVector<StatusReport> reports = world->reports().since(from);

    // Exactly one final enrolment result, and no verification decision (code 0 or 1) among the
    // reports.
    EXPECT_EQ(count(reports, kEnroll, 0), 1);
    EXPECT_EQ(count(reports, kVerify, 0) + count(reports, kVerify, 1), 0);
    // The first report with code 0 is the enrolment's final result; the progress checks below look
    // only at the reports before it.
    const auto done = std::find_if(
        reports.begin(), reports.end(), [](const StatusReport &r) { return r.code == 0; });
    ASSERT_NE(done, reports.end());
    EXPECT_EQ(done->id, QStringLiteral("enrol-user"));
    // The module wants three presses: the result follows the third, not an earlier one.
    EXPECT_GE(
        std::count_if(reports.begin(), done,
            [](const StatusReport &r) { return r.msg == QLatin1String("{\"progress\":99}"); }),
        3);
    // Progress carries the capture's own score too: the pressed finger's, and the
    // empty sensor's.
    EXPECT_TRUE(std::any_of(reports.begin(), done,
        [](const StatusReport &r) { return r.msg == QLatin1String("{\"progress\":80}"); }));

    const QString sealed
        = storedValue(*world, QStringLiteral("enrol-user"), QStringLiteral("thumb"));
    // 1388 is the same length the crash rounds accept as a whole sealed value.
    EXPECT_EQ(sealed.size(), 1388);
    EXPECT_TRUE(sealed.endsWith(QLatin1Char('=')) && !sealed.endsWith(QLatin1String("==")));
    EXPECT_EQ(world->fingers(QStringLiteral("enrol-user")), QStringList{QStringLiteral("thumb")});
}

// Without a finger name there is nothing to report the result for: progress goes out,
// the final code 0 does not.
struct LiftCase {
    const char *name;
    // Passed as the count of the "status=2" fault armed on the module.
    int misses; // captures in a row that find no finger
    // The emulator's expected "taken" count after the misses and four further captures.
    int pressesTaken;
};

class FingerAwayFor : public ServiceSession, public ::testing::WithParamInterface<LiftCase>
{ };

// A finger resting on the sensor is never enrolled twice: only after three captures in
// a row without it does the next image count as a new press. Every captured image is
// followed by progress 99, a capture without a finger only by its own progress.
TEST_P(FingerAwayFor, CapturesBeforeTheNextImageCountsAsANewPress)
{
    const int misses = GetParam().misses;
    const auto pressesTaken = [] { return world->emulator().stateNumber(QStringLiteral("taken")); };
    ASSERT_TRUE(world->emulator().ok(QStringLiteral("press 51")));
    const int from = world->reports().mark();
    world->call(QStringLiteral("Enroll"), {QStringLiteral("lift-user"), QStringLiteral("f")});
    ASSERT_TRUE(world->waitForCaptures(5));
    // The finger is pressed before Enroll, so five captures of it must leave "taken" at 0.
    EXPECT_EQ(pressesTaken(), 0) << "a finger resting from the start is no press";

    ASSERT_TRUE(world->emulator().ok(QStringLiteral("fault 0x100F status=2 %1").arg(misses)));
    // Four captures beyond the misses give the worker room to take the returning finger as a press
    // when the lift rule allows it.
    ASSERT_TRUE(world->waitForCaptures(misses + 4));
    EXPECT_EQ(pressesTaken(), GetParam().pressesTaken);

    world->call(QStringLiteral("StopEnroll"));
    ASSERT_TRUE(world->waitUntilWorkerIdle());
    world->barrier();
    const QVector<StatusReport> reports = world->reports().since(from);
    for (const StatusReport &report : reports)
        EXPECT_TRUE(report.is(kEnroll, 2, QStringLiteral("{\"progress\":80}"))
            || report.is(kEnroll, 2, QStringLiteral("{\"progress\":99}")))
            << ::testing::PrintToString(report);
    const int attempts = int(std::count_if(reports.begin(), reports.end(),
        [](const StatusReport &r) { return r.msg == QLatin1String("{\"progress\":80}"); }));
    const int captured = int(std::count_if(reports.begin(), reports.end(),
        [](const StatusReport &r) { return r.msg == QLatin1String("{\"progress\":99}"); }));
    // Every attempt gives one progress 80 report, and every attempt except the misses adds a
    // progress 99 report. With 3 misses and 9 attempts, for example, 6 reports say 99.
    EXPECT_EQ(captured, attempts - misses);
}

// Two misses in a row are too few to count as a lift, so 0 presses are taken; three misses allow
// the next image to count as 1 press.
INSTANTIATE_TEST_SUITE_P(Lift, FingerAwayFor,
    ::testing::Values(LiftCase{"TwoCaptures", 2, 0}, LiftCase{"ThreeCaptures", 3, 1}),
    [](const auto &info) { return std::string(info.param.name); });

struct VerifyCase {
    const char *name;
    int pressed;
    int outcome;
};

class VerificationOutcome : public ServiceSession, public ::testing::WithParamInterface<VerifyCase>
{
protected:
    // SameFinger presses 21 and expects code 0; AnotherFinger presses 22 and expects code 1.
    static constexpr int kEnrolledFinger = 21;

    void SetUp() override
    {
        ServiceSession::SetUp();
        // Returns early when the base fixture skipped or failed, so no enrolment is tried without
        // a world.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(enrolledOnce(QStringLiteral("verify-user"), QStringLiteral("index"), kEnrolledFinger));
        ASSERT_EQ(
            world->fingers(QStringLiteral("verify-user")), QStringList{QStringLiteral("index")});
        // The user is claimed before the press; the test then expects this id on the final report.
        world->call(QStringLiteral("Claim"), {QStringLiteral("verify-user"), true});
    }
};

TEST_P(VerificationOutcome, OnePressDecidesAndTheModuleIsClosed)
{
    const QVector<StatusReport> reports = world->verifyPress(GetParam().pressed);

    ASSERT_GE(reports.size(), 2);
    // The empty sensor's first capture scores below 50.
    EXPECT_TRUE(reports.first().is(kVerify, 3, kPoorCapture));
    EXPECT_TRUE(reports.last().is(kVerify, GetParam().outcome, QString()));
    EXPECT_EQ(reports.last().id, QStringLiteral("verify-user"));
    // Exactly one decision, match or no match, comes from the single press.
    EXPECT_EQ(count(reports, kVerify, 0) + count(reports, kVerify, 1), 1);
    EXPECT_EQ(world->emulator().stateNumber(QStringLiteral("open")), 0);
}

INSTANTIATE_TEST_SUITE_P(Press, VerificationOutcome,
    ::testing::Values(VerifyCase{"SameFinger", 21, 0}, VerifyCase{"AnotherFinger", 22, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ServiceSession, MatchNamingNoLoadedFingerIsNoMatch)
{
    // With no fingers listed every template sent is empty, so the best template number
    // the module can name is 0: even a module that calls that a match lets nobody in.
    ASSERT_TRUE(world->fingers(QStringLiteral("no-fingers-user")).isEmpty());
    world->call(QStringLiteral("Claim"), {QStringLiteral("no-fingers-user"), true});
    ASSERT_TRUE(world->emulator().ok(QStringLiteral("fault 0x10B0 status=1")));

    const QVector<StatusReport> reports = world->verifyPress(21);
    // The armed fault is cleared right after the press, so it cannot reach a later request in the
    // same session.
    world->emulator().ok(QStringLiteral("clear"));

    ASSERT_FALSE(reports.isEmpty());
    EXPECT_TRUE(reports.last().is(kVerify, 1, QString())) << ::testing::PrintToString(reports.last());
    EXPECT_EQ(count(reports, kVerify, 0), 0);
}

TEST_F(ServiceSession, FingerLeftOnTheSensorIsReportedEveryFortiethAttemptUntilStopped)
{
    ASSERT_TRUE(world->emulator().ok(QStringLiteral("press 21")));
    const int commandsBefore = world->emulator().stateNumber(QStringLiteral("commands"));
    const int from = world->reports().mark();
    world->call(QStringLiteral("Verify"), {QStringLiteral("any")});

    const int notLifted = world->reports().waitFor(from, kVerify, 3, kNotLifted, kPatienceMs);
    ASSERT_GE(notLifted, 0);
    // Opening, then forty captures of the resting finger.
    EXPECT_GE(world->emulator().stateNumber(QStringLiteral("commands")), commandsBefore + 41);
    // The mark index itself holds the not-lifted report, so no other report came before it.
    EXPECT_EQ(notLifted, from) << "the resting finger scores well: no poor-capture report before";

    const int stopped = world->reports().mark();
    world->call(QStringLiteral("StopVerify"));
    ASSERT_TRUE(world->waitUntilWorkerIdle());
    world->barrier();
    for (const StatusReport &report : world->reports().since(from))
        EXPECT_TRUE(report.is(kVerify, 3, kNotLifted)) << ::testing::PrintToString(report);
    // After StopVerify, at most one more report may be added to the log.
    EXPECT_LE(world->reports().mark() - stopped, 1) << "at most one report already under way";
    EXPECT_EQ(world->emulator().stateNumber(QStringLiteral("open")), 0);
}

// The attempt counter is one byte: after attempt 240 the next unlifted-finger report
// comes with attempt 256, when the counter wraps to 0, not with attempt 280.
TEST_F(ServiceSession, AttemptCounterOfAVerificationWrapsAfter255)
{
    ASSERT_TRUE(world->emulator().ok(QStringLiteral("press 21")));
    const int from = world->reports().mark();
    world->call(QStringLiteral("Verify"), {QStringLiteral("any")});

    // Starting at from - 1 makes the first wait begin at from; each later wait begins just past
    // the report found before it.
    int found = from - 1;
    int commandsAt240 = 0;
    for (int report = 1; report <= 7; ++report) {
        found = world->reports().waitFor(found + 1, kVerify, 3, kNotLifted, kPatienceMs);
        ASSERT_GE(found, 0) << "unlifted-finger report " << report;
        // Reports arrive every fortieth attempt (40, 80, …, 240), so the sixth is attempt 240 and
        // the command count is read there.
        if (report == 6)
            commandsAt240 = world->emulator().stateNumber(QStringLiteral("commands"));
    }
    const int between = world->emulator().stateNumber(QStringLiteral("commands")) - commandsAt240;
    // A wrapped counter reports again at attempt 256, 16 captures later. Attempt 280 would take
    // about 40. The bounds 8 and 28 leave slack while telling these apart.
    EXPECT_GT(between, 8);
    EXPECT_LT(between, 28) << "sixteen captures between the sixth and seventh report";

    world->call(QStringLiteral("StopVerify"));
    ASSERT_TRUE(world->waitUntilWorkerIdle());
}

struct UnplugCase {
    const char *name;
    const char *method;
    const char *signal;
};

class UnpluggedModule : public ServiceSession, public ::testing::WithParamInterface<UnplugCase>
{ };

TEST_P(UnpluggedModule, GivesUpAfterFiveOpeningAttemptsASecondApart)
{
    ASSERT_TRUE(world->emulator().ok(QStringLiteral("unplug")));
    world->call(QStringLiteral("Claim"), {QStringLiteral("unplug-user"), true});
    const int from = world->reports().mark();
    const QString method = QString::fromLatin1(GetParam().method);
    const QVariantList args = method == QLatin1String("Enroll")
        ? QVariantList{QStringLiteral("unplug-user"), QStringLiteral("f")}
        : QVariantList{QStringLiteral("f")};
    world->call(method, args);
    QElapsedTimer clock;
    clock.start();

    // The first report whose code is neither 2 nor 3 is taken as the request giving up.
    const int gaveUp = world->reports().waitFor(
        from, [](const StatusReport &r) { return r.code != 2 && r.code != 3; }, kPatienceMs);
    ASSERT_GE(gaveUp, 0);
    EXPECT_GE(clock.elapsed(), 4000) << "five attempts with a one-second pause after each";
    // since(gaveUp).first() is the giving-up report itself, which must carry code 4 on the
    // request's own signal.
    const StatusReport report = world->reports().since(gaveUp).first();
    EXPECT_TRUE(report.is(QString::fromLatin1(GetParam().signal), 4, QString()))
        << ::testing::PrintToString(report);
    EXPECT_EQ(report.id, QStringLiteral("unplug-user"));
    // The worker must be idle before the test ends, so the next test starts with no request
    // running.
    ASSERT_TRUE(world->waitUntilWorkerIdle());
}

INSTANTIATE_TEST_SUITE_P(Request, UnpluggedModule,
    ::testing::Values(UnplugCase{"Enrolment", "Enroll", "EnrollStatus"},
        UnplugCase{"Verification", "Verify", "VerifyStatus"}),
    [](const auto &info) { return std::string(info.param.name); });
