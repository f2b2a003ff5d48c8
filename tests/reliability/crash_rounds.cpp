// Kills the real service with SIGKILL at random moments while it enrols, renames and
// deletes fingers, and starts it again each time: every user file must be whole (the
// old one or the new one), the service must serve again, and stored fingers must
// still verify.
//
//   crash-rounds [ROUNDS [SEED]]     (200 rounds by default)
//
// Exit status 0: passed; 1: failed; 77: this machine cannot host the service's world.
#include "run_arguments.h"
#include "service_world.h"
#include "store_names.h"
#include "wait_until.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <random>

namespace {

const QString kKeeper = QStringLiteral("crash-keeper");   // one finger, renamed back and forth
const QString kChanging = QStringLiteral("crash-changing"); // enrolled, then deleted
const int kKeeperFinger = 81;
const int kChangingFinger = 82;
const int kSealedLength = 1388;
const int kVerifyEvery = 10;
// Kills fall within this long after the work starts: enough to cover a capture, the
// module's enrolment, the template's upload and the store's write.
const int kKillWindowMs = 400;

// The fingers of a user file and their sealed values; empty names mean the file is torn.
struct UserFile {
    QStringList problems;
    QMap<QString, QString> fingers;
};

// Every line a section header naming the user or a finger with a whole sealed value.
UserFile readUserFile(const QString &path, const QString &id)
{
    UserFile file;
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly)) {
        file.problems << path + QStringLiteral(": cannot be read");
        return file;
    }
    const QByteArray content = in.readAll();
    if (!content.isEmpty() && !content.endsWith('\n'))
        file.problems << path + QStringLiteral(": last line cut off");
    for (const QByteArray &raw : content.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (line.isEmpty())
            continue;
        if (line == QLatin1Char('[') + id + QLatin1Char(']'))
            continue;
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0 || line.size() - eq - 1 != kSealedLength)
            file.problems << path + QStringLiteral(": torn line \"%1\"").arg(line.left(60));
        else
            file.fingers.insert(line.left(eq), line.mid(eq + 1));
    }
    return file;
}

class CrashRounds
{
public:
    explicit CrashRounds(unsigned seed)
        : random(seed)
    { }

    bool setUp()
    {
        // The keeper with the module's usual presses; every later enrolment with one.
        if (!world.problem().isEmpty() || !world.enrol(kKeeper, QStringLiteral("index"), kKeeperFinger)
            || !world.emulator().ok(QStringLiteral("presses 1")))
            return false;
        keeperValue = readUserFile(world.service().storeFile(kKeeper), kKeeper).fingers.value(QStringLiteral("index"));
        return keeperValue.size() == kSealedLength;
    }
    QString unavailable() const { return world.unavailable(); }

    // One kill during one kind of work, the restart, and the checks. False on a fault.
    bool round(int number)
    {
        const bool changingStored = !world.fingers(kChanging).isEmpty();
        const int work = int(random() % 2);
        const char *what = work == 0 ? "renames" : changingStored ? "deletion" : "enrolment";
        if (work == 0)
            renameRepeatedly();
        else if (changingStored)
            world.callAsync(QStringLiteral("DeleteFinger"), {kChanging, QStringLiteral("f")});
        else if (!pressDuringEnrolment())
            return fail(number, what, QStringLiteral("the enrolment did not start"));
        waitUntil([] { return false; }, int(random() % kKillWindowMs));
        if (!world.killAndRestartService() || !world.emulator().ok(QStringLiteral("presses 1")))
            return fail(number, what, QStringLiteral("the service did not come back:\n") + world.problem());
        ++kills;

        const QString problem = storeProblem();
        if (!problem.isEmpty())
            return fail(number, what, problem);
        if (number % kVerifyEvery == 0) {
            const QString failed = verificationProblem();
            if (!failed.isEmpty())
                return fail(number, what, failed);
            ++verified;
        }
        return true;
    }

    void report(int rounds)
    {
        std::printf("crash-rounds: %d rounds, %d kills, %d verification samples matched, "
                    "%d enrolments stored\n",
            rounds, kills, verified, stored);
    }

private:
    bool fail(int number, const char *what, const QString &why)
    {
        std::printf("crash-rounds: round %d (kill during %s): %s\n", number, what, qPrintable(why));
        return false;
    }

    void renameRepeatedly()
    {
        const QString names[] = {QStringLiteral("index"), QStringLiteral("spare")};
        for (int i = 0; i < 40; ++i)
            world.callAsync(QStringLiteral("RenameFinger"), {kKeeper, names[i % 2], names[(i + 1) % 2]});
    }

