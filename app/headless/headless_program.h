// The program without a window: the batch send works as with one, and every message a box
// would show goes to standard error. Qt's own warnings are silenced there, so that standard
// error carries only the program's messages for the scripts that read them.
#pragma once

#include <string>
#include <string_view>

#include "app/report/exit_status.h"

// The "nothing to do" message (Windows-1252): noWindowReason says why there is no window.
std::string NothingToDoMessage(std::string_view noWindowReason);

// Runs the start-up without a window and returns the exit status. Without a batch send on the
// command line it writes what was wrong with a line that holds NoTest (NoTestLineFault), or
// else NothingToDoMessage(noWindowReason), and returns ExitNothingToDo.
int RunHeadless(int argc, char** argv, std::string_view noWindowReason);
