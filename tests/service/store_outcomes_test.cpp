#include "session_fixture.h"

#include <unistd.h>

// What the finger store makes of the names it accepts and of a store it cannot write,
// seen through the bus: an accepted name is always listed and usable, and a change
// that could not be written is never answered as done.

namespace {

const QString kEnroll = QStringLiteral("EnrollStatus");
const QString kVerify = QStringLiteral("VerifyStatus");

} // namespace

// Ids with Latin-1 letters name their file by its Latin-1 bytes, as the store wrote it.
TEST_F(ServiceSession, IdsWithLatinOneLettersListAndVerifyTheirFingers)
{
    for (const QString &id : {QStringLiteral("josé"), QStringLiteral("müller"), QStringLiteral("straße")}) {
        ASSERT_TRUE(world->enrol(id, QStringLiteral("f"), 85)) << id.toStdString();
        EXPECT_EQ(::access(world->storePath(id).constData(), F_OK), 0) << id.toStdString();
        EXPECT_EQ(world->fingers(id), QStringList{QStringLiteral("f")}) << id.toStdString();
        world->call(QStringLiteral("Claim"), {id, true});
        const QVector<StatusReport> reports = world->verifyPress(85);
        ASSERT_FALSE(reports.isEmpty());
        EXPECT_EQ(reports.last(), (StatusReport{kVerify, id, 0, QString()}));
        world->call(QStringLiteral("Claim"), {id, false});
        world->call(QStringLiteral("DeleteFinger"), {id, QStringLiteral("f")});
        EXPECT_TRUE(world->fingers(id).isEmpty()) << id.toStdString();
    }
}

struct LongNamesCase {
    const char *name;
    int count;
    QString finger; // %1 stands for the finger's number
};

class LongFingerNames : public ServiceSession, public ::testing::WithParamInterface<LongNamesCase>
{ };

// Every name the store accepts is listed, up to ten fingers of the longest accepted name.
TEST_P(LongFingerNames, AreAllListed)
{
    const LongNamesCase &c = GetParam();
    const QString id = QStringLiteral("long-names-%1").arg(c.name);
    QStringList names;
    QByteArray file = "[" + id.toUtf8() + "]\n";
    for (int i = 0; i < c.count; ++i) {
        names << c.finger.arg(i % 10);
        // A sealed value that does not open still lists its finger.
        file += names.last().toUtf8() + "=" + QByteArray(1388, 'A') + "\n";
    }
    ASSERT_TRUE(world->writeStoreFile(id, file));

    EXPECT_EQ(world->fingers(id), names);
}

INSTANTIATE_TEST_SUITE_P(Names, LongFingerNames,
    ::testing::Values(LongNamesCase{"TenChinese", 10, QString(34, QChar(0x6307)) + QStringLiteral("%1")},
        LongNamesCase{"TwoOf600Bytes", 2, QString(599, QLatin1Char('n')) + QStringLiteral("%1")},
        LongNamesCase{"TenOfTheLongest", 10, QString(656, QLatin1Char('x')) + QStringLiteral("%1")}),
    [](const auto &info) { return std::string(info.param.name); });

// The store's replacement files are made beside the user's file, never in /tmp, which
// any user can fill: here /tmp is read-only for the service, but for the emulated
// module's and this test's own directories in it.
TEST_F(ServiceSession, StoreChangesNeedNoWritableTmp)
{
    const QString id = QStringLiteral("no-tmp-user");
    const QString readOnlyTmp = QStringLiteral(
        "module=$(tr '\\0' '\\n' < /proc/%1/environ | sed -n 's/^UMOCKDEV_DIR=//p')\n"
        "mount --bind /tmp /tmp\n"
        "mount -o remount,bind,ro /tmp\n"
        "for d in \"$module\" '%2'; do mount --bind \"$d\" \"$d\"; mount -o remount,bind,rw \"$d\"; done\n")
                                    .arg(world->servicePid())
                                    .arg(world->directory());
    ASSERT_TRUE(world->inServiceMounts(readOnlyTmp));
    const ::testing::AssertionResult enrolled = world->enrol(id, QStringLiteral("f"), 86);
    const QDBusMessage deleted = world->call(QStringLiteral("DeleteFinger"), {id, QStringLiteral("f")});
    const QStringList left = world->fingers(id);
    ASSERT_TRUE(world->inServiceMounts(QStringLiteral("umount -R -l /tmp")));

    EXPECT_TRUE(enrolled);
    EXPECT_EQ(deleted.type(), QDBusMessage::ReplyMessage) << deleted.errorMessage().toStdString();
    EXPECT_TRUE(left.isEmpty());
}

