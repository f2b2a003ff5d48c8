// qfm-emulator: runs one program against an emulated QFM01 module.
#include "control_socket.h"
#include "emulated_module.h"
#include "number_text.h"
#include "recorded_traffic.h"
#include "usbfs_front_end.h"
#include "wire_text.h"

#include <glib-unix.h>
#include <glib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

constexpr char kUsage[] =
    "usage: qfm-emulator [--control SOCKET] [--presses N] [--capture-ms MS] [--verbose] -- PROGRAM [ARGS...]\n"
    "       qfm-emulator --replay RECORDING -- PROGRAM [ARGS...]\n"
    "With --replay, the module answers as it did in the recording (see wire_text.h), and the\n"
    "launcher fails unless the program made exactly the requests recorded.\n";

struct Arguments {
    std::string control;
    std::string replay;
    // Default when --presses is absent; the option accepts 1 to 100.
    int presses = 3;
    // Empty unless --capture-ms is given, and only then does runEmulated override the module's
    // capture time.
    std::optional<long> captureMs;
    bool verbose = false;
    std::vector<std::string> program;
};

std::optional<Arguments> parse(int argc, char** argv)
{
    Arguments args;
    int i = 1;
    // Options end at the first "--"; everything after it is the program and its arguments.
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const std::string option = argv[i];
        if (option == "--verbose") {
            args.verbose = true;
        } else if (option == "--control" && i + 1 < argc) {
            args.control = argv[++i];
        } else if (option == "--replay" && i + 1 < argc) {
            args.replay = argv[++i];
        } else if (option == "--presses" && i + 1 < argc) {
            const auto presses = qfm::emu::number(argv[++i], 1, 100);
            if (!presses)
                return std::nullopt;
            args.presses = static_cast<int>(*presses);
        } else if (option == "--capture-ms" && i + 1 < argc) {
            const auto ms = qfm::emu::number(argv[++i], 0, 10000);
            if (!ms)
                return std::nullopt;
            args.captureMs = static_cast<long>(*ms);
        } else {
            return std::nullopt;
        }
    }
    // The ++i skips the "--" itself. Without any "--", i is already argc, so program stays empty
    // and parsing fails below.
    for (++i; i < argc; ++i)
        args.program.emplace_back(argv[i]);
    // A program is required, and --replay and --control cannot be combined.
    if (args.program.empty() || (!args.replay.empty() && !args.control.empty()))
        return std::nullopt;
    return args;
}

// Our environment plus what makes the child see the testbed; the launcher's own stays as it was.
// Libraries preloaded already come before umockdev's, so that a recorder among them sees
// the program's requests on the node before umockdev takes them.
std::vector<std::string> childEnvironment(const std::string& testbed)
{
    std::vector<std::string> environment;
    std::string preload = "libumockdev-preload.so.0";
    // verify_asan_link_order=0 stops an ASan-built child from rejecting umockdev's preload library
    // ahead of its runtime.
    std::string asan = "verify_asan_link_order=0";
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable = *entry;
        // substr(11) and substr(13) drop the variable name and its equals sign, so inherited
        // values stay in front of the ones added here.
        if (variable.rfind("LD_PRELOAD=", 0) == 0)
            preload = variable.substr(11) + ":" + preload;
        else if (variable.rfind("ASAN_OPTIONS=", 0) == 0)
            asan = variable.substr(13) + ":" + asan;
        else if (variable.rfind("UMOCKDEV_DIR=", 0) != 0)
            environment.push_back(variable);
    }
    environment.push_back("LD_PRELOAD=" + preload);
    environment.push_back("UMOCKDEV_DIR=" + testbed);
    environment.push_back("ASAN_OPTIONS=" + asan);
    return environment;
}

