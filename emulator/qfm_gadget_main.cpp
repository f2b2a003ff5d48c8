// qfm-gadget: the emulated QFM01 module as a USB gadget on this machine's gadgetfs, with
// its control commands read from a character device (the VM test's virtio-serial port).
#include "control_port.h"
#include "emulated_module.h"
#include "gadget_front_end.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace {

constexpr char kUsage[] =
    "usage: qfm-gadget [--gadgetfs DIR] [--controller NAME] [--control-port DEVICE] [--verbose]\n"
    "  defaults: --gadgetfs /dev/gadget --controller dummy_udc\n";

struct Arguments {
    std::string gadgetfs = "/dev/gadget";
    std::string controller = "dummy_udc";
    std::string controlPort;
    bool verbose = false;
};

std::optional<Arguments> parse(int argc, char** argv)
{
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // hasValue makes a value-taking option given last fall through to the usage error.
        const bool hasValue = i + 1 < argc;
        if (option == "--verbose")
            args.verbose = true;
        else if (option == "--gadgetfs" && hasValue)
            args.gadgetfs = argv[++i];
        else if (option == "--controller" && hasValue)
            args.controller = argv[++i];
        else if (option == "--control-port" && hasValue)
            args.controlPort = argv[++i];
        else
            return std::nullopt;
    }
    return args;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::optional<Arguments> args = parse(argc, argv);
    if (!args) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Every thread leaves these signals to sigwait below.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    // The mask is blocked before any thread is started, and new threads inherit it, so these
    // signals stay pending for sigwait instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        qfm::emu::ModuleOptions options;
        options.verbose = args->verbose;
        // The factory receives the module's core and returns the gadget front end that serves it
        // through the given gadgetfs directory and controller.
        qfm::emu::EmulatedModule module(options, [&](qfm::emu::ModuleCore& core) {
            return std::make_unique<qfm::emu::GadgetFrontEnd>(core, args->gadgetfs, args->controller, args->verbose);
        });
        std::unique_ptr<qfm::emu::ControlPort> control;
        if (!args->controlPort.empty())
            control = std::make_unique<qfm::emu::ControlPort>(module, args->controlPort);
        int signal = 0;
        // The main thread waits here for SIGTERM, SIGINT or SIGHUP. Returning then destroys the
        // control port and the module, the port first.
        sigwait(&stop, &signal);
        return 0;
    } catch (const std::exception& e) {
        // An exception from building the module, its front end or the control port ends the
        // program with status 1.
        std::fprintf(stderr, "qfm-gadget: %s\n", e.what());
        return 1;
    }
}