struct UnwritableChangeCase {
    const char *name;
    const char *method;
    QVariantList extra; // after the id
    bool changes;       // false: there is nothing to change, and the call succeeds
};

class ChangeToAnUnwritableStore : public ServiceSession,
                                  public ::testing::WithParamInterface<UnwritableChangeCase>
{ };

// A deletion the store could not write is an error: the finger still verifies, and the
// caller must not believe it revoked. A finger that is not there is still no error.
TEST_P(ChangeToAnUnwritableStore, IsAnsweredWithAnErrorAndChangesNothing)
{
    const UnwritableChangeCase &c = GetParam();
    const QString id = QStringLiteral("unwritable-%1").arg(c.name);
    ASSERT_TRUE(world->enrol(id, QStringLiteral("f"), 87));
    ASSERT_EQ(world->fingers(id), QStringList{QStringLiteral("f")});

    QDBusMessage reply;
    {
        ReadOnlyStore readOnly(*world);
        ASSERT_TRUE(readOnly.applied());
        reply = world->call(QString::fromLatin1(c.method), QVariantList{id} + c.extra);
    }
    if (c.changes) {
        EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
        EXPECT_EQ(reply.errorName(), QStringLiteral("org.freedesktop.DBus.Error.Failed"));
    } else {
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }
    EXPECT_EQ(world->fingers(id), QStringList{QStringLiteral("f")});
}

INSTANTIATE_TEST_SUITE_P(Method, ChangeToAnUnwritableStore,
    ::testing::Values(UnwritableChangeCase{"DeleteFinger", "DeleteFinger", {QStringLiteral("f")}, true},
        UnwritableChangeCase{"DeleteAllFingers", "DeleteAllFingers", {}, true},
        UnwritableChangeCase{"RenameFinger", "RenameFinger", {QStringLiteral("f"), QStringLiteral("g")}, true},
        UnwritableChangeCase{"DeleteMissingFinger", "DeleteFinger", {QStringLiteral("not-there")}, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A template that could not be stored is reported to the user who enrolled, not to
// whoever claimed the device meanwhile.
TEST_F(ServiceSession, FailedStoreIsReportedForTheEnrollingUser)
{
    const QString id = QStringLiteral("unstored-user");
    const int from = world->reports().mark();
    world->call(QStringLiteral("Enroll"), {id, QStringLiteral("f")});
    ASSERT_TRUE(world->pressForEnrolment(88, from));
    ASSERT_TRUE(world->pressForEnrolment(88, from));
    world->call(QStringLiteral("Claim"), {QStringLiteral("bystander"), true});
    {
        ReadOnlyStore readOnly(*world);
        ASSERT_TRUE(readOnly.applied());
        ASSERT_TRUE(world->pressForEnrolment(88, -1));
        const int outcome = world->reports().waitFor(
            from, [](const StatusReport &r) { return r.signal == kEnroll && r.code != 2; }, kPatienceMs);
        ASSERT_GE(outcome, 0);
        EXPECT_EQ(world->reports().since(outcome).first(), (StatusReport{kEnroll, id, 1, QString()}));
        ASSERT_TRUE(world->waitUntilWorkerIdle());
    }
    world->call(QStringLiteral("Claim"), {QStringLiteral("bystander"), false});
    EXPECT_TRUE(world->fingers(id).isEmpty());
}
