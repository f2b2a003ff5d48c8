#include "control_socket.h"

#include "control.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <glib/gstdio.h>

#include <stdexcept>
#include <sys/stat.h>

namespace qfm::emu {

namespace {

gboolean serveConnection(GThreadedSocketService*, GSocketConnection* connection, GObject*, gpointer data)
{
    auto& module = *static_cast<EmulatedModule*>(data);
    GInputStream* input = g_io_stream_get_input_stream(G_IO_STREAM(connection));
    GOutputStream* output = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    GDataInputStream* lines = g_data_input_stream_new(input);
    for (;;) {
        gsize length = 0;
        gchar* line = g_data_input_stream_read_line(lines, &length, nullptr, nullptr);
        if (!line)
            break;
        const std::string reply = runControlCommand(module, line) + "\n";
        g_free(line);
        if (!g_output_stream_write_all(output, reply.data(), reply.size(), nullptr, nullptr, nullptr))
            break;
    }
    g_object_unref(lines);
    return TRUE;
}

}  // namespace

ControlSocket::ControlSocket(EmulatedModule& module, std::string path) : module_(module), path_(std::move(path))
{
    struct stat info;
    if (g_lstat(path_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
        g_unlink(path_.c_str());
    // No limit on threads: at a limit, GLib stops accepting and starts again from the
    // connection's own thread, and that restart races with the accept it adds to the
    // main context (GLib 2.74 reads the accept's data before setting it: the launcher
    // crashed that way after tens of thousands of short connections). A client holds
    // its thread only for its own few commands.
    service_ = g_threaded_socket_service_new(-1);
    GSocketAddress* address = g_unix_socket_address_new(path_.c_str());
    GError* error = nullptr;
    const bool listening = g_socket_listener_add_address(G_SOCKET_LISTENER(service_), address, G_SOCKET_TYPE_STREAM,
                                                         G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
    g_object_unref(address);
    if (!listening) {
        const std::string message = error->message;
        g_error_free(error);
        g_object_unref(service_);
        throw std::runtime_error("cannot listen on " + path_ + ": " + message);
    }
    g_signal_connect(service_, "run", G_CALLBACK(serveConnection), &module_);
    g_socket_service_start(service_);
}

ControlSocket::~ControlSocket()
{
    g_socket_service_stop(service_);
    g_socket_listener_close(G_SOCKET_LISTENER(service_));
    g_object_unref(service_);
    g_unlink(path_.c_str());
}

}  // namespace qfm::emu
