/*
 * Drives the qfmctl binary end to end. The Qfmctl tests use the fixture's service world on a
 * private bus with the emulated module, run qfmctl through QfmctlRun, and check its exit status,
 * its output and, through qfmctl list, the fingers stored afterwards. Tests that stall the service
 * hold it with FrozenService, which sends SIGSTOP for a scope and checks through /proc that every
 * thread has stopped before a command starts. The remaining tests build their own world without a
 * device library, use a bus with no service on it, or use a bus address that cannot be reached.
 */
#include "private_bus.h"
#include "qfmctl_run.h"
#include "service_install.h"
#include "session_fixture.h"
#include "wait_until.h"

#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>

namespace {

// A socket path under a directory that does not exist, so any connection attempt fails; the
// argument tests rely on this to tell a bus contact (status 3, as QfmctlWithoutService expects)
// from an argument error (status 2).
QString unreachableBus()
{
    return QStringLiteral("unix:path=/nonexistent/qfmctl-test-bus");
}

// Every thread of the process is stopped.
bool stopped(qint64 pid)
{
    // Each directory under /proc/PID/task is one thread; an empty list, as for a process that is
    // gone, gives false rather than the vacuous true of all_of.
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    const QStringList threads = QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return !threads.isEmpty() && std::all_of(threads.begin(), threads.end(), [&](const QString &thread) {
        QFile stat(tasks + QLatin1Char('/') + thread + QStringLiteral("/stat"));
        // A thread that exits between listing and opening counts as not stopped, so waitUntil
        // simply tries again.
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        // The state follows the command name, which may itself hold a parenthesis.
        const QByteArray line = stat.readAll();
        // Example: for "12 (a) b) T 1" the last ')' is at index 8, so index 10 holds the state,
        // and 'T' is the stopped state.
        return line.mid(line.lastIndexOf(')') + 2, 1) == "T";
    });
}

// The service process stopped for the scope's lifetime: calls to it stay unanswered.
class FrozenService
{
public:
    // kill only sends the signal and the process may run on briefly, so callers wait with
    // waitUntilStopped before relying on the freeze.
    explicit FrozenService(qint64 pid) : m_pid(pid) { ::kill(pid_t(pid), SIGSTOP); }
    // Continues the service however the scope is left, including a failed ASSERT, so later steps
    // find it answering again.
    ~FrozenService() { ::kill(pid_t(m_pid), SIGCONT); }
    // Copying is deleted so each SIGSTOP is matched by exactly one SIGCONT.
    FrozenService(const FrozenService &) = delete;
    FrozenService &operator=(const FrozenService &) = delete;

    // True once every thread shows state T; false if that does not happen within kPatienceMs.
    bool waitUntilStopped() const { return waitUntil([this] { return stopped(m_pid); }, kPatienceMs); }

private:
    qint64 m_pid;
};

} // namespace

// qfmctl against the real service on a private bus, with the emulated module.
class Qfmctl : public ServiceSession
{
protected:
    static QString bus() { return world->bus().address(); }

    static QStringList listed(const QString &user)
    {
        QString output;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions
        // returning void; a failed list still returns whatever lines it printed.
        EXPECT_EQ(QfmctlRun::run(bus(), {QStringLiteral("list"), user}, &output), 0) << output.toStdString();
        // SkipEmptyParts drops the empty piece after the final newline, so a user with no fingers
        // gives an empty list.
        return output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // Whether the process has a connection of its own on the bus.
    static bool onBus(qint64 pid)
    {
        // Only unique connection names (starting with ':') are checked, each by the pid of its
        // owner, so well-known names are skipped.
        QDBusConnectionInterface *daemon = world->bus().connection().interface();
        const QStringList names = daemon->registeredServiceNames().value();
        return std::any_of(names.begin(), names.end(), [&](const QString &name) {
            return name.startsWith(QLatin1Char(':')) && daemon->servicePid(name).value() == pid;
        });
    }
};

TEST_F(Qfmctl, EnrolmentPromptsForEachPressAndLiftAndStoresTheFinger)
{
    QString output;
    // Finger 31 is pressed at each of the three prompts and lifted each time it is asked.
    EXPECT_EQ(enrolWithPresses(*world, QStringLiteral("enrol-user"), QStringLiteral("thumb"), 31, output), 0)
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("3 presses taken"))) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("Enrolled finger \"thumb\" for enrol-user."))) << output.toStdString();
    EXPECT_EQ(listed(QStringLiteral("enrol-user")), QStringList{QStringLiteral("thumb")});
}