    // An enrolment of one press, under way: the finger lies down once the worker has
    // seen the empty sensor.
    bool pressDuringEnrolment()
    {
        const int from = world.reports().mark();
        world.callAsync(QStringLiteral("Enroll"), {kChanging, QStringLiteral("f")});
        if (world.reports().waitFor(from, [](const StatusReport &r) { return r.code == 2; }, kPatienceMs) < 0)
            return false;
        return world.waitForCaptures(3) && world.emulator().ok(QStringLiteral("press %1").arg(kChangingFinger));
    }

    // The keeper's finger under one of its two names with its own value; the changing
    // user with no finger or one whole finger; every other file whole.
    QString storeProblem()
    {
        const QDir store(world.service().storeDirectory());
        for (const QString &name : store.entryList(QDir::Files)) {
            if (name.startsWith(QLatin1Char('.')))
                continue;
            const UserFile file = readUserFile(store.filePath(name), name);
            if (!file.problems.isEmpty())
                return file.problems.join(QLatin1Char('\n'));
        }
        const UserFile keeper = readUserFile(world.service().storeFile(kKeeper), kKeeper);
        if (keeper.fingers.size() != 1 || keeper.fingers.first() != keeperValue)
            return QStringLiteral("the keeper's finger is lost or changed: %1")
                .arg(keeper.fingers.keys().join(QLatin1Char(',')));
        const QStringList listed = world.fingers(kKeeper);
        if (listed != keeper.fingers.keys())
            return QStringLiteral("the service lists %1 for the keeper").arg(listed.join(QLatin1Char(',')));
        // The service that answers has removed what the killed one left half-written.
        if (leftovers() != 0)
            return QStringLiteral("%1 replacements left behind by the killed service").arg(leftovers());
        const UserFile changing = readUserFile(world.service().storeFile(kChanging), kChanging);
        if (changing.fingers.size() > 1
            || (changing.fingers.size() == 1 && changing.fingers.firstKey() != QLatin1String("f")))
            return QStringLiteral("the changing user holds %1").arg(changing.fingers.keys().join(QLatin1Char(',')));
        stored += changing.fingers.size() == 1 && !changingWasStored;
        changingWasStored = changing.fingers.size() == 1;
        return QString();
    }

    // Each stored finger verifies its own finger; the keeper's also refuses another.
    QString verificationProblem()
    {
        const struct {
            QString id;
            int finger;
            int code;
        } presses[] = {{kKeeper, kKeeperFinger, 0}, {kKeeper, kChangingFinger, 1}, {kChanging, kChangingFinger, 0}};
        for (const auto &press : presses) {
            if (world.fingers(press.id).isEmpty())
                continue;
            world.call(QStringLiteral("Claim"), {press.id, true});
            const QVector<StatusReport> reports = world.verifyPress(press.finger);
            if (reports.isEmpty() || !(reports.last() == StatusReport{QStringLiteral("VerifyStatus"), press.id, press.code, QString()}))
                return QStringLiteral("finger %1 for %2 did not give code %3")
                    .arg(press.finger).arg(press.id).arg(press.code);
        }
        return QString();
    }

    int leftovers()
    {
        return QDir(world.service().storeDirectory())
            .entryList({QString::fromLatin1(StoreNames::kReplacementPrefix) + QLatin1Char('*')},
                QDir::Files | QDir::Hidden)
            .size();
    }

    std::mt19937 random;
    ServiceWorld world;
    QString keeperValue;
    bool changingWasStored = false;
    int kills = 0;
    int verified = 0;
    int stored = 0;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const auto arguments = runArguments("crash-rounds", argc, argv, 200, 1);
    if (!arguments)
        return kBadUsage;
    CrashRounds crashes(arguments->seed);
    if (!crashes.unavailable().isEmpty()) {
        std::printf("crash-rounds: skipped: %s\n", qPrintable(crashes.unavailable()));
        return kUnavailable;
    }
    if (!crashes.setUp()) {
        std::printf("crash-rounds: the keeper's finger could not be enrolled\n");
        return kFailed;
    }
    int done = 0;
    bool passed = true;
    while (passed && done < arguments->count)
        passed = crashes.round(++done);
    crashes.report(done);
    std::printf("crash-rounds: %s\n", passed ? "PASS" : "FAIL");
    return passed ? kPassed : kFailed;
}
