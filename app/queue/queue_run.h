// The queue's commands: the flush (quillpost --flush-queue, sendmail -q) and the listing
// (mailq, sendmail -bp, quillpost --list-queue), and the entry that recognises every mail-system
// form of the program's command line.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "app/queue/queue_policy.h"
#include "app/queue/queue_store.h"

// The statuses of a flush: everything sent or still waiting its turn; some message given up
// (moved to failed/); the queue could not be read.
inline constexpr int FlushDone = 0;
inline constexpr int FlushGaveUp = 69;
inline constexpr int FlushQueueUnreadable = 75;

// Sends what queue holds, oldest first, each message that is due (or past the policy's
// lifetime) under its lock: removed after the server accepted it; kept for a later try after a
// temporary failure, given up (failed/, the reason on standard error and in the system log)
// after a permanent one or once it has waited its lifetime. QCoreApplication must exist.
int FlushQueue(const QueueFolder& queue, const QueuePolicy& policy, bool verbose);

// An age as mailq shows it: "42s", "7m", "3h05", "2j04h".
std::string AgeText(std::time_t seconds);

// The listing: one line per message (id, age, sender, recipients, attempts and last reason),
// then how many were given up into failedFolder; "file d'attente vide" for an empty queue.
std::string QueueListing(const std::vector<QueuedMessage>& messages, std::size_t failedCount,
                         const std::string& failedFolder, std::time_t now);

// The program's mail-system forms: "sendmail ..." and "quillpost --sendmail ..." (-q, -bp, or a
// message to send), "mailq", "quillpost --flush-queue", "quillpost --list-queue". Their status;
// nothing when argv is none of them.
std::optional<int> RunMailSystemCommand(int argc, char** argv);
