/*
 * Drives the running service over the bus through the ServiceSession fixture and checks its
 * outward contract. Introspection XML is reduced to one sorted line per member and compared with
 * the members the framework calls. Reports sent through SendMessage are checked against their
 * signal and the claimed id. Ids and finger names the store cannot hold must be refused with
 * InvalidArgs and leave every file below the upper directory as it was. Further tests check that
 * renames, deletes and refused listings change what verification matches, that the bus stays
 * served while the module holds a match, and that a second instance finds the bus name taken.
 */
#include "service_contract.h"
#include "session_fixture.h"
#include "wait_until.h"

#include <QDirIterator>
#include <QFile>
#include <QXmlStreamReader>

#include <csignal>

namespace {

QByteArray readStoreFile(ServiceWorld &world, const QString &id)
{
    QFile file(world.service().storeFile(id));
    // A store file that cannot be opened reads as an empty array, so a before/after comparison
    // still works when no file exists.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The interface's members as one line each: "method Claim(in s id, in b claimed)",
// "signal Touch(s id, b pressed)", "property read i State".
QStringList describeInterface(const QString &xml, const QString &interfaceName)
{
    QStringList members;
    QXmlStreamReader reader(xml);
    // Tracks whether the reader is inside the wanted interface; members of any other interface in
    // the same XML are skipped.
    bool inInterface = false;
    // Holds "method X" or "signal X" from the member's start element until its end element, when
    // the collected arguments are joined onto it.
    QString current;
    QStringList args;
    while (!reader.atEnd()) {
        reader.readNext();
        const auto attr = [&](const char *name) {
            return reader.attributes().value(QLatin1String(name)).toString();
        };
        if (reader.isStartElement()) {
            const QStringRef element = reader.name();
            // Each interface start element sets the flag again, so a later interface of another
            // name turns collection off.
            if (element == QLatin1String("interface"))
                inInterface = attr("name") == interfaceName;
            else if (inInterface
                && (element == QLatin1String("method") || element == QLatin1String("signal"))) {
                // Example: a method element named Claim gives "method Claim".
                current = element + QLatin1Char(' ') + attr("name");
                args.clear();
            } else if (inInterface && element == QLatin1String("arg")) {
                // Signal arguments only go out; their direction says nothing.
                const QString direction
                    = current.startsWith(QLatin1String("signal")) ? QString() : attr("direction");
                // An arg with direction "in", type "s" and name "id" gives "in s id"; for a signal
                // the empty direction leaves a leading blank, which trimmed removes, giving "s
                // id".
                args << (direction + QLatin1Char(' ') + attr("type") + QLatin1Char(' ')
                    + attr("name"))
                            .trimmed();
            } else if (inInterface && element == QLatin1String("property")) {
                // A property is complete at its start element, so it is added here and needs no
                // end-element handling.
                members << QStringLiteral("property %1 %2 %3")
                               .arg(attr("access"), attr("type"), attr("name"));
            }
        } else if (reader.isEndElement() && inInterface
            && (reader.name() == QLatin1String("method")
                || reader.name() == QLatin1String("signal"))) {
            // Arguments keep their order in the XML, so ListFingers reads "out as, in s id"; only
            // whole member lines are sorted.
            members << current + QLatin1Char('(') + args.join(QLatin1String(", "))
                    + QLatin1Char(')');
        } else if (reader.isEndElement() && reader.name() == QLatin1String("interface")) {
            // Any interface's end clears the flag, so elements after it are never taken as
            // members.
            inInterface = false;
        }
    }
    // Sorting makes the comparison independent of the order in which the service emits its
    // members.
    members.sort();
    return members;
}

// Every file below dir, for checking that a refused call wrote nothing.
QStringList filesBelow(const QString &dir)
{
    QStringList files;
    // AllEntries with Hidden and System lists directories and dot-files too, so a refused call
    // that created an empty directory or a hidden file still changes the list.
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    // Sorted so that two listings compare equal regardless of the iterator's order.
    files.sort();
    return files;
}

} // namespace

TEST_F(ServiceSession, InterfaceOffersWhatTheFrameworkCalls)
{
    // Asks the standard Introspectable interface on the service's own bus name and object path, so
    // the check sees what a caller on the bus sees.
    const QDBusMessage introspect = QDBusMessage::createMethodCall(
        QString::fromLatin1(qfm::service::kBusName), QString::fromLatin1(qfm::service::kObjectPath),
        QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
    const QDBusMessage reply = world->bus().connection().call(introspect);
    // An error reply is printed, so a missing service or object shows its reason rather than an
    // empty member list.
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();

    QStringList expected = {
        QStringLiteral("method Claim(in s id, in b claimed)"),
        QStringLiteral("method Enroll(in s id, in s finger)"),
        QStringLiteral("method StopEnroll()"),
        QStringLiteral("method Verify(in s finger)"),
        QStringLiteral("method StopVerify()"),
        QStringLiteral("method DeleteFinger(in s id, in s finger)"),
        QStringLiteral("method DeleteAllFingers(in s id)"),
        QStringLiteral("method ListFingers(out as, in s id)"),
        QStringLiteral("method RenameFinger(in s id, in s finger, in s newName)"),
        QStringLiteral("method SendMessage(in i type, in i code, in s msg)"),
        QStringLiteral("signal EnrollStatus(s id, i code, s msg)"),
        QStringLiteral("signal VerifyStatus(s id, i code, s msg)"),
        QStringLiteral("signal Touch(s id, b pressed)"),
        QStringLiteral("property read s Name"),
        QStringLiteral("property read i State"),
        QStringLiteral("property read i Type"),
        QStringLiteral("property read i Capability"),
    };
    // Sorted like describeInterface's output, so only the set of members matters.
    expected.sort();
    // The Introspect reply carries the XML as its first argument.
    EXPECT_EQ(describeInterface(reply.arguments().value(0).toString(),
                  QString::fromLatin1(qfm::service::kInterfaceName)),
        expected);
}

TEST_F(ServiceSession, PropertiesDescribeTheDeviceAndFollowTheClaim)
{
    EXPECT_EQ(world->property(QStringLiteral("Name")), QVariant(QStringLiteral("vdevice")));
    EXPECT_EQ(world->property(QStringLiteral("Type")), QVariant(1));
    EXPECT_EQ(world->property(QStringLiteral("Capability")), QVariant(1));
    // State reads 2 while a user is claimed and returns to 1 after the same id is released.
    world->call(QStringLiteral("Claim"), {QStringLiteral("claim-user"), true});
    EXPECT_EQ(world->property(QStringLiteral("State")), QVariant(2));
    world->call(QStringLiteral("Claim"), {QStringLiteral("claim-user"), false});
    EXPECT_EQ(world->property(QStringLiteral("State")), QVariant(1));
}

// One SendMessage call and the single report it should produce, if any; type picks the channel and
// claimed sets whether the report carries route-user or an empty id.
struct RouteCase {
    const char *name;
    bool claimed;
    int type;
    int code;
    const char *msg;
    const char *signal; // null: the report is dropped
};

class ReportRouting : public ServiceSession, public ::testing::WithParamInterface<RouteCase>
{ };

// SendMessage is where every worker report passes; a caller on the bus reaches it too.
TEST_P(ReportRouting, ReportsGoToTheirChannelWithTheCurrentId)
{
    const RouteCase &c = GetParam();
    // Each case claims or releases route-user first, so the id in the report depends only on this
    // case.
    world->call(QStringLiteral("Claim"), {QStringLiteral("route-user"), c.claimed});
    const int from = world->reports().mark();
    world->call(QStringLiteral("SendMessage"), {c.type, c.code, QString::fromUtf8(c.msg)});
    // Reports are read only after the barrier; an empty expected vector then asserts that nothing
    // at all was emitted.
    world->barrier();

    QVector<StatusReport> expected;
    // A null signal leaves the expected vector empty, so the case passes only if the report was
    // dropped.
    if (c.signal)
        expected.append(
            {QString::fromLatin1(c.signal), c.claimed ? QStringLiteral("route-user") : QString(),
                c.code, QString::fromUtf8(c.msg)});
    EXPECT_EQ(world->reports().since(from), expected);
}

// Type 1 reaches VerifyStatus even when released, with an empty id; type 0 reaches EnrollStatus,
// but code 0 while released is dropped; type 5 goes nowhere.
INSTANTIATE_TEST_SUITE_P(Report, ReportRouting,
    ::testing::Values(RouteCase{"VerifyChannel", true, 1, 7, "seven", "VerifyStatus"},
        RouteCase{"EnrolChannel", true, 0, 2, "{\"progress\":5}", "EnrollStatus"},
        RouteCase{"ReleasedKeepsVerifyWithEmptyId", false, 1, 3, "x", "VerifyStatus"},
        RouteCase{"ReleasedDropsEnrolResult", false, 0, 0, "", nullptr},
        RouteCase{"UnknownChannel", true, 5, 0, "x", nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

struct UnstorableCase {
    const char *name;
    const char *method;
    // Passed to the call as given, so a case can send too few or empty arguments.
    QVariantList args;
};

class UnstorableArgument : public ServiceSession, public ::testing::WithParamInterface<UnstorableCase>
{ };

// An id names a file in the store and a finger name a line of it; an id that would name
// anything else, or a finger name the file cannot give back as it was given, is refused
// before anything runs.
TEST_P(UnstorableArgument, IsRefusedWithInvalidArgsAndTouchesNothing)
{
    // Releasing first makes State 1 the value that must survive the refused call.
    world->call(QStringLiteral("Claim"), {QStringLiteral("id-user"), false});
    // The snapshot covers the whole upper directory, so a write anywhere below it fails the test.
    const QStringList filesBefore = filesBelow(world->service().upperDirectory());
    const int from = world->reports().mark();

    const QDBusMessage reply = world->call(QString::fromLatin1(GetParam().method), GetParam().args);
    EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(reply.errorName(), QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"));

    world->barrier();
    // Besides the error reply, the call must start no worker, send no report, leave State
    // unchanged and change no file.
    EXPECT_FALSE(world->workerRunning());
    EXPECT_TRUE(world->reports().since(from).isEmpty());
    EXPECT_EQ(world->property(QStringLiteral("State")), QVariant(1));
    EXPECT_EQ(filesBelow(world->service().upperDirectory()), filesBefore);
}

// Ids that would leave the store (parent, dot, empty, slash, line break) and finger names that
// could not be read back as one line as given: line breaks, '=', a leading ';' or '[', outer
// blanks, control characters, an escape sequence, an empty name and an over-long name.
INSTANTIATE_TEST_SUITE_P(Method, UnstorableArgument,
    ::testing::Values(UnstorableCase{
            "EnrollParentPath", "Enroll", {QStringLiteral("../escape"), QStringLiteral("f")}},
        UnstorableCase{
            "DeleteFingerParent", "DeleteFinger", {QStringLiteral(".."), QStringLiteral("f")}},
        UnstorableCase{"DeleteAllEmpty", "DeleteAllFingers", {QString()}},
        UnstorableCase{"ListSubdirectory", "ListFingers", {QStringLiteral("a/b")}},
        UnstorableCase{"RenameDot", "RenameFinger",
            {QStringLiteral("."), QStringLiteral("f"), QStringLiteral("g")}},
        UnstorableCase{"ListIdWithLineBreak", "ListFingers", {QStringLiteral("a\n[b]")}},
        UnstorableCase{"EnrollFingerWithLineBreak", "Enroll",
            {QStringLiteral("id-user"), QStringLiteral("f\n[other]")}},
        UnstorableCase{"RenameToCarriageReturn", "RenameFinger",
            {QStringLiteral("id-user"), QStringLiteral("f"), QStringLiteral("g\rh")}},
        UnstorableCase{"EnrollFingerWithEquals", "Enroll", {QStringLiteral("id-user"), QStringLiteral("a=b")}},
        UnstorableCase{"EnrollFingerLikeAComment", "Enroll", {QStringLiteral("id-user"), QStringLiteral(";a")}},
        UnstorableCase{"EnrollFingerLikeASection", "Enroll", {QStringLiteral("id-user"), QStringLiteral("[a")}},
        UnstorableCase{"EnrollFingerWithOuterBlank", "Enroll", {QStringLiteral("id-user"), QStringLiteral("thumb ")}},
        UnstorableCase{"EnrollFingerTooLongForItsLine", "Enroll", {QStringLiteral("id-user"), QString(658, QChar('n'))}},
        UnstorableCase{"RenameToEquals", "RenameFinger",
            {QStringLiteral("id-user"), QStringLiteral("f"), QStringLiteral("g=h")}},
        UnstorableCase{"RenameToNothing", "RenameFinger",
            {QStringLiteral("id-user"), QStringLiteral("f"), QString()}},
        UnstorableCase{"EnrollWithoutFingerName", "Enroll", {QStringLiteral("id-user"), QString()}},
        UnstorableCase{"EnrollFingerWithEscapeSequence", "Enroll",
            {QStringLiteral("id-user"), QStringLiteral("a\x1b]0;owned\x07" "b")}},
        UnstorableCase{"RenameToInnerTab", "RenameFinger",
            {QStringLiteral("id-user"), QStringLiteral("f"), QStringLiteral("g\th")}},
        UnstorableCase{"RenameToC1Control", "RenameFinger",
            {QStringLiteral("id-user"), QStringLiteral("f"), QString::fromUtf8("g\u009bh")}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ServiceSession, StoredFingersAreRenamedDeletedAndStillVerifyUnderTheirNewName)
{
    const QString id = QStringLiteral("manage-user");
    ASSERT_TRUE(world->enrol(id, QStringLiteral("a"), 31));
    ASSERT_TRUE(world->enrol(id, QStringLiteral("b"), 32));
    // Fingers are listed sorted, so after the rename "c" follows "b".
    EXPECT_EQ(world->fingers(id), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));

    world->call(QStringLiteral("RenameFinger"), {id, QStringLiteral("a"), QStringLiteral("c")});
    EXPECT_EQ(world->fingers(id), (QStringList{QStringLiteral("b"), QStringLiteral("c")}));
    world->call(QStringLiteral("Claim"), {id, true});
    // Finger 31 was enrolled as "a"; a match under its new name "c" shows the rename kept the
    // template.
    const QVector<StatusReport> reports = world->verifyPress(31);
    ASSERT_FALSE(reports.isEmpty());
    EXPECT_TRUE(reports.last().is(QStringLiteral("VerifyStatus"), 0, QString()))
        << ::testing::PrintToString(reports.last());

    world->call(QStringLiteral("DeleteFinger"), {id, QStringLiteral("b")});
    EXPECT_EQ(world->fingers(id), QStringList{QStringLiteral("c")});
    world->call(QStringLiteral("DeleteAllFingers"), {id});
    // DeleteAllFingers empties the user's store file but does not remove it.
    EXPECT_TRUE(QFile::exists(world->service().storeFile(id)));
    EXPECT_TRUE(world->fingers(id).isEmpty());
}

// Claim touches no file: its id only labels the signals.
TEST_F(ServiceSession, ClaimTakesAnyIdForItsSignals)
{
    const QStringList filesBefore = filesBelow(world->service().upperDirectory());
    // This id would be refused by the store methods; Claim must still accept it.
    const QString id = QStringLiteral("../any/id");
    EXPECT_EQ(world->call(QStringLiteral("Claim"), {id, true}).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(world->property(QStringLiteral("State")), QVariant(2));
    const int from = world->reports().mark();
    // Type 1 goes to VerifyStatus, so the report shows the claimed id is carried unchanged.
    world->call(QStringLiteral("SendMessage"), {1, 7, QStringLiteral("x")});
    world->barrier();
    EXPECT_EQ(world->reports().since(from),
        (QVector<StatusReport>{{QStringLiteral("VerifyStatus"), id, 7, QStringLiteral("x")}}));
    // Claiming wrote nothing below the upper directory.
    EXPECT_EQ(filesBelow(world->service().upperDirectory()), filesBefore);
    world->call(QStringLiteral("Claim"), {id, false});
}

// A change made through method after the user was listed, and whether finger 71 should still
// verify afterwards.
struct TableChangeCase {
    const char *name;
    const char *method;
    bool stillMatches;
};

class ListedFingersChanged : public ServiceSession, public ::testing::WithParamInterface<TableChangeCase>
{ };

// Verification matches against the user listed last. A change to that user's fingers
// takes effect at once: a deleted finger no longer verifies, a renamed one still does,
// and a refused listing leaves nobody's fingers loaded.
TEST_P(ListedFingersChanged, TakesEffectWithoutAnotherListing)
{
    const TableChangeCase &c = GetParam();
    const QString id = QStringLiteral("changed-%1").arg(c.name);
    ASSERT_TRUE(world->enrol(id, QStringLiteral("a"), 71));
    // This listing makes id the user that verification matches against.
    ASSERT_EQ(world->fingers(id), QStringList{QStringLiteral("a")});
    world->call(QStringLiteral("Claim"), {id, true});

    const QString method = QString::fromLatin1(c.method);
    // DeleteAllFingers needs only the id, so no finger argument is added for it.
    QVariantList args{id};
    if (method == QLatin1String("DeleteFinger"))
        args << QStringLiteral("a");
    else if (method == QLatin1String("RenameFinger"))
        args << QStringLiteral("a") << QStringLiteral("b");
    else if (method == QLatin1String("ListFingers"))
        args = {QStringLiteral("refused/id")};
    world->call(method, args);

    const QVector<StatusReport> reports = world->verifyPress(71);
    ASSERT_FALSE(reports.isEmpty());
    // Code 0 is a match; code 1 is the no-match report.
    EXPECT_TRUE(reports.last().is(QStringLiteral("VerifyStatus"), c.stillMatches ? 0 : 1, QString()))
        << ::testing::PrintToString(reports.last());
    world->call(QStringLiteral("Claim"), {id, false});
}

INSTANTIATE_TEST_SUITE_P(By, ListedFingersChanged,
    ::testing::Values(TableChangeCase{"DeleteFinger", "DeleteFinger", false},
        TableChangeCase{"DeleteAllFingers", "DeleteAllFingers", false},
        TableChangeCase{"RenameFinger", "RenameFinger", true},
        TableChangeCase{"RefusedListing", "ListFingers", false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ServiceSession, RenamingAMissingFingerLeavesTheOthersAlone)
{
    const QString id = QStringLiteral("rename-missing-user");
    ASSERT_TRUE(world->enrol(id, QStringLiteral("a"), 72));
    const QByteArray before = readStoreFile(*world, id);
    // The missing name is renamed onto "a", a name already stored; neither the file's bytes nor
    // the list may change.
    world->call(QStringLiteral("RenameFinger"), {id, QStringLiteral("missing"), QStringLiteral("a")});
    EXPECT_EQ(readStoreFile(*world, id), before);
    EXPECT_EQ(world->fingers(id), QStringList{QStringLiteral("a")});
    world->call(QStringLiteral("Claim"), {id, true});
    const QVector<StatusReport> reports = world->verifyPress(72);
    ASSERT_FALSE(reports.isEmpty());
    EXPECT_TRUE(reports.last().is(QStringLiteral("VerifyStatus"), 0, QString()));
    world->call(QStringLiteral("Claim"), {id, false});
}

// The module takes its time over the match: the bus is still served meanwhile.
TEST_F(ServiceSession, AModuleBusyWithTheMatchDoesNotHoldUpTheBus)
{
    const QString id = QStringLiteral("busy-module-user");
    ASSERT_TRUE(world->enrol(id, QStringLiteral("a"), 73));
    // The listing's result is not used; it loads this user's fingers for the match.
    world->fingers(id);
    // The emulator holds the next CmdMatchFp exchange until "release", so the match stays pending
    // while the bus is called.
    ASSERT_TRUE(world->emulator().ok(QStringLiteral("hold 0x10B0")));
    const int from = world->reports().mark();
    world->call(QStringLiteral("Verify"), {QStringLiteral("a")});
    // The press is made only after the verification is capturing, so that it reaches the held
    // match.
    ASSERT_TRUE(world->waitForCaptures(3));
    ASSERT_TRUE(world->emulator().ok(QStringLiteral("press 73")));
    ASSERT_TRUE(waitUntil([] { return world->emulator().stateNumber(QStringLiteral("held")) == 1; }, kPatienceMs));

    // Answered while the module still holds the match: nothing waited for it.
    EXPECT_EQ(world->fingers(id), QStringList{QStringLiteral("a")});
    EXPECT_EQ(world->property(QStringLiteral("Name")), QVariant(QStringLiteral("vdevice")));
    // Still held after both calls, so the answers did not wait for the match.
    EXPECT_EQ(world->emulator().stateNumber(QStringLiteral("held")), 1);

    ASSERT_TRUE(world->emulator().ok(QStringLiteral("release")));
    // After the release the held match completes and must end in a VerifyStatus with code 0.
    EXPECT_GE(world->reports().waitFor(from, QStringLiteral("VerifyStatus"), 0, QString(), kPatienceMs), 0);
    ASSERT_TRUE(world->waitUntilWorkerIdle());
}

TEST_F(ServiceSession, SecondInstanceFindsTheNameTakenAndKeepsRunningUntilStopped)
{
    ServiceProcess::Options options;
    // The second instance runs without the emulator, in its own directory, on the same bus as the
    // first.
    options.emulated = false;
    ServiceProcess second(world->bus(), world->directory() + QStringLiteral("/second"), options);
    ASSERT_TRUE(
        second.waitForOutput(QStringLiteral("dbus service already registered!"), kPatienceMs))
        << second.output().toStdString();
    // Finding the name taken, the second process prints its message but stays running until it is
    // signalled.
    EXPECT_TRUE(second.isRunning());
    // The first instance still owns the name and answers.
    EXPECT_EQ(world->property(QStringLiteral("Name")), QVariant(QStringLiteral("vdevice")));
    // SIGTERM ends the second instance, and its exit status must be 0.
    EXPECT_EQ(second.stop(SIGTERM, kPatienceMs), 0);
}
