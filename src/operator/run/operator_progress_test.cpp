#include "operator/run/operator_progress.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::operator_ {
namespace {

using nlohmann::json;

// A step-progress event's label (else the next step's words) or a narration's text becomes the
// latest note, with its run and time; any other event, or one without words, leaves the note as it
// was.
TEST(OperatorProgress, TheNewestStepProgressOrNarrationIsTheNote) {
  OperatorProgress kept;
  kept.note("run-1", json{{"type", "op_step_progress"}, {"label", " Writing the page "}}, 100);
  std::optional<OperatorProgressNote> note = kept.latest();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->session_id, "run-1");
  EXPECT_EQ(note->text, "Writing the page");
  EXPECT_EQ(note->written_unix, 100);

  kept.note("run-2", json{{"type", "op_thinking"}, {"label", "Thinking"}}, 101);
  kept.note("run-2", json{{"type", "op_step_progress"}, {"label", "  "}}, 102);
  EXPECT_EQ(kept.latest()->text, "Writing the page");

  kept.note("run-2", json{{"type", "op_step_progress"}, {"next_content", "Check the button"}}, 103);
  note = kept.latest();
  EXPECT_EQ(note->session_id, "run-2");
  EXPECT_EQ(note->text, "Check the button");
  EXPECT_EQ(note->written_unix, 103);

  // The run's narration of what it does now is a note too; a blank one is not.
  kept.note("run-2", json{{"type", "op_narration"}, {"text", " I'll run the tests next. "}}, 104);
  kept.note("run-2", json{{"type", "op_narration"}, {"text", " "}}, 105);
  note = kept.latest();
  EXPECT_EQ(note->text, "I'll run the tests next.");
  EXPECT_EQ(note->written_unix, 104);

  OperatorProgress other_node;
  EXPECT_FALSE(other_node.latest()) << "another node's note is its own";
}

}  // namespace
}  // namespace sivo::operator_
