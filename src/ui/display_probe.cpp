/*
 * Decides on the main thread, before Qt starts, whether a display can be opened. A set
 * QT_QPA_PLATFORM wins outright, then a Wayland socket that accepts a connection, then an X
 * connection that completes set-up. A failed X connection is freed at once, while a working one
 * stays in connection_ until release() or destruction. When nothing works, unusableName_ takes
 * $DISPLAY if set, else $WAYLAND_DISPLAY, and stays empty when neither is set.
 */
#include "ui/display_probe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Connects to the Wayland compositor's socket: $WAYLAND_DISPLAY, under $XDG_RUNTIME_DIR unless
// it is an absolute path.
bool waylandAnswers(const std::string& display) {
    std::string path = display;
    // The caller passes only a non-empty name, so the first character exists.
    if (path[0] != '/') {
        const std::string runtime = environment("XDG_RUNTIME_DIR");
        if (runtime.empty()) return false;
        path = runtime + "/" + display;
    }
    sockaddr_un address{};
    // sun_path must hold the path and its terminating NUL, so a path exactly sizeof sun_path long
    // is refused too.
    if (path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

DisplayProbe::DisplayProbe() {
    if (!environment("QT_QPA_PLATFORM").empty()) {
        usable_ = true;
        return;
    }
    const std::string wayland = environment("WAYLAND_DISPLAY");
    const std::string x = environment("DISPLAY");
    if (!wayland.empty() && waylandAnswers(wayland)) {
        usable_ = true;
        return;
    }
    if (!x.empty()) {
        // With a null name xcb_connect reads $DISPLAY itself.
        connection_ = xcb_connect(nullptr, nullptr);
        usable_ = xcb_connection_has_error(connection_) == 0;
        if (!usable_) release();
    }
    if (!usable_) unusableName_ = !x.empty() ? x : wayland;
}

DisplayProbe::~DisplayProbe() {
    release();
}

void DisplayProbe::release() {
    // A failed connection is freed the same way.
    if (connection_ != nullptr) xcb_disconnect(connection_);
    connection_ = nullptr;
}
