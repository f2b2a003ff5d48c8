// The service against recordings of whole sessions with a module: those kept in
// tests/recordings (*.usbfs, made on a real kernel, or with a real module), and one made
// here on the emulated module by the usbfs recorder. A recording names its session in
// lines
//   # session: ARGUMENTS => STATUS
// (qfmctl's arguments and exit status, in the order run). Replayed, the service must
// make exactly the requests recorded, and every command must end as it did.
#include "qfmctl_run.h"
#include "fingerprint.h"
#include "service_world.h"
#include "template_redaction.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>
#include <vector>

namespace {

struct Step {
    QStringList arguments;
    int status;
};

struct Replay {
    QStringList wrongEndings;  // the commands that did not end as recorded
    int launcherStatus = -1;   // 0: the service made exactly the requests recorded
    QString output;            // the service's and the launcher's
};

std::vector<Step> sessionOf(const QString &recording)
{
    static const QRegularExpression line(QStringLiteral("^# session: (.+) => (\\d+)$"));
    QFile file(recording);
    std::vector<Step> steps;
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return steps;
    while (!file.atEnd()) {
        const QRegularExpressionMatch match = line.match(QString::fromUtf8(file.readLine()).trimmed());
        if (match.hasMatch())
            steps.push_back({match.captured(1).split(QLatin1Char(' ')), match.captured(2).toInt()});
    }
    return steps;
}

Replay replay(const QString &recording, const std::vector<Step> &session)
{
    ServiceProcess::Options options;
    options.replay = recording;
    ServiceWorld world(options);
    Replay result;
    if (!world.problem().isEmpty()) {
        result.output = world.problem();
        return result;
    }
    for (const Step &step : session) {
        QString output;
        const int status = QfmctlRun::run(world.bus().address(), step.arguments, &output);
        if (status != step.status)
            result.wrongEndings << QStringLiteral("qfmctl %1: status %2, recorded %3: %4")
                                       .arg(step.arguments.join(QLatin1Char(' ')))
                                       .arg(status)
                                       .arg(step.status)
                                       .arg(output);
    }
    result.launcherStatus = world.service().stop(SIGTERM, kPatienceMs);
    result.output = world.service().output();
    return result;
}

QString text(const Replay &replay)
{
    return replay.wrongEndings.join(QLatin1Char('\n')) + QLatin1Char('\n') + replay.output;
}

class RecordedSessions : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const QString problem = ServiceProcess::overlayProblem();
        if (!problem.isEmpty())
            GTEST_SKIP() << problem.toStdString();
    }
};

} // namespace

TEST_F(RecordedSessions, EveryRecordingKeptReplays)
{
    const QDir kept(QStringLiteral(QFM_RECORDINGS_DIR));
    const QStringList recordings = kept.entryList({QStringLiteral("*.usbfs")}, QDir::Files);
    ASSERT_FALSE(recordings.isEmpty()) << "no usbfs recording in " << QFM_RECORDINGS_DIR;
    for (const QString &name : recordings) {
        SCOPED_TRACE(name.toStdString());
        const std::vector<Step> session = sessionOf(kept.filePath(name));
        ASSERT_FALSE(session.empty()) << "the recording names no session";
        const Replay result = replay(kept.filePath(name), session);
        EXPECT_TRUE(result.wrongEndings.isEmpty()) << text(result).toStdString();
        EXPECT_EQ(result.launcherStatus, 0) << text(result).toStdString();
    }
}

// The recorder takes everything the replay needs; a session that asks something else of
// the module leaves the recording, and the replay says where.
TEST_F(RecordedSessions, ASessionRecordedOnTheEmulatedModuleReplaysAndNoOtherDoes)
{
    QTemporaryDir dir;
    const QString traffic = dir.filePath(QStringLiteral("traffic"));
    {
        ServiceProcess::Options options;
        options.recordInto = traffic;
        ServiceWorld world(options);
        ASSERT_TRUE(world.problem().isEmpty()) << world.problem().toStdString();
        QString output;
        ASSERT_EQ(QfmctlRun::run(world.bus().address(), {QStringLiteral("list"), QStringLiteral("alice")}, &output), 0)
            << output.toStdString();
        ASSERT_EQ(enrolWithPresses(world, QStringLiteral("alice"), QStringLiteral("thumb"), 7, output), 0)
            << output.toStdString();
        ASSERT_EQ(verifyWithPress(world, QStringLiteral("alice"), 7, output), 0) << output.toStdString();
        ASSERT_EQ(verifyWithPress(world, QStringLiteral("alice"), 8, output), 1) << output.toStdString();
        ASSERT_EQ(world.service().stop(SIGTERM, kPatienceMs), 0) << world.service().output().toStdString();
    }
    QFile recorded(traffic);
    ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
    const QByteArray requests = recorded.readAll();
    ASSERT_GT(requests.count('\n'), 100) << requests.left(2000).toStdString();
    // The enrolment's read-out and both match requests carried finger 7's template (the
    // module's first enrolment); the recording holds the marker in its place.
    const std::vector<std::uint8_t> enrolled = qfm::emu::buildTemplate(7, 1);
    EXPECT_FALSE(requests.contains(QByteArray(reinterpret_cast<const char *>(enrolled.data()) + 100, 32).toHex()))
        << "the enrolled template is in the recording";
    QByteArray marker;
    while (marker.size() < 1024)
        marker += qfm::emu::kTemplateMarker;
    EXPECT_GE(requests.count(marker.left(1024).toHex()), 3);

    const QString alice = QStringLiteral("alice");
    const std::vector<Step> session{{{QStringLiteral("list"), alice}, 0},
                                    {{QStringLiteral("enroll"), alice, QStringLiteral("thumb")}, 0},
                                    {{QStringLiteral("verify"), alice}, 0},
                                    {{QStringLiteral("verify"), alice}, 1}};
    const Replay same = replay(traffic, session);
    EXPECT_TRUE(same.wrongEndings.isEmpty()) << text(same).toStdString();
    EXPECT_EQ(same.launcherStatus, 0) << text(same).toStdString();
    EXPECT_TRUE(same.output.contains(QStringLiteral("replayed %1 of the %1 requests").arg(requests.count('\n'))))
        << same.output.toStdString();

    std::vector<Step> another = session;
    another.back() = {{QStringLiteral("enroll"), alice, QStringLiteral("index")}, 0};
    const Replay other = replay(traffic, another);
    EXPECT_NE(other.launcherStatus, 0) << text(other).toStdString();
    EXPECT_TRUE(other.output.contains(QStringLiteral("the program left the recording"))) << text(other).toStdString();
}
