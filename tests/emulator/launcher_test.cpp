// qfm-emulator running a program against the module, scripted through qfm-emuctl.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

// posix_spawn is handed this environment, so each child runs with the test's own.
extern char** environ;

namespace {

// A child process with its standard output on a pipe; killed with its own children and
// reaped if still running.
class Process {
public:
    // The parent keeps only the read end. O_CLOEXEC keeps both ends out of the child except for
    // the copy on its standard output, and closing the write end here lets output() see end of
    // file once the child's group exits.
    explicit Process(std::vector<std::string> args)
    {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        // A group of its own, so that a failed test leaves none of its children behind.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        // posix_spawn takes argv[0] as a path and does not search PATH; if the spawn fails, pid_
        // stays -1 and started() is false.
        if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        close(pipeFds[1]);
        output_ = pipeFds[0];
    }
    ~Process()
    {
        if (pid_ > 0) {
            // A negative pid signals the whole process group, the child's own and everything it
            // started.
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0)
            close(output_);
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Exit status as a shell reports it (128 + signal when killed).
    int wait()
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Reads until end of file, so it returns only after every holder of the write end has closed
    // it; the tests call it after wait().
    std::string output()
    {
        std::string text;
        char buffer[256];
        for (ssize_t n; (n = read(output_, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
};

struct Reply {
    int status;
    std::string line;
};

// Runs the control tool with the socket and command words, waits for it to exit, then reads its
// reply; status -1 means it could not be started.
Reply emuctl(const std::vector<std::string>& args)
{
    std::vector<std::string> command = {QFM_EMUCTL};
    command.insert(command.end(), args.begin(), args.end());
    Process ctl(command);
    Reply reply{-1, {}};
    if (!ctl.started())
        return reply;
    reply.status = ctl.wait();
    reply.line = ctl.output();
    return reply;
}

// A raw connection to the control socket that stays open between commands.
class ControlConnection {
public:
    ControlConnection() = default;
    ControlConnection(const ControlConnection&) = delete;
    ControlConnection& operator=(const ControlConnection&) = delete;
    ~ControlConnection() { disconnect(); }

    // The address starts zeroed, so a path shorter than sun_path is always followed by a
    // terminator; a longer one is refused before any socket is made.
    bool connectTo(const std::string& path)
    {
        disconnect();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path)
            return false;
        path.copy(address.sun_path, path.size());
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return fd_ >= 0 && connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }

    // Sends one command and reads its reply line; empty when none comes. The wait is
    // bounded only so that a server that never answers fails the test instead of hanging it.
    std::string ask(const std::string& command)
    {
        const std::string line = command + "\n";
        if (fd_ < 0 || write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return {};
        std::string reply;
        char c = 0;
        pollfd readable{fd_, POLLIN, 0};
        // Reading one byte at a time stops exactly at the newline, so nothing of a later reply is
        // taken from the socket; each byte may wait up to 30 seconds.
        while (poll(&readable, 1, 30000) == 1 && read(fd_, &c, 1) == 1) {
            reply += c;
            if (c == '\n')
                break;
        }
        return reply;
    }

    void disconnect()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

class LauncherTest : public ::testing::Test {
protected:
    // Each test gets its own temporary directory, so the control socket path never collides with
    // another run.
    void SetUp() override
    {
        char pattern[] = "/tmp/qfm-launcher-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        socket_ = dir_ + "/control";
    }
    void TearDown() override
    {
        unlink(socket_.c_str());
        rmdir(dir_.c_str());
    }

    // Checks every 10 ms, up to 2000 times, about 20 seconds, for the launcher to create the
    // control socket.
    bool socketAppears() const
    {
        struct stat info;
        for (int i = 0; i < 2000; ++i) {
            if (stat(socket_.c_str(), &info) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Polls the state until it shows `text`, as the child's requests arrive in their own time.
    bool stateShows(const std::string& text) const
    {
        for (int i = 0; i < 2000; ++i) {
            if (emuctl({socket_, "state"}).line.find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string dir_;
    std::string socket_;
};

TEST_F(LauncherTest, ChildTalksToTheModuleWhileTheSensorIsScripted)
{
    // The probe initialises and opens the module, waits for a finger, then exits with status 7 and
    // prints the score it read.
    Process launcher({QFM_EMULATOR, "--control", socket_, "--", QFM_PROBE, "capture", "7"});
    ASSERT_TRUE(launcher.started());
    ASSERT_TRUE(socketAppears());

    const Reply first = emuctl({socket_, "state"});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.line.rfind("ok sensor=none open=", 0), 0u) << first.line;
    EXPECT_TRUE(stateShows("initialised=1")) << "the child's commands reach the module";
    EXPECT_TRUE(stateShows("open=1"));

    // A refused command makes qfm-emuctl exit 1 with an "error: " line, for bad arguments, a
    // disallowed fault phase and an unknown word alike.
    const Reply refused = emuctl({socket_, "press", "0"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.line.rfind("error: ", 0), 0u) << refused.line;
    EXPECT_EQ(emuctl({socket_, "fault", "0x100F", "csw-residue@response-data"}).status, 1);
    EXPECT_EQ(emuctl({socket_, "bogus"}).status, 1);

    // The press is what the probe waits for: it then exits 7 and prints the pressed score, 90.
    const Reply press = emuctl({socket_, "press", "42", "90"});
    EXPECT_EQ(press.status, 0);
    EXPECT_EQ(press.line, "ok\n");
    EXPECT_EQ(launcher.wait(), 7) << "the child's exit status";
    EXPECT_EQ(launcher.output(), "score=90\n");

    struct stat info;
    EXPECT_NE(stat(socket_.c_str(), &info), 0) << "the control socket is removed at exit";
    // Once the socket has been removed, qfm-emuctl exits 2.
    EXPECT_EQ(emuctl({socket_, "state"}).status, 2);
}

TEST_F(LauncherTest, ChosenStatusWordReachesTheChild)
{
    Process launcher({QFM_EMULATOR, "--control", socket_, "--", QFM_PROBE, "capture", "9"});
    ASSERT_TRUE(launcher.started());
    ASSERT_TRUE(socketAppears());
    ASSERT_TRUE(stateShows("initialised=1"));
    // The probe waits for a capture answered with 1; the sensor stays empty.
    EXPECT_EQ(emuctl({socket_, "fault", "0x100F", "status=1"}).line, "ok\n");
    // The probe reads the empty sensor's image as a finger, so its printed score stays below 50.
    EXPECT_EQ(launcher.wait(), 9);
    const std::string output = launcher.output();
    ASSERT_EQ(output.rfind("score=", 0), 0u) << output;
    EXPECT_LT(std::stoi(output.substr(6)), 50) << "the empty sensor's image, announced as a finger";
}

TEST_F(LauncherTest, SignalsReachTheChild)
{
    Process launcher({QFM_EMULATOR, "--control", socket_, "--", QFM_PROBE, "sleep"});
    ASSERT_TRUE(launcher.started());
    ASSERT_TRUE(socketAppears());
    ASSERT_TRUE(stateShows("open=1")) << "the child is running";
    // SIGTERM goes to the launcher's pid alone, and its exit status must still report that signal.
    kill(launcher.pid(), SIGTERM);
    EXPECT_EQ(launcher.wait(), 128 + SIGTERM);
}

// Clients that stay connected each keep their own answers coming: a scripting harness
// may hold several connections at once, and none may wait for another to leave.
TEST_F(LauncherTest, EveryConnectedControlClientIsAnswered)
{
    Process launcher({QFM_EMULATOR, "--control", socket_, "--", QFM_PROBE, "sleep"});
    ASSERT_TRUE(launcher.started());
    ASSERT_TRUE(socketAppears());
    ASSERT_TRUE(stateShows("open=1"));

    constexpr int kClients = 12;
    // Twelve connections are built in place, as they cannot be copied; every one connects before
    // any of them asks, so all twelve are open at once in each of three rounds.
    std::vector<ControlConnection> clients(kClients);
    for (int round = 0; round < 3; ++round) {
        for (ControlConnection& client : clients)
            ASSERT_TRUE(client.connectTo(socket_));
        for (int i = 0; i < kClients; ++i) {
            const std::string reply = clients[i].ask("state");
            ASSERT_EQ(reply.rfind("ok sensor=none open=1", 0), 0u) << "client " << i << " in round " << round
                                                                    << ": '" << reply << "'";
        }
        for (ControlConnection& client : clients)
            client.disconnect();
    }
    EXPECT_EQ(emuctl({socket_, "state"}).status, 0);
    kill(launcher.pid(), SIGTERM);
    EXPECT_EQ(launcher.wait(), 128 + SIGTERM) << "the launcher outlived its clients";
}

TEST_F(LauncherTest, BadArgumentsAreRefused)
{
    // No program gives 2, a program that does not exist gives 127, and each bad --capture-ms value
    // gives 2.
    Process noProgram({QFM_EMULATOR, "--control", socket_});
    ASSERT_TRUE(noProgram.started());
    EXPECT_EQ(noProgram.wait(), 2);
    Process missing({QFM_EMULATOR, "--", dir_ + "/no-such-program"});
    ASSERT_TRUE(missing.started());
    EXPECT_EQ(missing.wait(), 127);
    for (const char* captureMs : {"-1", "10001", "ten", "5ms", ""}) {
        Process badCapture({QFM_EMULATOR, "--capture-ms", captureMs, "--", QFM_PROBE, "sleep"});
        ASSERT_TRUE(badCapture.started());
        EXPECT_EQ(badCapture.wait(), 2) << "--capture-ms '" << captureMs << "'";
    }
}

TEST_F(LauncherTest, ChosenCaptureTimeStillCapturesTheFinger)
{
    // A capture time of 0 still lets the pressed finger through, with the same exit status and
    // score as the default.
    Process launcher({QFM_EMULATOR, "--capture-ms", "0", "--control", socket_, "--", QFM_PROBE, "capture", "7"});
    ASSERT_TRUE(launcher.started());
    ASSERT_TRUE(socketAppears());
    ASSERT_TRUE(stateShows("initialised=1"));
    EXPECT_EQ(emuctl({socket_, "press", "42", "90"}).line, "ok\n");
    EXPECT_EQ(launcher.wait(), 7);
    EXPECT_EQ(launcher.output(), "score=90\n");
}

}  // namespace
