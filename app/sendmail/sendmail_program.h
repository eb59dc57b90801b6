// The sendmail face as a program: started as "sendmail" (a link to the program) or as
// "quillpost --sendmail ...". Reads the message from standard input, sends it through an
// account of the configuration file, writes a failure's reason on standard error in one line,
// and returns a status of sysexits.h (sendmail_status.h). Never opens a window.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The arguments of the face when the program runs as it (argv[0] named "sendmail", or
// argv[1] "--sendmail"); nothing otherwise.
std::optional<std::vector<std::string>> SendmailArguments(int argc, char** argv);

// Runs the face with arguments (those after the program's name or --sendmail).
int RunSendmail(char* programName, const std::vector<std::string>& arguments);
