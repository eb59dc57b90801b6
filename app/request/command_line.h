// The command line:  Quillpost sender server[/user] subject body recipient [NoTest]
//
// It fills the message request and takes the two start-up decisions: arm the watchdog and send
// at start-up (batch mode).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/request/message_request.h"

// The number of parameters of a batch command line. With exactly this many, whatever the
// sixth, the send operation shows no success message.
inline constexpr int BatchParameterCount = 6;

// The longest user name (in characters) a login takes.
inline constexpr std::size_t MaxUserNameLength = 255;

struct CommandLineDecisions {
  int parameterCount = 0;    // non-empty parameters; the send operation tests for exactly six
  bool armWatchdog = false;  // some parameter is "notest" (ASCII letters, any case)
  bool batchSend = false;    // exactly six parameters, the sixth "notest" (any case)
};

// Applies the command line to request. arguments are the program's arguments after its own
// name, already split (UTF-8). Empty arguments are skipped (an empty
// quoted argument does not count, and the ones after it move up). Parameter 2 is split at its
// first "/" into the server and the user name (kept whole: the send refuses one longer than
// MaxUserNameLength); without "/" the user name keeps its value. A missing parameter leaves its field as it was; parameters after the
// sixth only count for the watchdog.
CommandLineDecisions ReadCommandLineParameters(const std::vector<std::string>& arguments, MessageRequest& request);

// What is wrong with a command line that holds NoTest but is no batch line (Windows-1252, a CR
// before the form it needs): the count of non-empty parameters, where NoTest stands, the empty
// parameters that were skipped, and the parameters received. Nothing when arguments (empty ones
// kept) make a batch line or hold no NoTest.
std::optional<std::string> NoTestLineFault(const std::vector<std::string>& arguments);

struct ProgramArguments {
  std::vector<std::string> parameters;  // argv[1..] as UTF-8, empty ones kept
  std::vector<int> invalidUtf8;         // argv indices (from 1) of arguments that are not UTF-8
};

// The program's arguments as the request holds them: UTF-8, every character kept. An argument
// that is not valid UTF-8 has each ill-formed sequence replaced by "?" and is listed, so that
// the program can name it in an error.
ProgramArguments ArgumentsAsText(int argc, const char* const argv[]);
