// The library log: switches, the file's creation, the line format and its bounds.
#include "Log.h"
#include "QFM_Interface.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Each test runs with the scratch-directory base in place, and TearDown clears the two logging
// switches after it, so a test that sets them leaves nothing behind for the next.
class LibraryLog : public qfm::test::InScratchDir, public ::testing::Test {
protected:
    void TearDown() override
    {
        // Both switches are cleared directly rather than through SetLog, so no version line is
        // written while tearing down.
        g_debuglog = 0;
        g_filelog = 0;
    }
};

// Matches the bracketed local date and time plus one space that begins every log line; its six
// capture groups feed stampTime. The literal is 22 characters long: bracket, 10 for the date,
// space, 8 for the time, bracket, space.
const char *const kStamp = R"(\[(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\] )";

// Turns the six captured fields back into a time_t, reading them as local time, so a test can
// check that a stamp falls between two calls to std::time.
std::time_t stampTime(const std::smatch &m)
{
    std::tm local{};
    // struct tm counts years from 1900 and months from 0, so both fields are shifted before
    // mktime.
    local.tm_year = std::stoi(m[1]) - 1900;
    local.tm_mon = std::stoi(m[2]) - 1;
    local.tm_mday = std::stoi(m[3]);
    local.tm_hour = std::stoi(m[4]);
    local.tm_min = std::stoi(m[5]);
    local.tm_sec = std::stoi(m[6]);
    // A value of -1 lets mktime work out daylight saving itself, so a stamp taken near a clock
    // change still converts to the right instant.
    local.tm_isdst = -1;
    return std::mktime(&local);
}

TEST_F(LibraryLog, FileIsCreatedButLeftEmptyWithBothSwitchesOff)
{
    char path[] = "qfmlog.txt";
    CaptureStdout();
    // Even with both switches off, WriteLog reports 1, prints nothing, and still creates the file,
    // which stays empty.
    EXPECT_EQ(WriteLog(path, "nothing %d\n", 1), 1);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_TRUE(logExists());
    EXPECT_EQ(logText(), "");
}

TEST_F(LibraryLog, VersionLineGoesToFileAndConsoleWithLocalTimeStamp)
{
    // The stamp has whole seconds and std::time truncates, so a correct stamp always lies between
    // before and after.
    const std::time_t before = std::time(nullptr);
    CaptureStdout();
    // SetLog with both switches on writes the version line itself. The regex requires the location
    // tag to name Log.cpp, the function SetLog and a line number.
    SetLog(1, 1);
    const std::string console = GetCapturedStdout();
    const std::time_t after = std::time(nullptr);

    const std::string text = logText();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, std::regex(kStamp + std::string(R"(\[\S*Log\.cpp SetLog\(\d+\)\]:Version 1\.0\.0\.4)"))))
        << text;
    EXPECT_GE(stampTime(m), before);
    EXPECT_LE(stampTime(m), after);
    // The console copy gets a line break that the file copy lacks.
    EXPECT_EQ(console, text + "\n");
}

TEST_F(LibraryLog, NoLineBreakIsAddedToTheFile)
{
    // The file switch is on and the console is off, but the version line is still written first,
    // as the pattern below shows.
    SetLog(0, 1);
    char path[] = "qfmlog.txt";
    WriteLog(path, "first\n");
    WriteLog(path, "second %s", "part");
    WriteLog(path, " third\n");
    const std::string pattern = std::string(kStamp) + R"(\[\S*Log\.cpp SetLog\(\d+\)\]:Version 1\.0\.0\.4)" + kStamp +
                                "first\n" + kStamp + "second part" + kStamp + " third\n";
    EXPECT_TRUE(std::regex_match(logText(), std::regex(pattern))) << logText();
}

TEST_F(LibraryLog, FileSwitchOffStillEchoesToConsole)
{
    // The console is on and the file is off: the echo still gets a stamp and a trailing newline,
    // while the file stays empty.
    SetLog(1, 0);
    char path[] = "qfmlog.txt";
    CaptureStdout();
    WriteLog(path, "to the console");
    EXPECT_TRUE(std::regex_match(GetCapturedStdout(), std::regex(kStamp + std::string("to the console\n"))));
    EXPECT_EQ(logText(), "");
}

TEST_F(LibraryLog, UnopenableFileReturnsZeroAfterTheEcho)
{
    // The switches are set directly so that no version line goes through the unopenable path.
    g_debuglog = 1;
    g_filelog = 1;
    char path[] = "no-such-dir/qfmlog.txt";
    CaptureStdout();
    // Opening fails because the directory does not exist. The echo has already gone to the
    // console, so the message is not lost from view.
    EXPECT_EQ(WriteLog(path, "lost"), 0);
    EXPECT_NE(GetCapturedStdout().find("lost"), std::string::npos);
}

// The tool runs as root, possibly in a directory others can write: a planted link
// must neither receive lines nor create the file it names.
TEST_F(LibraryLog, LinkNamedLikeTheLogIsRefused)
{
    struct Case {
        const char *what;
        bool victimExists;
        int fileSwitch;
    };
    // The second case shows that a link is refused even with the file switch off, when WriteLog
    // would otherwise still create the file.
    for (const Case &c : {Case{"existing file, logging on", true, 1}, Case{"missing file, logging off", false, 0}}) {
        SCOPED_TRACE(c.what);
        // The target lives in a separate scratch directory, so that any write to it can only have
        // come through the link.
        qfm::test::ScratchDir elsewhere;
        const std::filesystem::path victim = elsewhere.path() / "victim";
        if (c.victimExists)
            std::ofstream(victim) << "precious\n";
        // This removes the link or file left by the previous iteration; create_symlink fails if
        // the name already exists.
        std::filesystem::remove("qfmlog.txt");
        std::filesystem::create_symlink(victim, "qfmlog.txt");
        g_filelog = c.fileSwitch;
        char path[] = "qfmlog.txt";

        EXPECT_EQ(WriteLog(path, "through the link"), QFM_LOG_UNWRITABLE);
        EXPECT_EQ(std::filesystem::exists(victim), c.victimExists);
        EXPECT_EQ(readFile(victim), c.victimExists ? "precious\n" : "");
        // The link itself must be neither replaced nor removed.
        EXPECT_TRUE(std::filesystem::is_symlink("qfmlog.txt"));
    }
}

