/*
 * Serves control commands on a character device from its own thread, started by the constructor.
 * serve polls with a 200 ms time-out so it sees stopping_ within that time, gathers bytes into a
 * line until '\n', then runs the command and writes the reply back on the same descriptor. The
 * destructor sets stopping_, joins the thread and only then closes the descriptor.
 */
#include "control_port.h"

#include "control.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qfm::emu {

namespace {

// How often the serving thread looks whether it should stop.
constexpr int kStopCheckMs = 200;

}  // namespace

ControlPort::ControlPort(EmulatedModule& module, const std::string& path) : module_(module)
{
    fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0)
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    thread_ = std::thread(&ControlPort::serve, this);
}

ControlPort::~ControlPort()
{
    // Setting the flag before the join lets serve leave its loop within one poll period; closing
    // after the join keeps the descriptor open while the thread may still use it.
    stopping_ = true;
    thread_.join();
    close(fd_);
}

void ControlPort::serve()
{
    std::string line;
    // line is kept across reads, so a command split over several reads is run once its '\n'
    // arrives.
    while (!stopping_) {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, kStopCheckMs) <= 0 || !(ready.revents & POLLIN)) {
            // A port without a peer reports a hang-up at once: wait as for data.
            if (ready.revents & POLLHUP)
                usleep(kStopCheckMs * 1000);
            continue;
        }
        char buffer[256];
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        // A failed or empty read sleeps one check period instead of looping at once.
        if (n <= 0) {
            usleep(kStopCheckMs * 1000);
            continue;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\n') {
                line += buffer[i];
                continue;
            }
            const std::string reply = runControlCommand(module_, line) + "\n";
            line.clear();
            if (write(fd_, reply.data(), reply.size()) < 0)
                break;
        }
    }
}

}  // namespace qfm::emu
