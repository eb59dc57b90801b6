// The sendmail face as a program: started as "sendmail" (a link to the program) or as
// "quillpost --sendmail ...". Reads the message from standard input, sends it through an
// account of the configuration file, writes a failure's reason on standard error in one line,
// and returns a status of sysexits.h (sendmail_status.h). Never opens a window.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/queue/drop_folder.h"
#include "app/queue/queue_store.h"
#include "app/sendmail/sendmail_options.h"

// The arguments of the face when the program runs as it (argv[0] named "sendmail", or
// argv[1] "--sendmail"); nothing otherwise.
std::optional<std::vector<std::string>> SendmailArguments(int argc, char** argv);

// The face's options from arguments (those after the program's name or --sendmail), or the
// status of a refused one, whose reason and usage went to standard error.
std::variant<SendmailOptions, int> SendmailCommand(const std::vector<std::string>& arguments);

// Qt's own messages kept off standard error, which carries only the face's.
void QuietQt();

// Sends the message of standard input as options say (the deliver mode). A temporary failure
// through an account that queues keeps the message in the queue (queue_store.h) and ends with 0.
// A user whose run finds the system's configuration file and may not read it drops the message
// for root's flush (drop_folder.h) and ends with 0; without a drop folder, 78.
int RunSendmail(char* programName, const SendmailOptions& options);

// What a message a user dropped becomes in root's queue: the sender asked for, else the one the
// user's own run would have taken (the chosen account's from when it is an address, else the
// user at this host), the account then settled; not tried yet; the user recorded.
QueueEnvelope QueuedDrop(const DroppedMessage& drop);
