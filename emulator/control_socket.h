// The launcher's control socket: a Unix stream socket whose clients send line commands
// (see control.h), each answered with one line. Every connection runs on its own thread.
#pragma once

#include <string>

typedef struct _GSocketService GSocketService;

namespace qfm::emu {

class EmulatedModule;

class ControlSocket {
public:
    // Listens at `path` (a stale socket file there is replaced); throws std::runtime_error.
    ControlSocket(EmulatedModule& module, std::string path);
    // Stops listening and removes the socket file.
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

private:
    EmulatedModule& module_;
    std::string path_;
    GSocketService* service_ = nullptr;
};

}  // namespace qfm::emu
