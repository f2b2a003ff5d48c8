/*
 * These tests run fprintd's own tools, pam_fprintd, dbus-monitor and direct D-Bus calls against
 * the fprint service that a fresh FprintdWorld sets up for each test, with the emulated module
 * behind it. FprintdWorld starts programs as a given uid and opens named bus connections. It also
 * gives access to the service, to its emulator, which takes text commands such as press, lift and
 * unplug, and to a polkit stub that records checks and grants actions. Presses are timed by
 * waiting for a client's output and for the service's captures. reports().mark() with since() or
 * waitFor(), followed by barrier(), lets a test see what the service reported after a given point.
 */
#include "fprint_names.h"
#include "fprintd_world.h"
#include "wait_until.h"

#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace {

// uid 0, used for every call that must pass polkit without a grant.
constexpr uint kRoot = 0;
// Users every Debian system has, standing for ordinary users.
constexpr uint kDaemon = 1;
constexpr uint kBin = 2;
// Finger identities sent with the emulator's press command. kRightFinger is the one every
// enrolment here uses; kWrongFinger is never enrolled.
const int kRightFinger = 7;
const int kWrongFinger = 12;

// Names of the fprintd command-line tools that world->run and runToEnd start.
const QString kEnroll = QStringLiteral("fprintd-enroll");
const QString kVerify = QStringLiteral("fprintd-verify");
const QString kList = QStringLiteral("fprintd-list");
const QString kDelete = QStringLiteral("fprintd-delete");

class FprintdClients : public ::testing::Test
{
protected:
    // Each test gets a new world. A missing prerequisite skips the test, while a setup problem
    // fails it.
    void SetUp() override
    {
        world = std::make_unique<FprintdWorld>();
        if (!world->unavailable().isEmpty())
            GTEST_SKIP() << world->unavailable().toStdString();
        ASSERT_TRUE(world->problem().isEmpty()) << world->problem().toStdString();
    }

    // fprintd-enroll as uid, with the presses the module needs, each after a lift.
    int enrol(uint uid, const QStringList &arguments, QString &output)
    {
        const auto client = world->run(uid, kEnroll, arguments);
        // Presses start only after the tool has printed "Enrolling" once. Three presses match the
        // module's three enrolment stages, and a press that fails stops the rest.
        bool pressed = client->waitForOutput(QStringLiteral("Enrolling"), 1, kPatienceMs);
        for (int press = 0; pressed && press < 3; ++press)
            pressed = world->service().pressForEnrolment(kRightFinger);
        const int status = client->finish(kPatienceMs);
        output = client->output();
        // -2 stands for a failed press and is kept apart from the tool's own exit status.
        return pressed ? status : -2;
    }

    // A verifying client that has started: finger pressed once the service can take it.
    int pressWhenVerifying(ProgramRun &client, const QString &started, int identity, QString &output)
    {
        // The press is sent only after the client printed its start message and the service's
        // waitForCaptures(3) returned true.
        const bool ready = client.waitForOutput(started, 1, kPatienceMs) && world->service().waitForCaptures(3);
        if (ready)
            world->service().emulator().ok(QStringLiteral("press %1").arg(identity));
        const int status = client.finish(kPatienceMs);
        // The lift is sent whether or not a press was made, so the module has no finger down for
        // the next call.
        world->service().emulator().ok(QStringLiteral("lift"));
        output = client.output();
        return ready ? status : -2;
    }

    int verify(uint uid, const QStringList &arguments, int identity, QString &output)
    {
        const auto client = world->run(uid, kVerify, arguments);
        // "Verify started" is what fprintd-verify prints once verification has begun.
        return pressWhenVerifying(*client, QStringLiteral("Verify started"), identity, output);
    }

    int pamAuthenticate(const QString &user, int identity, QString &output)
    {
        const auto pam = world->pamAuthenticate(user);
        // pam_fprintd prompts once it verifies.
        return pressWhenVerifying(*pam, QStringLiteral("Place your finger"), identity, output);
    }

    // Reads the finger names the service itself stores for the user, including names fprintd would
    // not list.
    QStringList storedFingers(const QString &user) { return world->service().fingers(user); }

