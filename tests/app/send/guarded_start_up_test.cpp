// The one guard of both entry points: what escapes the start-up is shown, and the run ends.
#include "app/send/guarded_start_up.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/report/exit_status.h"
#include "app/send/outcome_report.h"
#include "tests/app/report/recording_boxes.h"

namespace {

TEST(GuardedStartUp, ShowsWhatEscapesTheStartUpAndEndsTheRun) {
  RecordingBoxes boxes;
  // A start-up that returns nothing or a status passes it through unchanged and shows no error.
  EXPECT_EQ(GuardedStartUp(boxes, [] { return std::optional<int>(); }), std::nullopt);
  EXPECT_EQ(GuardedStartUp(boxes, [] { return std::optional<int>(ExitNothingToDo); }), ExitNothingToDo);
  EXPECT_TRUE(boxes.errors.empty());

  // A std::exception shows its own text, anything else such as an int shows SendErrorMessage; both
  // end the run with ExitSendFailed.
  EXPECT_EQ(GuardedStartUp(boxes, []() -> std::optional<int> { throw std::runtime_error("Fichier illisible"); }),
            ExitSendFailed);
  EXPECT_EQ(GuardedStartUp(boxes, []() -> std::optional<int> { throw 42; }), ExitSendFailed);
  EXPECT_EQ(boxes.errors, (std::vector<std::string>{"Fichier illisible", std::string(SendErrorMessage)}));
  // Failures go to the error boxes only, never to the message boxes.
  EXPECT_TRUE(boxes.messages.empty());
}

}  // namespace
