// The run's step list: the steps the run planned (or the interrupted run's notes left), shown to
// the person as todos and to the model as its open steps; a reply ticks a step off by writing it
// back checked. Also the goal the model works from, with the features a person would expect.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/run_gates/kernel_prompt_blocks.h"

namespace sivo::operator_::kernel {

using Step = run_gates::TodoItem;

// The goal with the expected features appended (none: the goal unchanged).
std::string goal_with_expected_features(std::string goal, const std::vector<std::string>& features);

// The steps of notes worth resuming: the planned entries, each done when some "done" entry
// contains its text; nothing when the notes are finished, hold no plan or are not resumable.
std::vector<Step> steps_from_run_notes(const std::filesystem::path& notes_file);

// The block an interrupted attempt's notes give the goal message: what was planned and is still
// open (the latest ones within 2000 characters, at least one), what was done, blocked, no longer
// blocked, checked and next. Empty when the notes are finished or hold nothing to resume.
std::string interrupted_notes_block(const std::filesystem::path& notes_file);

uint32_t count_done_steps(const std::vector<Step>& steps);
// The trimmed texts of the open steps, empty ones left out, joined by "; ".
std::string open_steps_text(const std::vector<Step>& steps);

// Ticks the open steps the reply writes back checked ("- [x] the step"): per line, the first open
// step whose lower-cased text equals, contains or is contained in the line's. True when a step
// was ticked.
bool tick_steps_from_reply(std::vector<Step>& steps, std::string_view reply_text);

// "Still to do: <open>.\n\nThe full request: <goal>" while a step is open, else the goal.
std::string goal_pin(const std::vector<Step>& steps, std::string_view goal);

// What the model is reminded of from the second turn on.
struct RunStateFacts {
  uint32_t iteration = 0;
  uint32_t last_progress_iteration = 0;
  std::optional<std::string> last_tool;
  uint32_t same_tool_streak = 0;
  size_t files_changed = 0;
  uint64_t last_turn_secs = 0;
  uint64_t elapsed_minutes = 0;
  uint32_t refused_rewrites = 0;
};
std::string run_state_message(const RunStateFacts& facts, const std::vector<Step>& steps);

}  // namespace sivo::operator_::kernel