TEST_F(Qfmctl, VerificationTellsMatchFromNoMatch)
{
    // Finger 41 is enrolled as index, so pressing 41 must match with status 0 and pressing 42 must
    // not, with status 1.
    ASSERT_TRUE(world->enrol(QStringLiteral("verify-user"), QStringLiteral("index"), 41));
    struct Case {
        int identity;
        int status;
        const char *says;
    };
    for (const Case &c : {Case{41, 0, "The finger matched one of verify-user's fingers."},
                          Case{42, 1, "The finger did not match any of verify-user's fingers."}}) {
        SCOPED_TRACE(c.identity);
        QString output;
        EXPECT_EQ(verifyWithPress(*world, QStringLiteral("verify-user"), c.identity, output), c.status)
            << output.toStdString();
        EXPECT_TRUE(output.contains(QLatin1String(c.says))) << output.toStdString();
        // The next case starts only once the service's task for this one has ended; ASSERT stops
        // the loop when it never does.
        ASSERT_TRUE(world->waitUntilWorkerIdle());
    }
}

TEST_F(Qfmctl, RenameAndDeleteNeverLoseAnotherFinger)
{
    const QString user = QStringLiteral("manage-user");
    ASSERT_TRUE(world->enrol(user, QStringLiteral("thumb"), 51));
    ASSERT_TRUE(world->enrol(user, QStringLiteral("index"), 52));
    struct Step {
        QStringList arguments;
        int status;
        QStringList fingersAfter;
    };
    const QString index = QStringLiteral("index");
    const QString ring = QStringLiteral("ring");
    // Steps run in order on one user's store, each expecting the fingers left by all the steps
    // before it, in the order list prints them. Status 7 comes back both for a new name already
    // taken, case aside, and for a source name that is missing, and the second delete of index
    // finds it already gone.
    const Step steps[] = {
        {{QStringLiteral("rename"), user, QStringLiteral("thumb"), ring}, 0, {index, ring}},
        // Renaming onto another finger's name would overwrite that finger.
        {{QStringLiteral("rename"), user, ring, QStringLiteral("INDEX")}, 7, {index, ring}},
        {{QStringLiteral("rename"), user, QStringLiteral("pinky"), QStringLiteral("little")}, 7, {index, ring}},
        // The store does not tell the case of ASCII letters apart.
        {{QStringLiteral("delete"), user, QStringLiteral("Index")}, 0, {ring}},
        {{QStringLiteral("delete"), user, index}, 7, {ring}},
        {{QStringLiteral("delete-all"), user}, 0, {}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.arguments.join(QLatin1Char(' ')).toStdString());
        QString output;
        EXPECT_EQ(QfmctlRun::run(bus(), step.arguments, &output), step.status) << output.toStdString();
        EXPECT_EQ(listed(user), step.fingersAfter);
    }
}

