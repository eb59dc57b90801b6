// Whether the display named by the environment can be opened, found without Qt: a window
// toolkit that cannot reach its display ends the process, so the program asks first and runs
// without a window when the answer is no.
#pragma once

#include <string>

struct DisplayProbe {
  bool available = false;
  std::string platform;  // the platform to ask Qt for ("xcb", "wayland"); empty: Qt's choice
  std::string reason;    // why there is no display (French, UTF-8); empty when there is one
};

// QT_QPA_PLATFORM naming a platform that needs no display server (offscreen, minimal) makes
// one available; naming any other than xcb and wayland makes none (its plugin may be missing,
// take the console or open a server of its own). Otherwise the X display of DISPLAY (a local socket, or host:N over TCP)
// and the Wayland socket of WAYLAND_DISPLAY are tried; a server that accepts the connection is
// taken to be there. When only the X display answers, platform is "xcb", so that Qt does not try
// a dead Wayland socket first.
DisplayProbe ProbeDisplay();
