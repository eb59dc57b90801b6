/*
 * Runs a start-up and turns any exception that escapes it into an error box and the send-failed
 * exit status.
 */
#include "app/send/guarded_start_up.h"

#include <exception>

#include "app/report/exit_status.h"
#include "app/send/outcome_report.h"

std::optional<int> GuardedStartUp(MessageBoxes& boxes, const std::function<std::optional<int>()>& startUp) {
  try {
    return startUp();
  } catch (const std::exception& error) {
    boxes.ShowErrorBox(error.what());
  } catch (...) {
    boxes.ShowErrorBox(SendErrorMessage);
  }
  return ExitSendFailed;
}
