// qfm-emulator: runs one program against an emulated QFM01 module.
#include "control_socket.h"
#include "emulated_module.h"
#include "number_text.h"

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
    "usage: qfm-emulator [--control SOCKET] [--presses N] [--capture-ms MS] [--verbose] -- PROGRAM [ARGS...]\n";

struct Arguments {
    std::string control;
    int presses = 3;
    std::optional<long> captureMs;
    bool verbose = false;
    std::vector<std::string> program;
};

std::optional<Arguments> parse(int argc, char** argv)
{
    Arguments args;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const std::string option = argv[i];
        if (option == "--verbose") {
            args.verbose = true;
        } else if (option == "--control" && i + 1 < argc) {
            args.control = argv[++i];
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
    for (++i; i < argc; ++i)
        args.program.emplace_back(argv[i]);
    if (args.program.empty())
        return std::nullopt;
    return args;
}

// Our environment plus what makes the child see the testbed; the launcher's own stays as it was.
std::vector<std::string> childEnvironment(const std::string& testbed)
{
    std::vector<std::string> environment;
    std::string preload = "libumockdev-preload.so.0";
    std::string asan = "verify_asan_link_order=0";
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable = *entry;
        if (variable.rfind("LD_PRELOAD=", 0) == 0)
            preload += ":" + variable.substr(11);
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
    kill(static_cast<Child*>(data)->pid, Signal);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::optional<Arguments> args = parse(argc, argv);
    if (!args) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    qfm::emu::ModuleOptions options;
    options.pressesNeeded = args->presses;
    options.verbose = args->verbose;
    if (args->captureMs)
        options.captureTime = std::chrono::milliseconds(*args->captureMs);
    try {
        qfm::emu::EmulatedModule module(options);
        std::unique_ptr<qfm::emu::ControlSocket> control;
        if (!args->control.empty())
            control = std::make_unique<qfm::emu::ControlSocket>(module, args->control);

        std::vector<std::string> program = args->program;
        std::vector<std::string> environment = childEnvironment(module.testbedDir());
        std::vector<char*> argvChild = pointers(program);
        std::vector<char*> envChild = pointers(environment);
        Child child;
        GError* error = nullptr;
        if (!g_spawn_async(nullptr, argvChild.data(), envChild.data(),
                           static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH_FROM_ENVP | G_SPAWN_DO_NOT_REAP_CHILD),
                           nullptr, nullptr, &child.pid, &error)) {
            std::fprintf(stderr, "qfm-emulator: cannot start %s: %s\n", program[0].c_str(), error->message);
            g_error_free(error);
            return 127;
        }
        child.loop = g_main_loop_new(nullptr, FALSE);
        g_child_watch_add(child.pid, childEnded, &child);
        const guint signals[] = {g_unix_signal_add(SIGTERM, forward<SIGTERM>, &child),
                                 g_unix_signal_add(SIGINT, forward<SIGINT>, &child),
                                 g_unix_signal_add(SIGHUP, forward<SIGHUP>, &child)};
        g_main_loop_run(child.loop);
        for (guint source : signals)
            g_source_remove(source);
        g_main_loop_unref(child.loop);
        return child.exitCode;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qfm-emulator: %s\n", e.what());
        return 1;
    }
}