    std::unique_ptr<FprintdWorld> world;
};

TEST_F(FprintdClients, EnrolListVerifyAndDeleteWithFprintdsTools)
{
    // A finger stored under a name of the driver's own is none of fprintd's business.
    ASSERT_TRUE(world->service().enrol(QStringLiteral("root"), QStringLiteral("thumb"), kRightFinger));

    QString output;
    ASSERT_EQ(enrol(kRoot, {QStringLiteral("-f"), QStringLiteral("left-index-finger")}, output), 0)
        << output.toStdString();
    // Three presses give two stage passes and one completion in the tool's output.
    EXPECT_EQ(output.count(QStringLiteral("enroll-stage-passed")), 2) << output.toStdString();
    EXPECT_EQ(output.count(QStringLiteral("enroll-completed")), 1) << output.toStdString();

    ASSERT_EQ(world->runToEnd(kRoot, kList, {QStringLiteral("root")}, output), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("left-index-finger"))) << output.toStdString();
    EXPECT_FALSE(output.contains(QStringLiteral("thumb"))) << output.toStdString();

    EXPECT_EQ(verify(kRoot, {}, kRightFinger, output), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("verify-match (done)"))) << output.toStdString();
    // The unenrolled identity makes fprintd-verify exit non-zero with a no-match status.
    EXPECT_NE(verify(kRoot, {}, kWrongFinger, output), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("verify-no-match (done)"))) << output.toStdString();

    ASSERT_EQ(world->runToEnd(kRoot, kDelete, {QStringLiteral("root")}, output), 0) << output.toStdString();
    // With no prints left, fprintd-list may exit non-zero; the check only requires that it ran.
    EXPECT_NE(world->runToEnd(kRoot, kList, {QStringLiteral("root")}, output), -1);
    EXPECT_FALSE(output.contains(QStringLiteral("left-index-finger"))) << output.toStdString();
    // The thumb stored under the driver's own name survives fprintd-delete.
    EXPECT_EQ(storedFingers(QStringLiteral("root")), QStringList{QStringLiteral("thumb")});
}

TEST_F(FprintdClients, PamFprintdLetsTheRightFingerInAndNoOtherAndGivesUpAtOnceWithoutPrints)
{
    QString output;
    // No prints: the module is never asked for a finger.
    const int before = world->service().reports().mark();
    {
        const auto pam = world->pamAuthenticate(QStringLiteral("root"));
        EXPECT_NE(pam->finish(kPatienceMs), 0) << pam->output().toStdString();
        EXPECT_FALSE(pam->output().contains(QStringLiteral("successfully authenticated")));
    }
    world->service().barrier();
    // The check follows barrier(), so the empty result covers everything the service did for the
    // attempt.
    EXPECT_TRUE(world->service().reports().since(before).isEmpty());

    ASSERT_EQ(enrol(kRoot, {}, output), 0) << output.toStdString();
    EXPECT_EQ(pamAuthenticate(QStringLiteral("root"), kRightFinger, output), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("successfully authenticated"))) << output.toStdString();
    EXPECT_NE(pamAuthenticate(QStringLiteral("root"), kWrongFinger, output), 0) << output.toStdString();
    EXPECT_FALSE(output.contains(QStringLiteral("successfully authenticated"))) << output.toStdString();

    // Without the module the service gives up, and so does pam_fprintd.
    ASSERT_TRUE(world->service().emulator().ok(QStringLiteral("unplug")));
    const auto pam = world->pamAuthenticate(QStringLiteral("root"));
    EXPECT_NE(pam->finish(kPatienceMs), 0) << pam->output().toStdString();
    EXPECT_FALSE(pam->output().contains(QStringLiteral("successfully authenticated")));
}

