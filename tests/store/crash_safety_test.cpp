#include "MyIniTestAccess.h"
#include "StoreFiles.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <csignal>
#include <random>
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

TEST_F(StoreCrashSafety, KilledRewriteLeavesOldOrNewFile)
{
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
                writer.Ini_FpAdd(store, alice, "f0", (i % 2 ? oldValue : newValue).c_str());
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
        ASSERT_TRUE(now == oldContent || now == newContent)
            << "round " << round << ": " << now.size() << " bytes, neither the old nor the new file";
    }
}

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
