#include "MyIniTestAccess.h"
#include "seal.h"
#include "store_names.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<unsigned char>;

const size_t kSlot = 1024;
const int kSlots = 10;

Bytes templateFor(unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes data(kSlot);
    for (auto &b : data)
        b = static_cast<unsigned char>(rng() | 1);
    return data;
}

std::string sealed(const QString &id, unsigned seed)
{
    char text[2048] = {};
    const Bytes tmpl = templateFor(seed);
    ens(id, tmpl.data(), static_cast<int>(tmpl.size()), text);
    return text;
}

// Slot k of the verification table holds the template of seed (0: all zero bytes).
bool slotHolds(int k, unsigned seed)
{
    const unsigned char *slot = list_fptemplete + k * kSlot;
    if (seed == 0)
        return std::all_of(slot, slot + kSlot, [](unsigned char b) { return b == 0; });
    const Bytes tmpl = templateFor(seed);
    return std::equal(tmpl.begin(), tmpl.end(), slot);
}

class FingerStore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        ASSERT_TRUE(MyIni::createStoreDirectory(store));
        list_fpname = QStringList{"stale"};
        std::memset(list_fptemplete, 0xaa, sizeof(list_fptemplete));
    }

    std::string fileOf(const QString &id) const { return (store + id).toLatin1().toStdString(); }

    void enroll(const QString &id, const QString &finger, unsigned seed)
    {
        db.Ini_FpAdd(store, id, finger, sealed(id, seed).c_str());
    }

    QStringList list(const QString &id)
    {
        db.Init_fingerdb(store, id);
        return db.Ini_Fpdbbase(store, id);
    }

    // Checks the listing and that slot k holds seeds[k], the remaining slots zero bytes.
    void expectLoaded(const QStringList &names, const std::vector<unsigned> &seeds)
    {
        EXPECT_EQ(list_fpname, names);
        for (int k = 0; k < kSlots; ++k) {
            const unsigned seed = k < int(seeds.size()) ? seeds[k] : 0;
            EXPECT_TRUE(slotHolds(k, seed)) << "slot " << k;
        }
    }

    QTemporaryDir tmp;
    const QString store = tmp.path() + "/modes/qfm/";
    const QString alice = QStringLiteral("alice");
    MyIni db;
};

TEST_F(FingerStore, NewUserListsEmptyAndGetsOwnerOnlyFile)
{
    EXPECT_TRUE(list(alice).isEmpty());
    expectLoaded({}, {});
    EXPECT_EQ(readFile(fileOf(alice)), "[alice]\n");
    EXPECT_EQ(modeOf(fileOf(alice)), 0600u);
}