// The tool runs as root from folders others may write: only a regular file of its own
// with no second name takes lines. A FIFO (with or without a reader), another user's
// file and a second name of a file elsewhere are refused at once and stay unwritten.
TEST_F(LibraryLog, OnlyARegularFileOfTheCallersOwnTakesLines)
{
    enum class Planted { FifoAlone, FifoWithReader, OtherUsersFile, SecondName };
    struct Case {
        const char *what;
        Planted planted;
    };
    for (const Case &c : {Case{"FIFO without a reader", Planted::FifoAlone},
                          Case{"FIFO with a reader", Planted::FifoWithReader},
                          Case{"another user's file", Planted::OtherUsersFile},
                          Case{"second name of a file elsewhere", Planted::SecondName}}) {
        SCOPED_TRACE(c.what);
        // Handing a file to another owner needs root, so without it this case is skipped with a
        // note.
        if (c.planted == Planted::OtherUsersFile && geteuid() != 0) {
            std::cout << "not run without root (chown): " << c.what << "\n";
            continue;
        }
        qfm::test::ScratchDir elsewhere;
        const std::filesystem::path victim = elsewhere.path() / "victim";
        std::filesystem::remove("qfmlog.txt");
        // A value of -1 means no reader; only the FIFO-with-reader case opens one.
        int reader = -1;
        switch (c.planted) {
        case Planted::FifoAlone:
        case Planted::FifoWithReader:
            // With no reader, a blocking open for writing would wait forever, so this case also
            // checks that refusal comes at once.
            ASSERT_EQ(mkfifo("qfmlog.txt", 0600), 0);
            if (c.planted == Planted::FifoWithReader)
                reader = open("qfmlog.txt", O_RDONLY | O_NONBLOCK);
            break;
        case Planted::OtherUsersFile:
            std::ofstream(victim) << "precious\n";
            std::filesystem::rename(victim, "qfmlog.txt");
            // The effective uid is 0 here, so after chown the file no longer belongs to the
            // caller.
            ASSERT_EQ(chown("qfmlog.txt", 65534, 65534), 0);
            break;
        case Planted::SecondName:
            std::ofstream(victim) << "precious\n";
            // The hard link gives the victim a second name, so its link count is 2.
            std::filesystem::create_hard_link(victim, "qfmlog.txt");
            break;
        }
        g_filelog = 1;
        char path[] = "qfmlog.txt";

        EXPECT_EQ(WriteLog(path, "planted"), QFM_LOG_UNWRITABLE);
        if (reader >= 0) {
            char received[64];
            // A read of 0 is end of file: nothing was written and no writer still holds the FIFO
            // open.
            EXPECT_EQ(read(reader, received, sizeof received), 0) << "the FIFO's reader received a line";
            close(reader);
        }
        if (c.planted == Planted::OtherUsersFile) {
            EXPECT_EQ(readFile("qfmlog.txt"), "precious\n");
        } else if (c.planted == Planted::SecondName) {
            EXPECT_EQ(readFile(victim), "precious\n");
        }
    }
}

// A new log is its owner's alone, whatever the umask.
TEST_F(LibraryLog, NewFileIsReadableByItsOwnerOnly)
{
    // With the umask at 0, the 0600 result can only come from the library's own mode. The old mask
    // is restored right away so that later tests are unaffected.
    const mode_t previous = umask(0);
    char path[] = "qfmlog.txt";
    const int written = WriteLog(path, "first line");
    umask(previous);

    EXPECT_EQ(written, QFM_OK);
    struct stat status {};
    ASSERT_EQ(stat("qfmlog.txt", &status), 0);
    // Masking with 07777 drops the file-type bits but keeps the setuid, setgid and sticky bits, so
    // any of those would fail the check too.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(LibraryLog, OverlongMessageIsCutAtTheLineBuffer)
{
    g_filelog = 1;
    char path[] = "qfmlog.txt";
    const std::string message(5000, 'x');
    EXPECT_EQ(WriteLog(path, "%s%s", message.c_str(), "END"), 1);
    const std::string text = logText();
    // The line is cut at 2047 bytes in all, so END is lost. The first 22 bytes are the stamp, and
    // the remaining 2025 are all x.
    EXPECT_EQ(text.size(), 2047u);
    EXPECT_EQ(text.substr(22), std::string(2047 - 22, 'x'));
}

// A failing command names the command module's source, the exported function and the line.
TEST_F(LibraryLog, CommandFailureLineNamesFileFunctionAndLine)
{
    g_filelog = 1;
    unsigned char info[32] = {};
    // This fixture never opened a module, so handle 3 reaches no device, and the failure is
    // logged.
    EXPECT_EQ(CmdGetSysinfo(3, 0, info), QFM_ERR_NO_DEVICE);
    EXPECT_TRUE(std::regex_match(
        logText(), std::regex(kStamp + std::string(R"(\[/\S*/PCommand\.cpp CmdGetSysinfo\(\d+\)\]:SendCommand function is error!\n)"))))
        << logText();
}

}  // namespace