TEST_F(FprintdClients, PolkitDecidesForTheCallerAndAnotherUsersNameNeedsSetusername)
{
    QString output;
    // uid 1 has no polkit grant yet, so fprintd-enroll is refused with PermissionDenied.
    EXPECT_NE(world->runToEnd(kDaemon, kEnroll, {}, output), 0);
    EXPECT_TRUE(output.contains(QStringLiteral("PermissionDenied"))) << output.toStdString();
    const auto checks = world->polkit().checks();
    ASSERT_FALSE(checks.isEmpty());
    for (const auto &check : checks) {
        // The caller is asked about, never the front end; polkit may ask for a password.
        EXPECT_EQ(check.subjectKind, QStringLiteral("system-bus-name"));
        EXPECT_EQ(check.subjectUid, kDaemon);
        EXPECT_EQ(check.flags, 1u);
    }

    // The enrol grant is for uid 1 only and lets it store a finger under its own name.
    world->polkit().allow(kDaemon, QString::fromLatin1(fprint::action::kEnroll));
    ASSERT_EQ(enrol(kDaemon, {QStringLiteral("-f"), QStringLiteral("right-thumb")}, output), 0) << output.toStdString();
    EXPECT_EQ(storedFingers(QStringLiteral("daemon")), QStringList{QStringLiteral("right-thumb")});

    // Listing needs verify; another user's fingers need setusername as well.
    world->polkit().allow(kBin, QString::fromLatin1(fprint::action::kVerify));
    // uid 2 may verify but has no setusername grant, so listing another user's fingers shows a
    // PermissionDenied and no names. Its exit status is not checked.
    EXPECT_NE(world->runToEnd(kBin, kList, {QStringLiteral("daemon")}, output), -1);
    EXPECT_FALSE(output.contains(QStringLiteral("right-thumb"))) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("PermissionDenied"))) << output.toStdString();
    // Deleting another user's fingers is refused the same way, and the stored finger remains.
    EXPECT_NE(world->runToEnd(kBin, kDelete, {QStringLiteral("daemon")}, output), -1);
    EXPECT_EQ(storedFingers(QStringLiteral("daemon")), QStringList{QStringLiteral("right-thumb")});

    // With setusername added to verify, listing daemon's fingers succeeds.
    world->polkit().allow(kBin, QString::fromLatin1(fprint::action::kSetUsername));
    EXPECT_EQ(world->runToEnd(kBin, kList, {QStringLiteral("daemon")}, output), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("right-thumb"))) << output.toStdString();
}

TEST_F(FprintdClients, OneClaimantAtATimeAndItsStatusGoesToItAlone)
{
    QString output;
    ASSERT_EQ(enrol(kRoot, {}, output), 0) << output.toStdString();

    // world->client() gives this test its own bus connection. That connection holds the claim, so
    // the tool started next finds the device in use.
    QDBusConnection first = world->client();
    ASSERT_EQ(first.call(FprintdWorld::deviceCall(QStringLiteral("Claim"), {QString()})).type(),
              QDBusMessage::ReplyMessage);
    EXPECT_NE(world->runToEnd(kRoot, kVerify, {}, output), 0);
    EXPECT_TRUE(output.contains(QStringLiteral("AlreadyInUse"))) << output.toStdString();

    // A listener that is not the claimant hears nothing of the verification.
    const auto listener = world->run(kDaemon, QStringLiteral("dbus-monitor"),
                                     {QStringLiteral("--system"), QStringLiteral("sender='net.reactivated.Fprint'")});
    // dbus-monitor runs as uid 1 and watches only messages sent by the service. Its NameAcquired
    // line shows it is connected before anything is sent.
    ASSERT_TRUE(listener->waitForOutput(QStringLiteral("NameAcquired"), 1, kPatienceMs)) << listener->output().toStdString();
    QDBusPendingCall start = first.asyncCall(FprintdWorld::deviceCall(QStringLiteral("VerifyStart"), {QStringLiteral("any")}));
    // The call is made asynchronously and polled, so the test thread is not blocked while the
    // service starts verifying.
    ASSERT_TRUE(waitUntil([&] { return start.isFinished(); }, kPatienceMs));
    ASSERT_FALSE(start.isError()) << start.error().message().toStdString();
    ASSERT_TRUE(world->service().waitForCaptures(3));
    const int from = world->service().reports().mark();
    world->service().emulator().ok(QStringLiteral("press %1").arg(kRightFinger));
    // A non-negative result means a VerifyStatus report appeared after from within kPatienceMs.
    ASSERT_GE(world->service().reports().waitFor(from, QStringLiteral("VerifyStatus"), 0, QString(), kPatienceMs), 0);
    world->service().barrier();
    // It hears the broadcasts: finger-needed going up and down.
    EXPECT_TRUE(waitUntil([&] { return listener->output().count(QStringLiteral("member=PropertiesChanged")) >= 2; },
                          kPatienceMs)) << listener->output().toStdString();
    // VerifyStatus goes to the claimant alone, so the monitor must not see a single one.
    EXPECT_EQ(listener->output().count(QStringLiteral("member=VerifyStatus")), 0) << listener->output().toStdString();
}