// A finger the user believes revoked must not keep working unnoticed: a deletion the
// store could not write fails, and says why.
TEST_F(Qfmctl, DeletionTheStoreCouldNotWriteFailsAndSaysSo)
{
    const QString user = QStringLiteral("read-only-user");
    ASSERT_TRUE(world->enrol(user, QStringLiteral("thumb"), 53));
    for (const QStringList &arguments : {QStringList{QStringLiteral("delete"), user, QStringLiteral("thumb")},
                                         QStringList{QStringLiteral("delete-all"), user}}) {
        SCOPED_TRACE(arguments.join(QLatin1Char(' ')).toStdString());
        QString output;
        int status;
        {
            // The read-only scope ends before the checks, so the store is writable again when list
            // reads it; the delete-all case then runs on the thumb that the first case failed to
            // delete.
            ReadOnlyStore readOnly(*world);
            ASSERT_TRUE(readOnly.applied());
            status = QfmctlRun::run(bus(), arguments, &output);
        }
        // Status 8 for a store that could not be written, distinct from the 7 given for a missing
        // finger.
        EXPECT_EQ(status, 8) << output.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("the finger store could not be written"))) << output.toStdString();
        EXPECT_FALSE(output.contains(QStringLiteral("Deleted"))) << output.toStdString();
        EXPECT_EQ(listed(user), QStringList{QStringLiteral("thumb")});
    }
}

// Names come from files that an older service or an administrator wrote: whatever they
// hold, qfmctl writes no control character to the terminal.
TEST_F(Qfmctl, NamesAreShownWithUnprintableCharactersWrittenOut)
{
    const QString user = QStringLiteral("escape-user");
    // The first name holds control bytes and the values are long; the expected list shows each
    // control character as \x with two hex digits, including the one encoded in UTF-8 as two
    // bytes, while the second name arrives unchanged.
    ASSERT_TRUE(world->writeStoreFile(user, "[escape-user]\nevil\x1b]0;owned\x07\xc2\x9bname=" + QByteArray(1388, 'A')
                                                 + "\nplain=" + QByteArray(1388, 'A') + "\n"));
    QString output;
    ASSERT_EQ(QfmctlRun::run(bus(), {QStringLiteral("list"), user}, &output), 0) << output.toStdString();
    EXPECT_EQ(output.split(QLatin1Char('\n'), Qt::SkipEmptyParts),
        (QStringList{QStringLiteral("evil\\x1b]0;owned\\x07\\x9bname"), QStringLiteral("plain")}));
}

TEST_F(Qfmctl, FailuresEndWithTheirOwnExitStatus)
{
    struct Case {
        const char *emulatorCommand;
        QStringList arguments;
        int status;
        const char *says;
    };
    // Each case first sends its emulator command. Statuses: 7 for a user without fingers, 2 for a
    // user name the service refuses, 5 when no device is present. The unplug case comes last, so
    // the two earlier cases in this loop run with the module still plugged in.
    const Case cases[] = {
        {"lift", {QStringLiteral("verify"), QStringLiteral("nobody-enrolled")}, 7, "has no enrolled fingers"},
        {"lift", {QStringLiteral("list"), QStringLiteral("../outside")}, 2, "refused the request"},
        {"unplug", {QStringLiteral("enroll"), QStringLiteral("unplugged-user"), QStringLiteral("thumb")}, 5,
         "no fingerprint device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        ASSERT_TRUE(world->emulator().ok(QLatin1String(c.emulatorCommand)));
        QString output;
        EXPECT_EQ(QfmctlRun::run(bus(), c.arguments, &output), c.status) << output.toStdString();
        EXPECT_TRUE(output.contains(QLatin1String(c.says))) << output.toStdString();
    }
}

// A client that gives up must not leave the service waiting for a finger.
TEST_F(Qfmctl, GivingUpStopsTheServiceTask)
{
    {
        QString output;
        // With one second to wait and no press, qfmctl must end with status 6; the worker must
        // then go idle, showing the timeout also stopped the service's task.
        EXPECT_EQ(QfmctlRun::run(bus(), {QStringLiteral("--timeout"), QStringLiteral("1"), QStringLiteral("enroll"),
                                         QStringLiteral("slow-user"), QStringLiteral("thumb")},
                                 &output),
                  6)
            << output.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("timed out"))) << output.toStdString();
        EXPECT_TRUE(world->waitUntilWorkerIdle());
    }
    {
        QfmctlRun enrol(bus(), {QStringLiteral("enroll"), QStringLiteral("impatient-user"), QStringLiteral("thumb")});
        ASSERT_TRUE(enrol.waitForOutput(QStringLiteral("Place your finger"), 1, kPatienceMs))
            << enrol.output().toStdString();
        // The worker must be running first, so that an idle worker afterwards shows the
        // interruption stopped it.
        ASSERT_TRUE(world->workerRunning());
        enrol.signal(SIGINT);
        // 130 is 128 plus SIGINT's number, 2.
        EXPECT_EQ(enrol.finish(kPatienceMs), 130) << enrol.output().toStdString();
        EXPECT_TRUE(world->waitUntilWorkerIdle());
    }
}

