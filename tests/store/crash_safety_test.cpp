#include "MyIniTestAccess.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <csignal>
#include <random>
#include <set>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class StoreCrashSafety : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        // Ten fingers make the file span several pages, so no rewrite is a single write.
        for (int i = 9; i >= 0; --i)
            db.Ini_FpAdd(store, alice, QString("f%1").arg(i), std::string(1388, char('a' + i)).c_str());
        db.Ini_FpAdd(store, alice, "f0", newValue.c_str());
        newContent = readFile(path);
        db.Ini_FpAdd(store, alice, "f0", oldValue.c_str());
        oldContent = readFile(path);
        ASSERT_NE(oldContent, newContent);
    }

    QTemporaryDir tmp;
    const QString store = tmp.path() + "/";
    const QString alice = QStringLiteral("alice");
    const std::string path = (store + alice).toStdString();
    const std::string oldValue = std::string(1388, 'o');
    const std::string newValue = std::string(700, 'n');
    std::string oldContent;
    std::string newContent;
    MyIni db;
};

struct CrashCase {
    const char *name;
    // Change number i of the writer's endless series; every two changes bring the file
    // back to what it was after the first two.
    void (*change)(MyIni &db, const QString &store, unsigned i, const std::string &oldValue,
                   const std::string &newValue);
};

class KilledRewrite : public StoreCrashSafety, public ::testing::WithParamInterface<CrashCase>
{ };

TEST_P(KilledRewrite, LeavesTheFileAsBeforeOrAfterAChange)
{
    const auto change = GetParam().change;
    // What the file may hold: as it was, after the first change and after the second.
    std::set<std::string> whole{readFile(path)};
    for (unsigned i = 0; i < 2; ++i) {
        change(db, store, i, oldValue, newValue);
        whole.insert(readFile(path));
    }
    ASSERT_GE(whole.size(), 2u) << "the changes change nothing";

    std::mt19937 rng(20261212);
    std::uniform_int_distribution<useconds_t> delay(0, 8000);
    for (int round = 0; round < 150; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            MyIni writer;
            for (unsigned i = 0;; ++i) {
                change(writer, store, i, oldValue, newValue);
                if (i == 0 && ::write(ready[1], "r", 1) != 1)
                    ::_exit(1);
            }
        }
        ::close(ready[1]);
        char byte = 0;
        const ssize_t got = ::read(ready[0], &byte, 1);   // the child is inside its rewrite loop
        ::close(ready[0]);
        ::usleep(delay(rng));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_EQ(got, 1) << "the writer died before its first rewrite";
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        const std::string now = readFile(path);
        ASSERT_TRUE(whole.count(now))
            << "round " << round << ": " << now.size() << " bytes, not the file before or after a change";
    }
}

INSTANTIATE_TEST_SUITE_P(Store, KilledRewrite,
    ::testing::Values(
        CrashCase{"Enrolment",
                  [](MyIni &db, const QString &store, unsigned i, const std::string &oldValue,
                     const std::string &newValue) {
                      db.Ini_FpAdd(store, "alice", "f0", (i % 2 ? oldValue : newValue).c_str());
                  }},
        // A rename removes one name and adds the other: never the one without the other.
        CrashCase{"Rename",
                  [](MyIni &db, const QString &store, unsigned i, const std::string &, const std::string &) {
                      db.Ini_FpRename(store, "alice", i % 2 ? "g0" : "f0", i % 2 ? "f0" : "g0");
                  }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(StoreCrashSafety, FailedRewriteKeepsOldFileAndReportsIt)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Files may not grow past 4 KiB: the rewrite cannot be written in full.
        const struct rlimit limit = {4096, 4096};
        std::signal(SIGXFSZ, SIG_IGN);
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(2);
        const BOOL result = MyIniTestAccess::write("alice", "f0", std::string(2000, 'x').c_str(), path.c_str());
        ::_exit(result == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a rewrite that was not stored must not report success";
    EXPECT_EQ(readFile(path), oldContent);
    EXPECT_EQ(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"alice"});
}

} // namespace