TEST_F(FprintdClients, AClaimantThatDiesOrReleasesEndsTheServicesTask)
{
    QString output;
    ASSERT_EQ(enrol(kRoot, {}, output), 0) << output.toStdString();

    {
        const auto client = world->run(kRoot, kVerify, {});
        ASSERT_TRUE(client->waitForOutput(QStringLiteral("Verify started"), 1, kPatienceMs)) << client->output().toStdString();
        ASSERT_TRUE(world->service().workerRunning());
        // SIGKILL lets the client send no VerifyStop or Release, so the service has to end the
        // task on its own.
        client->signal(SIGKILL);
        client->finish(kPatienceMs);
    }
    EXPECT_TRUE(world->service().waitUntilWorkerIdle());
    // The next fprintd-verify succeeds, so the killed client's claim no longer blocks the device.
    EXPECT_EQ(verify(kRoot, {}, kRightFinger, output), 0) << output.toStdString();

    QDBusConnection claimant = world->client();
    // Claim, VerifyStart and Release are sent in order with no VerifyStop. The Release alone has
    // to leave the worker idle.
    for (const char *call : {"Claim", "VerifyStart", "Release"}) {
        // Claim takes an empty string, VerifyStart takes "any" and Release takes nothing.
        const QVariantList args = QLatin1String(call) == QLatin1String("Claim") ? QVariantList{QString()}
            : QLatin1String(call) == QLatin1String("VerifyStart") ? QVariantList{QStringLiteral("any")}
                                                                 : QVariantList{};
        const QDBusMessage reply = claimant.call(FprintdWorld::deviceCall(QString::fromLatin1(call), args));
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << call << reply.errorMessage().toStdString();
    }
    EXPECT_TRUE(world->service().waitUntilWorkerIdle());
}

// Any reply that is not an error message maps to "(no error)", so the tests compare strings only.
QString errorOf(const QDBusMessage &reply)
{
    return reply.type() == QDBusMessage::ErrorMessage ? reply.errorName() : QStringLiteral("(no error)");
}

QString fprintError(const char *name)
{
    return QStringLiteral("net.reactivated.Fprint.Error.") + QLatin1String(name);
}

