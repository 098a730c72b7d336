// The kernel's first request: the system text (the kernel's core instructions with the focus on
// the deliverable, the design of a page build, the steer for a question about earlier work, the large-file
// advice) and the goal message (the goal, the files made for the artifact beforehand, lessons of past runs,
// the resume state and notes an earlier attempt left, the artifact's target state, the brief plan asked of a
// small model).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "operator/run/run_context.h"
#include "operator/text/request/target.h"

namespace sivo::operator_::kernel {

struct FirstRequestInputs {
  std::string model_goal;
  // The files made for the artifact before the kernel starts (its pictures, a seeded 3D model),
  // told with their exact paths right after the goal; never read as part of the request.
  std::string asset_block;
  std::optional<std::filesystem::path> primary_artifact;
  bool artifact_exists = false;
  bool small_model = false;
  RequestRead read;
  std::string site_design_block;  // the page's design decided at set-up, after the base instructions
  std::string prior_experience;   // lessons of earlier runs of such tasks, last in the system text
  std::string learned_scaffold;   // the account's learned scaffold, repeated right after the goal
  std::string world_sense;        // the device's current state in one line, before the lessons
  std::string lessons_block;      // lessons recalled from past runs, before the opening instruction
  std::string resume_block;       // the task's durable resume state, after the opening instruction
  std::string notes_block;        // an interrupted attempt's notes, after the resume state
  std::string scaffold_note;      // what the seeded server scaffold already holds, after the notes
  bool tool_bus = false;          // SIVO_TOOL_BUS: the tool bus's words in the system text
};

struct FirstRequest {
  std::string system_text;
  std::string goal_message;
};

// True for a question about work from earlier in the conversation.
bool asks_about_earlier_work(std::string_view goal);

using sivo::operator_::TargetState;
std::string target_state_hint(TargetState state, std::string_view name);

FirstRequest first_request(const FirstRequestInputs& in);

}  // namespace sivo::operator_::kernel