// An interruption ends a command at once, also while its call waits for a service that
// does not answer.
TEST_F(Qfmctl, InterruptionEndsACommandWhoseCallIsPending)
{
    const QString user = QStringLiteral("stalled-user");
    const QStringList cases[] = {
        {QStringLiteral("list"), user},
        {QStringLiteral("delete"), user, QStringLiteral("thumb")},
        {QStringLiteral("rename"), user, QStringLiteral("thumb"), QStringLiteral("ring")},
    };
    for (const QStringList &arguments : cases) {
        SCOPED_TRACE(arguments.join(QLatin1Char(' ')).toStdString());
        // Frozen anew for each case and continued at the end of the iteration; command is declared
        // after frozen, so it is destroyed before the service runs again.
        FrozenService frozen(world->servicePid());
        ASSERT_TRUE(frozen.waitUntilStopped());
        QfmctlRun command(bus(), arguments);
        // Connected, it watches for interruptions already and sends its first call next.
        ASSERT_TRUE(waitUntil([&] { return onBus(command.pid()); }, kPatienceMs)) << command.output().toStdString();
        command.signal(SIGINT);
        EXPECT_EQ(command.finish(kPatienceMs), 130) << command.output().toStdString();
        EXPECT_TRUE(command.output().contains(QStringLiteral("interrupted"))) << command.output().toStdString();
    }
}

// An interrupted enrolment asks the service to stop its task even when the service
// cannot answer in time; the request is carried out once the service runs again.
TEST_F(Qfmctl, InterruptedEnrolmentStopsTheTaskOfAStalledService)
{
    QfmctlRun enrol(bus(), {QStringLiteral("enroll"), QStringLiteral("stalled-enrol-user"), QStringLiteral("thumb")});
    // The prompt and a running worker show that the service's task began before the freeze.
    ASSERT_TRUE(enrol.waitForOutput(QStringLiteral("Place your finger"), 1, kPatienceMs)) << enrol.output().toStdString();
    ASSERT_TRUE(world->workerRunning());
    {
        FrozenService frozen(world->servicePid());
        ASSERT_TRUE(frozen.waitUntilStopped());
        enrol.signal(SIGINT);
        // qfmctl must end while the service is still stopped, so the service cannot yet have
        // answered the stop request.
        EXPECT_EQ(enrol.finish(kPatienceMs), 130) << enrol.output().toStdString();
    }
    // After SIGCONT the worker must go idle, carrying out the request that was sent while the
    // service was stopped.
    EXPECT_TRUE(world->waitUntilWorkerIdle());
}

