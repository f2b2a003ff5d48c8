#include "service_install.h"
#include "service_world.h"
#include "wait_until.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>

namespace {

const QString kUser = QStringLiteral("lifecycle-user");

} // namespace

// Each test runs a service of its own, on a bus of its own.
class OwnService : public ::testing::Test
{
protected:
    // The caller returns when the test was skipped or failed here.
    void start(const ServiceProcess::Options &options)
    {
        world = std::make_unique<ServiceWorld>(options);
        if (!world->unavailable().isEmpty())
            GTEST_SKIP() << world->unavailable().toStdString();
        ASSERT_TRUE(world->problem().isEmpty()) << world->problem().toStdString();
    }
    bool started() const { return !IsSkipped() && !HasFatalFailure(); }

    std::unique_ptr<ServiceWorld> world;
};

struct LibraryCase {
    const char *name;
    const char *library; // copied as ../lib/libQFM_Interface.so beside the program; null: none
    const char *loadMessage;
    const char *refusal; // pattern of what the service writes when it refuses a request
};

class BrokenLibrary : public OwnService, public ::testing::WithParamInterface<LibraryCase>
{ };

// The program finds its library beside its own directory, so a copy of it in a
// directory of our own runs with the library we put there, or none.
TEST_P(BrokenLibrary, EveryDeviceRequestEndsWithCodeOne)
{
    QTemporaryDir install;
    const QString program = installServiceCopy(install.path(), QString::fromLatin1(GetParam().library));
    ASSERT_FALSE(program.isEmpty());

    ServiceProcess::Options options;
    options.program = program;
    options.emulated = false;
    start(options);
    if (!started())
        return;
    EXPECT_TRUE(
        world->service().waitForOutput(QString::fromLatin1(GetParam().loadMessage), kPatienceMs));

    world->call(QStringLiteral("Claim"), {kUser, true});
    const int from = world->reports().mark();
    world->call(QStringLiteral("Enroll"), {kUser, QStringLiteral("f")});
    ASSERT_GE(
        world->reports().waitFor(from, QStringLiteral("EnrollStatus"), 1, QString(), kPatienceMs),
        0);
    ASSERT_TRUE(world->waitUntilWorkerIdle());
    world->call(QStringLiteral("Verify"), {QStringLiteral("f")});
    ASSERT_GE(
        world->reports().waitFor(from, QStringLiteral("VerifyStatus"), 1, QString(), kPatienceMs),
        0);
    ASSERT_TRUE(world->waitUntilWorkerIdle());
    world->call(QStringLiteral("StopEnroll"));
    world->barrier();

    const QRegularExpression refusal(QString::fromUtf8(GetParam().refusal),
        QRegularExpression::MultilineOption);
    const auto refusals = [&] { return world->service().output().count(refusal); };
    waitUntil([&] { return refusals() >= 2; }, kPatienceMs);
    EXPECT_EQ(refusals(), 2) << world->service().output().toStdString();
    const QVector<StatusReport> reports = world->reports().since(from);
    ASSERT_EQ(reports.size(), 2);
    EXPECT_EQ(reports.at(0).id, kUser);
    EXPECT_EQ(reports.at(1).id, kUser);
    EXPECT_TRUE(world->service().isRunning());
}

INSTANTIATE_TEST_SUITE_P(Library, BrokenLibrary,
    ::testing::Values(
        LibraryCase{"Missing", nullptr, "load so fail", "^MyThread::run 加载库失败$"},
        LibraryCase{"WithoutExports", QFM_EMPTY_LIBRARY, "load so success v1.3",
            "^MyThread::run 加载库失败$"},
        // The log is there, so the refusal goes to it, with the source position first.
        LibraryCase{"OnlyTheLog", QFM_LOG_ONLY_LIBRARY, "load so success v1.3",
            "\\[\\S*MyThread\\.cpp run\\(\\d+\\)\\]:MyThread::run 加载库失败\r\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(OwnService, RunsOnWhenTheStoreDirectoryCannotBeCreated)
{
    ServiceProcess::Options options;
    options.emulated = false;
    options.storeBlocked = true;
    start(options);
    if (!started())
        return;

    EXPECT_TRUE(world->service().waitForOutput(QStringLiteral("mkdir error:"), kPatienceMs));
    EXPECT_TRUE(world->fingers(kUser).isEmpty());
    EXPECT_TRUE(world->service().isRunning());
}

// A template that cannot be stored ends the enrolment in failure (code 1), never in
// the code 0 that tells the caller the finger is enrolled.
TEST_F(OwnService, AnEnrolmentThatCannotBeStoredEndsInFailure)
{
    ServiceProcess::Options options;
    options.storeBlocked = true;
    start(options);
    if (!started())
        return;

    const int from = world->reports().mark();
    world->call(QStringLiteral("Enroll"), {kUser, QStringLiteral("f")});
    for (int press = 1; press <= 3; ++press)
        ASSERT_TRUE(world->pressForEnrolment(81)) << "press " << press;
    ASSERT_GE(world->reports().waitFor(from, QStringLiteral("EnrollStatus"), 1, QString(), kPatienceMs), 0);
    ASSERT_TRUE(world->waitUntilWorkerIdle());
    world->barrier();
    for (const StatusReport &report : world->reports().since(from))
        EXPECT_FALSE(report.signal == QLatin1String("EnrollStatus") && report.code == 0);
}

// A store directory others can write would let them put their finger in a user's file;
// one they can read tells who has fingers stored.
TEST_F(OwnService, MakesAStoreDirectoryOpenToOthersPrivateAndSaysSo)
{
    ServiceProcess::Options options;
    options.emulated = false;
    options.storeOpenToAll = true;
    start(options);
    if (!started())
        return;

    EXPECT_TRUE(world->service().waitForOutput(QStringLiteral("was mode 0777; it is now 0700"), kPatienceMs));
    const QFileInfo store(world->service().storeDirectory());
    EXPECT_EQ(store.permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_TRUE(world->fingers(kUser).isEmpty());
    EXPECT_TRUE(QFile::exists(world->service().storeFile(kUser))) << "the tightened store is used";
}

struct StopCase {
    const char *name;
    int signal;
};

class StopSignal : public OwnService, public ::testing::WithParamInterface<StopCase>
{ };

// Stopped while an enrolment holds the module: the task is replaced by a stop, the
// worker ends, and the process exits normally instead of dying from the signal.
TEST_P(StopSignal, EndsTheRunningTaskAndExitsZero)
{
    start({});
    if (!started())
        return;

    const int from = world->reports().mark();
    world->call(QStringLiteral("Enroll"), {kUser, QStringLiteral("f")});
    ASSERT_GE(world->reports().waitFor(
                  from, [](const StatusReport &r) { return r.code == 2; }, kPatienceMs),
        0);
    EXPECT_EQ(world->emulator().stateNumber(QStringLiteral("open")), 1);

    EXPECT_EQ(world->service().stop(GetParam().signal, kPatienceMs), 0)
        << world->service().output().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Signal, StopSignal,
    ::testing::Values(StopCase{"Term", SIGTERM}, StopCase{"Interrupt", SIGINT}),
    [](const auto &info) { return std::string(info.param.name); });
