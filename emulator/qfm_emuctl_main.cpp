// qfm-emuctl: sends one command to a running qfm-emulator and prints its reply.
// Exit status: 0 on "ok ...", 1 on "error ...", 2 when the socket cannot be reached.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int connectTo(const char* path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating NUL, so a path of sizeof sun_path bytes or
    // more is refused.
    if (std::strlen(path) >= sizeof address.sun_path)
        return -1;
    std::strcpy(address.sun_path, path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const std::string& text)
{
    for (std::size_t done = 0; done < text.size();) {
        // write may take only part of the text, so the loop resumes from done until all of it is
        // sent; a zero or failed write stops the loop.
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fputs("usage: qfm-emuctl SOCKET COMMAND [ARGS...]\n", stderr);
        return 2;
    }
    // The command and its arguments are joined with single spaces into the one line the emulator
    // reads, ended by a newline below.
    std::string line = argv[2];
    for (int i = 3; i < argc; ++i)
        line += std::string(" ") + argv[i];
    const int fd = connectTo(argv[1]);
    if (fd < 0) {
        std::fprintf(stderr, "qfm-emuctl: cannot connect to %s: %s\n", argv[1], std::strerror(errno));
        return 2;
    }
    std::string reply;
    char c;
    if (writeAll(fd, line + "\n")) {
        // Shutting down the write side marks the request as complete. The reply is then read one
        // byte at a time up to the first newline or end of file.
        shutdown(fd, SHUT_WR);
        while (read(fd, &c, 1) == 1 && c != '\n')
            reply += c;
    }
    close(fd);
    // An empty reply, whether from a failed write or a connection closed without an answer, is
    // treated like an unreachable socket and exits with 2.
    if (reply.empty()) {
        std::fputs("qfm-emuctl: no reply\n", stderr);
        return 2;
    }
    std::puts(reply.c_str());
    // rfind at position 0 tests whether the reply begins with "ok".
    return reply.rfind("ok", 0) == 0 ? 0 : 1;
}