// Without its library the service ends an enrolment with its final report right after
// the call's answer.
TEST(QfmctlWithoutDeviceLibrary, EnrolmentEndsAtOnceAndSaysWhy)
{
    QTemporaryDir install;
    const QString program = installServiceCopy(install.path(), QString());
    // An empty path means the service copy could not be installed.
    ASSERT_FALSE(program.isEmpty());
    ServiceProcess::Options options;
    options.program = program;
    // Without the emulated module; when the world cannot run so, it reports this through
    // unavailable() and the test is skipped rather than failed.
    options.emulated = false;
    ServiceWorld world(options);
    if (!world.unavailable().isEmpty())
        GTEST_SKIP() << world.unavailable().toStdString();
    ASSERT_TRUE(world.problem().isEmpty()) << world.problem().toStdString();

    QString output;
    // Status 8 with the reason, not the timeout's status 6, shows that the enrolment ended at
    // once.
    EXPECT_EQ(QfmctlRun::run(world.bus().address(),
                             {QStringLiteral("--timeout"), QStringLiteral("20"), QStringLiteral("enroll"),
                              QStringLiteral("someone"), QStringLiteral("thumb")},
                             &output),
              8)
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("its device library is missing"))) << output.toStdString();
}

TEST(QfmctlWithoutService, SaysTheServiceIsNotRunning)
{
    QTemporaryDir dir;
    // A bus with no service on it, tried next to an address no bus listens on; both must give
    // status 3, worded either way.
    PrivateBus emptyBus(dir.path());
    ASSERT_TRUE(emptyBus.problem().isEmpty()) << emptyBus.problem().toStdString();
    for (const QString &address : {emptyBus.address(), unreachableBus()}) {
        SCOPED_TRACE(address.toStdString());
        QString output;
        EXPECT_EQ(QfmctlRun::run(address, {QStringLiteral("list"), QStringLiteral("someone")}, &output), 3)
            << output.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("not running")) || output.contains(QStringLiteral("system bus")))
            << output.toStdString();
    }
}

TEST(QfmctlArguments, BadArgumentsExitWithStatus2BeforeTouchingTheBus)
{
    // Missing, extra or unknown commands and options, an empty user, finger names the store would
    // not give back, and timeouts that are zero, not a number, or large.
    const QStringList cases[] = {
        {},
        {QStringLiteral("frobnicate"), QStringLiteral("someone")},
        {QStringLiteral("list")},
        {QStringLiteral("list"), QStringLiteral("")},
        {QStringLiteral("enroll"), QStringLiteral("someone")},
        {QStringLiteral("rename"), QStringLiteral("someone"), QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")},
        // Names the store would not give back as they were written.
        {QStringLiteral("enroll"), QStringLiteral("someone"), QStringLiteral("left=right")},
        {QStringLiteral("enroll"), QStringLiteral("someone"), QStringLiteral("[thumb]")},
        {QStringLiteral("rename"), QStringLiteral("someone"), QStringLiteral("thumb"), QStringLiteral(" thumb")},
        {QStringLiteral("enroll"), QStringLiteral("someone"), QStringLiteral(";thumb")},
        {QStringLiteral("enroll"), QStringLiteral("someone"), QString(658, QChar('n'))},
        {QStringLiteral("--timeout"), QStringLiteral("0"), QStringLiteral("verify"), QStringLiteral("someone")},
        {QStringLiteral("--timeout"), QStringLiteral("soon"), QStringLiteral("verify"), QStringLiteral("someone")},
        {QStringLiteral("--timeout=3000000"), QStringLiteral("verify"), QStringLiteral("someone")},
        {QStringLiteral("--verbose"), QStringLiteral("list"), QStringLiteral("someone")},
    };
    for (const QStringList &arguments : cases) {
        SCOPED_TRACE(arguments.join(QLatin1Char(' ')).toStdString());
        QString output;
        // Each case must end with status 2 and point to --help; contacting the bus would have
        // given status 3 instead.
        EXPECT_EQ(QfmctlRun::run(unreachableBus(), arguments, &output), 2) << output.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("qfmctl --help"))) << output.toStdString();
    }

    QString help;
    // --help alone succeeds with status 0 and starts with the usage line.
    EXPECT_EQ(QfmctlRun::run(unreachableBus(), {QStringLiteral("--help")}, &help), 0);
    EXPECT_TRUE(help.startsWith(QStringLiteral("Usage: qfmctl"))) << help.toStdString();
}
