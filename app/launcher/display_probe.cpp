#include "app/launcher/display_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr int kConnectWaitMs = 2000;

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Connects a socket of the family to the address without waiting more than kConnectWaitMs.
bool Connects(int family, const sockaddr* address, socklen_t length) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool connected = ::connect(fd, address, length) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    connected = ::poll(&waiting, 1, kConnectWaitMs) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  ::close(fd);
  return connected;
}

// A local socket by path; abstract: in the abstract namespace (a NUL before the name).
bool LocalSocketAnswers(const std::string& path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  if (path.size() + offset >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
  return Connects(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), length);
}

bool TcpAnswers(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool answers = false;
  for (const addrinfo* entry = found; entry != nullptr && !answers; entry = entry->ai_next)
    answers = Connects(entry->ai_family, entry->ai_addr, entry->ai_addrlen);
  ::freeaddrinfo(found);
  return answers;
}

// DISPLAY: [host]:number[.screen], "unix:number", or the path of a socket.
bool XDisplayAnswers(const std::string& display) {
  if (display.empty()) return false;
  if (display.front() == '/') return LocalSocketAnswers(display.substr(0, display.rfind(':')), false);
  const std::size_t colon = display.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = display.substr(0, colon);
  const std::string rest = display.substr(colon + 1);
  const std::string number = rest.substr(0, rest.find('.'));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
  if (host.empty() || host == "unix") {
    const std::string path = "/tmp/.X11-unix/X" + number;
    return LocalSocketAnswers(path, true) || LocalSocketAnswers(path, false);
  }
  return TcpAnswers(host, 6000 + std::atoi(number.c_str()));
}

// WAYLAND_DISPLAY: a socket name in XDG_RUNTIME_DIR, or an absolute path.
bool WaylandAnswers(const std::string& display) {
  if (display.empty()) return false;
  if (display.front() == '/') return LocalSocketAnswers(display, false);
  const std::string runtime = Environment("XDG_RUNTIME_DIR");
  return !runtime.empty() && LocalSocketAnswers(runtime + "/" + display, false);
}

// Platforms that draw into memory: always there, and they reach nothing outside the process.
bool IsServerlessPlatform(std::string_view platform) { return platform == "offscreen" || platform == "minimal"; }

}  // namespace

DisplayProbe ProbeDisplay() {
  const std::string x = Environment("DISPLAY");
  const std::string wayland = Environment("WAYLAND_DISPLAY");
  const std::string requested = Environment("QT_QPA_PLATFORM");
  const std::string platform = requested.substr(0, requested.find_first_of(":;"));
  const bool wantsX = platform == "xcb";
  const bool wantsWayland = platform.starts_with("wayland");
  DisplayProbe probe;
  if (!platform.empty() && !wantsX && !wantsWayland) {
    // Only the platforms that need no display server are taken; any other plugin may be
    // missing (Qt then aborts), take the console (eglfs) or open a server (vnc).
    probe.available = IsServerlessPlatform(platform);
    if (!probe.available) probe.reason = "QT_QPA_PLATFORM=" + requested + " : plateforme non prise en charge";
    return probe;
  }
  if (x.empty() && wayland.empty()) {
    probe.reason = "ni DISPLAY ni WAYLAND_DISPLAY";
    return probe;
  }
  const bool xAnswers = !wantsWayland && XDisplayAnswers(x);
  const bool waylandAnswers = !wantsX && WaylandAnswers(wayland);
  probe.available = xAnswers || waylandAnswers;
  if (xAnswers && !waylandAnswers && platform.empty()) probe.platform = "xcb";
  if (!probe.available) {
    probe.reason = "affichage injoignable :";
    if (!x.empty()) probe.reason += " DISPLAY=" + x;
    if (!wayland.empty()) probe.reason += " WAYLAND_DISPLAY=" + wayland;
  }
  return probe;
}