// The pointers point into `strings`, so the strings must outlive the result; the trailing null
// ends the array as exec-style calls expect.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> result;
    for (auto& s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

struct Child {
    GPid pid = 0;
    // Stays 1 if the child's status is neither a normal exit nor a signal.
    int exitCode = 1;
    GMainLoop* loop = nullptr;
};

void childEnded(GPid pid, gint status, gpointer data)
{
    auto* child = static_cast<Child*>(data);
    if (WIFEXITED(status))
        child->exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        child->exitCode = 128 + WTERMSIG(status);
    g_spawn_close_pid(pid);
    g_main_loop_quit(child->loop);
}

template <int Signal>
gboolean forward(gpointer data)
{
    // Returning G_SOURCE_CONTINUE keeps the handler in place, so later signals are forwarded too.
    kill(static_cast<Child*>(data)->pid, Signal);
    return G_SOURCE_CONTINUE;
}

// Runs the program against the testbed and returns its exit status, passing on the
// signals that ask the launcher to end.
int runProgram(std::vector<std::string> program, const std::string& testbed)
{
    std::vector<std::string> environment = childEnvironment(testbed);
    std::vector<char*> argvChild = pointers(program);
    std::vector<char*> envChild = pointers(environment);
    Child child;
    GError* error = nullptr;
    // DO_NOT_REAP_CHILD leaves reaping to the child watch added below. SEARCH_PATH_FROM_ENVP looks
    // up the program in the PATH of the child's environment.
    if (!g_spawn_async(nullptr, argvChild.data(), envChild.data(),
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH_FROM_ENVP | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                       nullptr, &child.pid, &error)) {
        std::fprintf(stderr, "qfm-emulator: cannot start %s: %s\n", program[0].c_str(), error->message);
        g_error_free(error);
        // 127 is the shell's status for a command that could not be run.
        return 127;
    }
    child.loop = g_main_loop_new(nullptr, FALSE);
    g_child_watch_add(child.pid, childEnded, &child);
    const guint signals[] = {g_unix_signal_add(SIGTERM, forward<SIGTERM>, &child),
                             g_unix_signal_add(SIGINT, forward<SIGINT>, &child),
                             g_unix_signal_add(SIGHUP, forward<SIGHUP>, &child)};
    g_main_loop_run(child.loop);
    // The signal sources hold a pointer to the local child, so they are removed before it goes out
    // of scope.
    for (guint source : signals)
        g_source_remove(source);
    g_main_loop_unref(child.loop);
    return child.exitCode;
}

int runEmulated(const Arguments& args)
{
    qfm::emu::ModuleOptions options;
    options.pressesNeeded = args.presses;
    options.verbose = args.verbose;
    if (args.captureMs)
        options.captureTime = std::chrono::milliseconds(*args.captureMs);
    // The module and the optional control socket live until runProgram returns; the socket is
    // destroyed first, in reverse order of creation.
    qfm::emu::EmulatedModule module(options);
    std::unique_ptr<qfm::emu::ControlSocket> control;
    if (!args.control.empty())
        control = std::make_unique<qfm::emu::ControlSocket>(module, args.control);
    return runProgram(args.program, module.testbedDir());
}

int runReplay(const Arguments& args)
{
    qfm::emu::RecordedTraffic recording(qfm::emu::readWireRecording(args.replay));
    qfm::emu::UsbfsFrontEnd frontEnd(recording);
    const int status = runProgram(args.program, frontEnd.testbedDir());
    std::fprintf(stderr, "qfm-emulator: replayed %zu of the %zu requests recorded in %s\n", recording.served(),
                 recording.recorded(), args.replay.c_str());
    const std::string divergence = recording.divergence();
    if (!divergence.empty())
        std::fprintf(stderr, "qfm-emulator: the program left the recording: %s\n", divergence.c_str());
    if (status != 0)
        return status;
    // A nonzero status from the program wins. Otherwise, success needs no divergence and every
    // recorded request served: 40 served out of 42 gives 1.
    return divergence.empty() && recording.served() == recording.recorded() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::optional<Arguments> args = parse(argc, argv);
    if (!args) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    try {
        // Exceptions thrown while setting up either mode are reported and exit with 1.
        return args->replay.empty() ? runEmulated(*args) : runReplay(*args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qfm-emulator: %s\n", e.what());
        return 1;
    }
}
