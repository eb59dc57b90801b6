// The program without a window: the batch send works as with one, and every message a box
// would show goes to standard error. Qt's own warnings are silenced there, so that standard
// error carries only the program's messages for the scripts that read them.
#pragma once

#include <string>
#include <string_view>

// Exit statuses of the program.
inline constexpr int ExitSuccess = 0;     // ended without a failed send
inline constexpr int ExitSendFailed = 1;  // the batch send failed, or an error stopped it
inline constexpr int ExitNothingToDo = 2; // no window and no batch send

// Whether a window can open: DISPLAY or WAYLAND_DISPLAY is set, or QT_QPA_PLATFORM names a
// platform explicitly (for instance "offscreen").
bool DisplayAvailable();

// The "nothing to do" message (Windows-1252): noWindowReason says why there is no window.
std::string NothingToDoMessage(std::string_view noWindowReason);

// Runs the start-up without a window and returns the exit status. Without a batch send on the
// command line it writes NothingToDoMessage(noWindowReason) and returns ExitNothingToDo.
int RunHeadless(int argc, char** argv, std::string_view noWindowReason);
