// The start-up of a run, as both entry points (the window module and the run without a
// display) guard it: an error that escapes it is shown in the error box and ends the run.
#pragma once

#include <functional>
#include <optional>

#include "app/report/message_boxes.h"

// Runs startUp, which returns an exit status to end with at once, or nothing to go on to the
// event loop. An exception that leaves it is shown in boxes' error box (its what(), or
// SendErrorMessage for one of no known type) and gives ExitSendFailed.
std::optional<int> GuardedStartUp(MessageBoxes& boxes, const std::function<std::optional<int>()>& startUp);