// Reads one property of the device interface through org.freedesktop.DBus.Properties.Get and
// unwraps the QDBusVariant in the reply. An error reply has no arguments, so the result is then an
// invalid QVariant.
QVariant deviceProperty(QDBusConnection &bus, const QString &name)
{
    QDBusMessage get = QDBusMessage::createMethodCall(QString::fromLatin1(fprint::kBusName),
        QString::fromLatin1(fprint::kDevicePath), QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QString::fromLatin1(fprint::kDeviceInterface) << name;
    return bus.call(get).arguments().value(0).value<QDBusVariant>().variant();
}

TEST_F(FprintdClients, GnomeSettingsEnrolsDeletesAndReleasesAndEveryMisuseHasFprintdsError)
{
    // Two named connections stand for two separate clients. DeviceSignals collects the statuses
    // that arrive on settings.
    QDBusConnection settings = world->connection(QStringLiteral("settings"));
    QDBusConnection other = world->connection(QStringLiteral("other"));
    DeviceSignals received(settings);
    // Each call blocks for up to kPatienceMs.
    const auto call = [](QDBusConnection &bus, const char *method, const QVariantList &args = {}) {
        return bus.call(FprintdWorld::deviceCall(QString::fromLatin1(method), args), QDBus::Block, kPatienceMs);
    };

    EXPECT_EQ(errorOf(call(settings, "VerifyStart", {QStringLiteral("any")})), fprintError("ClaimDevice"));
    ASSERT_EQ(errorOf(call(settings, "Claim", {QString()})), QStringLiteral("(no error)"));
    // While settings holds the claim, the other connection gets AlreadyInUse for both Claim and
    // EnrollStart.
    EXPECT_EQ(errorOf(call(other, "Claim", {QString()})), fprintError("AlreadyInUse"));
    EXPECT_EQ(errorOf(call(other, "EnrollStart", {QStringLiteral("left-thumb")})), fprintError("AlreadyInUse"));
    QDBusMessage introspect = QDBusMessage::createMethodCall(QString::fromLatin1(fprint::kBusName),
        QString::fromLatin1(fprint::kDevicePath), QStringLiteral("org.freedesktop.DBus.Introspectable"),
        QStringLiteral("Introspect"));
    const QString description = settings.call(introspect).arguments().value(0).toString();
    // Introspection must list the EnrollStatus signal and a read-only boolean finger-needed
    // property.
    for (const char *part : {"<signal name=\"EnrollStatus\">", "<property name=\"finger-needed\" type=\"b\" access=\"read\"/>"})
        EXPECT_TRUE(description.contains(QLatin1String(part))) << part << " in " << description.toStdString();
    EXPECT_EQ(deviceProperty(settings, QStringLiteral("num-enroll-stages")).toInt(), 3);
    EXPECT_EQ(deviceProperty(settings, QStringLiteral("scan-type")).toString(), QStringLiteral("press"));
    // With the device claimed but no prints stored, listing fails with NoEnrolledPrints, and so
    // does VerifyStart with the valid name "any".
    EXPECT_EQ(errorOf(call(settings, "ListEnrolledFingers", {QString()})), fprintError("NoEnrolledPrints"));
    EXPECT_EQ(errorOf(call(settings, "VerifyStart", {QStringLiteral("nose")})), fprintError("InvalidFingername"));
    EXPECT_EQ(errorOf(call(settings, "EnrollStart", {QStringLiteral("any")})), fprintError("InvalidFingername"));
    EXPECT_EQ(errorOf(call(settings, "VerifyStart", {QStringLiteral("any")})), fprintError("NoEnrolledPrints"));
    EXPECT_EQ(errorOf(call(settings, "EnrollStop")), fprintError("NoActionInProgress"));
    // Claim expects a string, so an integer argument is refused with InvalidArgs; Enroll is not a
    // method of the interface.
    EXPECT_EQ(errorOf(call(settings, "Claim", {1})), QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"));
    EXPECT_EQ(errorOf(call(settings, "Enroll", {QString()})), QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"));

    ASSERT_EQ(errorOf(call(settings, "EnrollStart", {QStringLiteral("left-thumb")})), QStringLiteral("(no error)"));
    EXPECT_TRUE(deviceProperty(settings, QStringLiteral("finger-needed")).toBool());
    // During an enrolment, VerifyStart fails with AlreadyInUse even for the claimant.
    EXPECT_EQ(errorOf(call(settings, "VerifyStart", {QStringLiteral("any")})), fprintError("AlreadyInUse"));
    for (int press = 0; press < 3; ++press)
        ASSERT_TRUE(world->service().pressForEnrolment(kRightFinger));
    ASSERT_TRUE(waitUntil([&] { return received.statuses.contains(QStringLiteral("enroll-completed (done)")); },
                          kPatienceMs));
    // Three presses produce exactly two stage passes and then the completion marked done.
    EXPECT_EQ(received.statuses, (QStringList{QStringLiteral("enroll-stage-passed"), QStringLiteral("enroll-stage-passed"),
                                              QStringLiteral("enroll-completed (done)")}));
    // EnrollStop is still accepted after the done status.
    EXPECT_EQ(errorOf(call(settings, "EnrollStop")), QStringLiteral("(no error)"));
    EXPECT_EQ(call(settings, "ListEnrolledFingers", {QString()}).arguments().value(0).toStringList(),
              QStringList{QStringLiteral("left-thumb")});

    // Deleting a finger that is not enrolled gives NoEnrolledPrints, while DeleteEnrolledFingers2
    // removes every print the user has.
    EXPECT_EQ(errorOf(call(settings, "DeleteEnrolledFinger", {QStringLiteral("right-thumb")})), fprintError("NoEnrolledPrints"));
    EXPECT_EQ(errorOf(call(settings, "DeleteEnrolledFingers2")), QStringLiteral("(no error)"));
    EXPECT_EQ(errorOf(call(settings, "ListEnrolledFingers", {QString()})), fprintError("NoEnrolledPrints"));
    // Only the claimant may release. A second Release by it finds no claim and gets ClaimDevice.
    EXPECT_EQ(errorOf(call(other, "Release")), fprintError("AlreadyInUse"));
    EXPECT_EQ(errorOf(call(settings, "Release")), QStringLiteral("(no error)"));
    EXPECT_EQ(errorOf(call(settings, "Release")), fprintError("ClaimDevice"));
    // Named connections stay registered until they are disconnected by name.
    QDBusConnection::disconnectFromBus(QStringLiteral("settings"));
    QDBusConnection::disconnectFromBus(QStringLiteral("other"));
}

TEST_F(FprintdClients, AClaimantLeavingWhileItsEnrolmentStartsStopsItOnceTheServiceStartedIt)
{
    {
        QDBusConnection leaving = world->connection(QStringLiteral("leaving"));
        ASSERT_EQ(errorOf(leaving.call(FprintdWorld::deviceCall(QStringLiteral("Claim"), {QString()}))),
                  QStringLiteral("(no error)"));
        // The service answers Enroll a second after the call; the claimant leaves before
        // that, once the front end has had time to pass its checks (two round trips to it;
        // should it not have, the enrolment never starts and the test still holds).
        leaving.asyncCall(FprintdWorld::deviceCall(QStringLiteral("EnrollStart"), {QStringLiteral("right-thumb")}));
        deviceProperty(leaving, QStringLiteral("name"));
        deviceProperty(leaving, QStringLiteral("name"));
    }
    // The connection closes once no object refers to it.
    QDBusConnection::disconnectFromBus(QStringLiteral("leaving"));

    // A new claim waits for the stop, so after it the service has had Enroll, then StopEnroll:
    // its enrolment must end rather than wait for a finger.
    QDBusConnection next = world->connection(QStringLiteral("next"));
    // Claim is retried until it succeeds or kPatienceMs runs out; each try blocks for up to
    // kPatienceMs.
    ASSERT_TRUE(waitUntil([&] {
        return errorOf(next.call(FprintdWorld::deviceCall(QStringLiteral("Claim"), {QString()}), QDBus::Block,
                                 kPatienceMs)) == QLatin1String("(no error)");
    }, kPatienceMs));
    // A worker gone idle shows the enrolment ended instead of waiting for a finger.
    EXPECT_TRUE(world->service().waitUntilWorkerIdle());
    QDBusConnection::disconnectFromBus(QStringLiteral("next"));
}

TEST_F(FprintdClients, TheFrontEndStaysWhileClaimedAndEndsWhenNoOneHasClaimedItForHalfAMinute)
{
    {
        QDBusConnection claimant = world->connection(QStringLiteral("claimant"));
        ASSERT_EQ(errorOf(claimant.call(FprintdWorld::deviceCall(QStringLiteral("Claim"), {QString()}))),
                  QStringLiteral("(no error)"));
        QElapsedTimer claimed;
        claimed.start();
        // Longer than the idle time: the claim keeps the front end.
        waitUntil([&] { return !world->frontEndRunning(); }, 35000);
        EXPECT_TRUE(world->frontEndRunning()) << "gone after " << claimed.elapsed() << " ms with a claim";
        EXPECT_EQ(errorOf(claimant.call(FprintdWorld::deviceCall(QStringLiteral("Release")))), QStringLiteral("(no error)"));
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("claimant"));
    // After the release and the disconnect, the front end must exit on its own within twice
    // kPatienceMs, with status 0.
    ASSERT_TRUE(waitUntil([&] { return !world->frontEndRunning(); }, 2 * kPatienceMs)) << "still running";
    EXPECT_EQ(world->frontEndExitStatus(), 0) << world->frontEndOutput().toStdString();
}

} // namespace