// A listing cleans the file up; once it is clean, listing writes nothing at all.
TEST_F(FingerStore, ListingACleanFileLeavesItUntouched)
{
    writeFile(fileOf(alice), "[alice]\n=stray\na=" + sealed(alice, 1) + "\n");
    list(alice);
    struct stat cleaned;
    ASSERT_EQ(::stat(fileOf(alice).c_str(), &cleaned), 0);
    EXPECT_EQ(list(alice), QStringList{"a"});
    struct stat again;
    ASSERT_EQ(::stat(fileOf(alice).c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, cleaned.st_ino) << "the file was replaced";
    EXPECT_EQ(readFile(fileOf(alice)), "[alice]\na=" + sealed(alice, 1) + "\n");
}

TEST_F(FingerStore, StoreDirectoryIsOwnerOnlyWhenCreated)
{
    EXPECT_EQ(modeOf(store.toStdString()), 0700u);

    const QString existing = tmp.path() + "/shared/";
    ASSERT_EQ(::mkdir(existing.toLatin1().constData(), 0755), 0);
    ASSERT_EQ(::chmod(existing.toLatin1().constData(), 0755), 0);
    EXPECT_TRUE(MyIni::createStoreDirectory(existing));
    EXPECT_EQ(modeOf(existing.toStdString()), 0755u) << "an existing directory is left alone";
}

TEST_F(FingerStore, FingersListInEnrolmentOrderWithTheirTemplates)
{
    enroll(alice, "a", 1);
    enroll(alice, QStringLiteral("指纹2"), 2);
    enroll(alice, "c", 3);
    EXPECT_EQ(list(alice), QStringList({"a", QStringLiteral("指纹2"), "c"}));
    expectLoaded({"a", QStringLiteral("指纹2"), "c"}, {1, 2, 3});

    // Enrolling an existing name, in any ASCII case, replaces it in place.
    enroll(alice, "C", 4);
    enroll(alice, "a", 5);
    EXPECT_EQ(list(alice), QStringList({"a", QStringLiteral("指纹2"), "C"}));
    expectLoaded({"a", QStringLiteral("指纹2"), "C"}, {5, 2, 4});
}

// Listing first rewrites the file to remove the user's empty-key line: here the blank
// line under the header. Every other line comes back trimmed, and other users' too.
TEST_F(FingerStore, ListingRewritesTheFileWithoutTheEmptyKeyLine)
{
    const std::string a = sealed(alice, 1);
    const std::string b = sealed("bob", 2);
    writeFile(fileOf(alice), "[alice]\r\n \r\n  a = " + a + "  \r\n\r\n[bob]\r\n\t=x\r\nb=" + b + "\r\n");
    EXPECT_EQ(list(alice), QStringList({"a"}));
    expectLoaded({"a"}, {1});
    EXPECT_EQ(readFile(fileOf(alice)), "[alice]\na = " + a + "\n\n[bob]\n=x\nb=" + b + "\n");
}

TEST_F(FingerStore, OnlyTheFirstTenFingersAreLoaded)
{
    QStringList names;
    std::vector<unsigned> seeds;
    for (unsigned i = 1; i <= 11; ++i) {
        enroll(alice, QString("f%1").arg(i), i);
        names << QString("f%1").arg(i);
        seeds.push_back(i);
    }
    names.removeLast();
    seeds.pop_back();
    EXPECT_EQ(list(alice), names);
    expectLoaded(names, seeds);
    EXPECT_NE(readFile(fileOf(alice)).find("\nf11=" + sealed(alice, 11) + "\n"), std::string::npos);
}

TEST_F(FingerStore, EmptyOrForeignValuesTakeNoTemplate)
{
    writeFile(fileOf(alice), "[alice]\nempty=\nb=" + sealed(alice, 2) + "\nbobs=" + sealed("bob", 3)
                                 + "\nd=" + sealed(alice, 4) + "\n");
    EXPECT_EQ(list(alice), QStringList({"b", "bobs", "d"}));
    expectLoaded({"b", "bobs", "d"}, {2, 0, 4});
}

// Names take any room up to the longest the store accepts: six names of 200 bytes once
// overflowed a listing of 1024 bytes and the sixth was never listed.
TEST_F(FingerStore, LongNamesAreAllListed)
{
    QStringList names;
    for (char c = 'a'; c <= 'f'; ++c) {
        names << QString(200, QChar(c));
        enroll(alice, names.last(), static_cast<unsigned>(c));
    }
    EXPECT_EQ(list(alice), names);
    expectLoaded(names, {'a', 'b', 'c', 'd', 'e', 'f'});
}

struct RenameCase
{
    const char *name;
    const char *from;
    const char *to;
    QStringList names;
    std::vector<unsigned> seeds;
};

class FingerRename : public FingerStore, public ::testing::WithParamInterface<RenameCase>
{
};

TEST_P(FingerRename, MovesTheSealedValue)
{
    const RenameCase &c = GetParam();
    enroll(alice, "a", 1);
    enroll(alice, "b", 2);
    enroll(alice, "c", 3);
    db.Ini_FpRename(store, alice, c.from, c.to);
    EXPECT_EQ(list(alice), c.names);
    expectLoaded(c.names, c.seeds);
}

INSTANTIATE_TEST_SUITE_P(Store, FingerRename, ::testing::Values(
    RenameCase{"ToNewNameMovesToEnd", "a", "x", {"b", "c", "x"}, {2, 3, 1}},
    RenameCase{"OntoUsedNameReplacesIt", "a", "c", {"b", "c"}, {2, 1}},
    RenameCase{"MissingOntoUsedNameChangesNothing", "z", "b", {"a", "b", "c"}, {1, 2, 3}},
    RenameCase{"MissingToNewNameAddsNothingListed", "z", "y", {"a", "b", "c"}, {1, 2, 3}},
    RenameCase{"ToSameNameInOtherCase", "b", "B", {"a", "c", "B"}, {1, 3, 2}}),
    [](const ::testing::TestParamInfo<RenameCase> &info) { return std::string(info.param.name); });

TEST_F(FingerStore, DeletingRemovesFingersAndKeepsTheFile)
{
    enroll(alice, "a", 1);
    enroll(alice, "b", 2);
    db.Ini_FpDelete(store, alice, "A");
    EXPECT_EQ(list(alice), QStringList({"b"}));

    db.Ini_FpDeleteAll(store, alice);
    EXPECT_EQ(readFile(fileOf(alice)), "");
    EXPECT_TRUE(list(alice).isEmpty());
    EXPECT_EQ(readFile(fileOf(alice)), "[alice]\n");
}

// A listing of a file it left clean writes nothing; a change in between, here one that
// takes away the user's header and keeps another section, makes it clean up again.
TEST_F(FingerStore, AListingAfterAChangeCleansTheFileAgain)
{
    writeFile(fileOf(alice), "[alice]\na=" + sealed(alice, 1) + "\n[bob]\nb=x\n");
    EXPECT_EQ(list(alice), QStringList{"a"});
    EXPECT_EQ(list(alice), QStringList{"a"});
    db.Ini_FpDeleteAll(store, alice);
    EXPECT_EQ(readFile(fileOf(alice)), "[bob]\nb=x\n");
    EXPECT_TRUE(list(alice).isEmpty());
    EXPECT_EQ(readFile(fileOf(alice)), "[bob]\nb=x\n[alice]\n");

    // A clean-up that changed the file may find more to clean in what it left: each
    // listing drops one empty-key line.
    const std::string a = "a=" + sealed(alice, 1) + "\n";
    writeFile(fileOf(alice), "[alice]\n=1\n=2\n" + a);
    list(alice);
    EXPECT_EQ(readFile(fileOf(alice)), "[alice]\n=2\n" + a);
    EXPECT_EQ(list(alice), QStringList{"a"});
    EXPECT_EQ(readFile(fileOf(alice)), "[alice]\n" + a);
}

TEST_F(FingerStore, IdsBeyondLatin1ShareAFileButNotFingers)
{
    const QString user = QStringLiteral("用户");
    const QString name = QStringLiteral("名字");
    ASSERT_EQ(fileOf(user), fileOf(name));
    enroll(user, "thumb", 1);
    enroll(name, "thumb", 2);

    EXPECT_EQ(list(user), QStringList({"thumb"}));
    expectLoaded({"thumb"}, {1});
    db.Ini_FpDeleteAll(store, user);
    EXPECT_TRUE(list(user).isEmpty());
    EXPECT_EQ(list(name), QStringList({"thumb"}));
    expectLoaded({"thumb"}, {2});
}

// The tables hold the user listed last; a deletion or rename of that user's fingers
// reloads them from the file, so that a deleted finger cannot verify.
TEST_F(FingerStore, TablesFollowChangesToTheListedUserOnly)
{
    enroll(alice, "a", 1);
    enroll(alice, "b", 2);
    list(alice);
    enroll("bob", "c", 3);
    db.Ini_FpDelete(store, "bob", "c");
    expectLoaded({"a", "b"}, {1, 2});
    // An enrolment of the listed user is a change like any other: a finger enrolled
    // again must not verify with the template it replaced.
    enroll(alice, "x", 5);
    expectLoaded({"a", "b", "x"}, {1, 2, 5});
    enroll(alice, "a", 6);
    expectLoaded({"a", "b", "x"}, {6, 2, 5});

    db.Ini_FpDelete(store, alice, "a");
    expectLoaded({"b", "x"}, {2, 5});
    db.Ini_FpRename(store, alice, "b", "y");
    expectLoaded({"x", "y"}, {5, 2});
    db.Ini_FpDeleteAll(store, alice);
    expectLoaded({}, {});

    enroll("bob", "c", 3);
    list("bob");
    expectLoaded({"c"}, {3});
    MyIni::clearVerificationTables();
    expectLoaded({}, {});
}

// A listing keeps the tables of an unchanged file as they are, so each listing must
// still show the file as it is at that moment, whoever was listed in between.
TEST_F(FingerStore, EachListingShowsTheFileAsItIsThen)
{
    enroll(alice, "a", 1);
    list(alice);
    list(alice);
    expectLoaded({"a"}, {1});

    writeFile(fileOf(alice), "[alice]\nb=" + sealed(alice, 2) + "\n");
    list(alice);
    expectLoaded({"b"}, {2});

    enroll("bob", "c", 3);
    list("bob");
    expectLoaded({"c"}, {3});
    list(alice);
    expectLoaded({"b"}, {2});

    writeFile(fileOf(alice), "");
    list(alice);
    expectLoaded({}, {});
}

TEST_F(FingerStore, GeneratedNamesWithEmptyValues)
{
    const QString path = store + "names";
    db.Ini_FpEmpty(path, alice);
    std::string expected = "[alice]\n";
    for (int i = 1; i <= 10; ++i)
        expected += "指纹" + std::to_string(i) + "=\n";
    EXPECT_EQ(readFile(path.toStdString()), expected);
}

TEST(FingerStoreIds, ValidIdsNameAFileInsideTheStore)
{
    const struct { QString id; bool valid; } cases[] = {
        {"alice", true}, {"...", true}, {".hidden", true}, {QStringLiteral("用户"), true},
        {"a b", true}, {"a\\b", true}, {".qfm", true}, {"x.qfm-abcdef", true}, {".qfm-abcdef", false},
        {"", false}, {".", false}, {"..", false}, {"a/b", false}, {"../x", false}, {"/etc", false},
        {QString::fromUtf8("al\0ice", 6), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(MyIni::isValidUserId(c.id), c.valid) << c.id.toStdString();
}

// What a killed service left half-written goes; users' files, hidden ones too, stay,
// also one whose id differs from the replacements' prefix only in case.
TEST(FingerStoreIds, LeftoverReplacementsAreRemovedAndUsersFilesKept)
{
    QTemporaryDir tmp;
    const QString store = tmp.path() + "/";
    MyIni db;
    ASSERT_TRUE(db.Ini_FpAdd(store, ".hidden", "f", "value"));
    ASSERT_TRUE(db.Ini_FpAdd(store, ".QFM-Ab12", "f", "value"));
    ASSERT_TRUE(db.Ini_FpAdd(store, "alice", "f", "value"));
    QFile leftover(store + ".qfm-Ab12Cd");
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
    leftover.write("[alice]\nf=val");
    leftover.close();
    ASSERT_TRUE(QDir().mkdir(store + ".qfm-dir"));

    MyIni::removeLeftoverReplacements(store);

    QStringList kept = QDir(store).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    kept.sort();
    EXPECT_EQ(kept, (QStringList{".QFM-Ab12", ".hidden", ".qfm-dir", "alice"}));
    EXPECT_EQ(db.Ini_Fpdbbase(store, "alice"), QStringList{"f"});
}

// Every file under the temporary directory, with its contents.
std::map<QString, std::string> snapshot(const QString &root)
{
    std::map<QString, std::string> files;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files[path] = it.fileInfo().isDir() ? std::string("<dir>") : readFile(path.toStdString());
    }
    return files;
}

TEST_F(FingerStore, InvalidIdsTouchNothing)
{
    // Files an escaping id would reach, each holding a finger that id could open.
    ASSERT_TRUE(QDir().mkpath(store + "a"));
    writeFile(fileOf("a/b"), "[a/b]\nf=" + sealed("a/b", 1) + "\n");
    writeFile(fileOf("../victim"), "[../victim]\nf=" + sealed("../victim", 1) + "\n");
    writeFile(fileOf("al"), "[al]\nf=" + sealed("al", 1) + "\n");
    const auto before = snapshot(tmp.path());

    for (const QString &id : {QString(), QString("."), QString(".."), QString("a/b"), QString("../victim"),
                              QString::fromUtf8("al\0ice", 6), QString("al\n[ice]")}) {
        SCOPED_TRACE(id.toStdString());
        list_fpname = QStringList{"stale"};
        std::memset(list_fptemplete, 0xaa, sizeof(list_fptemplete));
        EXPECT_EQ(db.Init_fingerdb(store, id), 0);
        EXPECT_TRUE(db.Ini_Fpdbbase(store, id).isEmpty());
        expectLoaded({}, {});
        db.Ini_FpAdd(store, id, "f", sealed(id, 2).c_str());
        db.Ini_FpDelete(store, id, "f");
        db.Ini_FpRename(store, id, "f", "g");
        db.Ini_FpDeleteAll(store, id);
        db.Ini_FpEmpty(store + "names", id);
        EXPECT_EQ(snapshot(tmp.path()), before);
    }
}

// Names the file could not give back as given: split or cut lines, a key cut at "=",
// a comment or section line, trimmed blanks, a line too long to be read back whole.
TEST_F(FingerStore, FingerNamesTheFileCannotGiveBackAreNotStored)
{
    writeFile(fileOf("u"), "[u]\nf=" + sealed("u", 1) + "\n");
    const auto before = snapshot(tmp.path());

    const QString unkeepable[] = {QString("a\n[v]"), QString("a\rb"), QString::fromUtf8("a\0b", 3), QString("a=b"),
                                  QString(";a"), QString("[a]"), QString(" a"), QString("a\t"),
                                  QString(StoreNames::kLongestFingerName + 1, QChar('n')),
                                  QString(StoreNames::kLongestFingerName / 3 + 1, QChar(0x6307))};
    for (const QString &name : unkeepable) {
        SCOPED_TRACE(name.left(20).toStdString());
        EXPECT_FALSE(MyIni::isValidFingerName(name));
        EXPECT_FALSE(db.Ini_FpAdd(store, "u", name, sealed("u", 2).c_str()));
        db.Ini_FpRename(store, "u", "f", name);
        EXPECT_EQ(snapshot(tmp.path()), before);
    }
    EXPECT_EQ(db.Ini_Fpdbbase(store, "u"), QStringList{"f"});
}

TEST_F(FingerStore, TheLongestNameAndInnerBlanksComeBackAndVerify)
{
    const QString longest(StoreNames::kLongestFingerName, QChar('n'));
    const QString inner = QStringLiteral("right thumb; 2");
    EXPECT_TRUE(db.Ini_FpAdd(store, alice, longest, sealed(alice, 1).c_str()));
    EXPECT_TRUE(db.Ini_FpAdd(store, alice, inner, sealed(alice, 2).c_str()));
    EXPECT_EQ(list(alice), QStringList({longest, inner}));
    expectLoaded({longest, inner}, {1, 2});
}

TEST_F(FingerStore, RenameToAnEmptyNameChangesNothing)
{
    enroll(alice, "a", 1);
    db.Ini_FpRename(store, alice, "a", "");
    EXPECT_EQ(list(alice), QStringList{"a"});
}

TEST_F(FingerStore, AFailedWriteIsReported)
{
    EXPECT_FALSE(db.Ini_FpAdd(tmp.path() + "/missing/", alice, "a", sealed(alice, 1).c_str()));
    // A user "file" that is a directory cannot be replaced, not even by root.
    ASSERT_TRUE(QDir().mkpath(store + "carol"));
    EXPECT_FALSE(db.Ini_FpAdd(store, "carol", "a", sealed("carol", 1).c_str()));
    EXPECT_TRUE(db.Ini_FpAdd(store, alice, "a", sealed(alice, 1).c_str()));
}

// The store directory is opened once: a path swapped for a link to another directory
// afterwards is not followed, so a finger is neither read from nor written into it.
TEST_F(FingerStore, AStoreDirectorySwappedAfterItWasOpenedIsNotFollowed)
{
    enroll(alice, "a", 1);
    const QByteArray dir = QDir::cleanPath(store).toLatin1();
    const QByteArray moved = dir + "-moved";
    const QByteArray planted = dir + "-planted";
    ASSERT_EQ(::rename(dir.constData(), moved.constData()), 0);
    ASSERT_EQ(::mkdir(planted.constData(), 0700), 0);
    ASSERT_EQ(::symlink(planted.constData(), dir.constData()), 0);
    writeFile(planted.toStdString() + "/" + alice.toStdString(), "[alice]\nplanted=" + sealed(alice, 9) + "\n");

    EXPECT_EQ(list(alice), QStringList{"a"});
    EXPECT_TRUE(db.Ini_FpAdd(store, alice, "b", sealed(alice, 2).c_str()));
    EXPECT_NE(readFile(moved.toStdString() + "/" + alice.toStdString()).find("\nb="), std::string::npos);
    EXPECT_EQ(readFile(planted.toStdString() + "/" + alice.toStdString()).find("\nb="), std::string::npos);
}

// Anyone who can change the store directory could put their own finger in a user's file.
TEST_F(FingerStore, AStoreDirectoryOthersCanChangeIsTightenedOrRefused)
{
    enroll(alice, "a", 1);
    const QByteArray dir = QDir::cleanPath(store).toLatin1();
    ASSERT_EQ(::chmod(dir.constData(), 0777), 0);
    EXPECT_TRUE(list(alice).isEmpty()) << "a directory others can write is not read";
    EXPECT_FALSE(db.Ini_FpAdd(store, alice, "b", sealed(alice, 2).c_str()));
    EXPECT_TRUE(MyIni::secureStoreDirectory(store));
    EXPECT_EQ(modeOf(dir.toStdString()), 0700u);
    EXPECT_EQ(list(alice), QStringList{"a"});
    // A directory others can only read still tells them who has fingers stored.
    ASSERT_EQ(::chmod(dir.constData(), 0755), 0);
    EXPECT_TRUE(MyIni::secureStoreDirectory(store));
    EXPECT_EQ(modeOf(dir.toStdString()), 0700u);

    const QString linked = tmp.path() + "/linked/";
    ASSERT_EQ(::symlink(dir.constData(), QDir::cleanPath(linked).toLatin1().constData()), 0);
    EXPECT_FALSE(MyIni::secureStoreDirectory(linked));
    EXPECT_TRUE(db.Ini_Fpdbbase(linked, alice).isEmpty());

    if (::geteuid() != 0)
        GTEST_SKIP() << "handing the directory to another user needs root";
    ASSERT_EQ(::chown(dir.constData(), 65534, 65534), 0);
    EXPECT_FALSE(MyIni::secureStoreDirectory(store));
    EXPECT_TRUE(list(alice).isEmpty());
    EXPECT_FALSE(db.Ini_FpAdd(store, alice, "b", sealed(alice, 2).c_str()));
}

TEST_F(FingerStore, EveryOperationWaitsForTheStoreMutex)
{
    enroll(alice, "a", 1);
    const std::vector<std::pair<const char *, std::function<void()>>> operations = {
        {"init", [&] { db.Init_fingerdb(store, "bob"); }},
        {"list", [&] { db.Ini_Fpdbbase(store, alice); }},
        {"add", [&] { enroll(alice, "b", 2); }},
        {"delete", [&] { db.Ini_FpDelete(store, alice, "b"); }},
        {"delete all", [&] { db.Ini_FpDeleteAll(store, "bob"); }},
        {"rename", [&] { db.Ini_FpRename(store, alice, "a", "c"); }},
        {"names", [&] { db.Ini_FpEmpty(store + "names", alice); }},
    };
    for (const auto &[name, operation] : operations) {
        std::atomic<bool> done{false};
        MyIni::storeMutex().lock();
        std::thread worker([&] {
            operation();
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(done) << name << " ran while the store was held";
        MyIni::storeMutex().unlock();
        worker.join();
        EXPECT_TRUE(done) << name;
    }
}

TEST_F(FingerStore, ConcurrentCallersLoseNoFinger)
{
    std::vector<std::thread> callers;
    for (int t = 0; t < 2; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i)
                enroll(alice, QString("t%1-%2").arg(t).arg(i), static_cast<unsigned>(100 * t + i + 1));
        });
    }
    callers.emplace_back([&] {
        for (int i = 0; i < 15; ++i) {
            MyIni lister;
            lister.Ini_Fpdbbase(store, alice);
        }
    });
    for (auto &caller : callers)
        caller.join();

    char keys[4096];
    const size_t n = MyIniTestAccess::read("alice", nullptr, nullptr, keys, sizeof(keys), fileOf(alice).c_str());
    size_t count = 0;
    for (size_t at = 0; at <= n && keys[at]; at += std::strlen(keys + at) + 1)
        ++count;
    EXPECT_EQ(count, 30u);
}

} // namespace
