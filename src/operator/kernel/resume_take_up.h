// How the kernel takes up what an earlier run of the task left: the durable resume block of the
// goal message (its status, findings, plan and notes, each cut in the middle) and the texts of the
// run's first checkpoint, the block of lessons of past runs the goal message lists, and the
// lesson a stalled run leaves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/run/prior_resume_state.h"

namespace sivo::operator_::kernel {

struct ResumeTakeUp {
  bool resumed = false;
  std::string status;  // the saved state's status (empty when none was saved)
  std::string block;   // the goal message's resume block (empty when not resumed)
  std::string notes;   // the saved notes the first checkpoint carries on (empty when not resumed)
};

// The take-up of the saved state: resumed when it is worth resuming (not cancelled, something in
// its findings, plan or notes).
ResumeTakeUp take_up_resume_state(const std::optional<PriorResumeState>& saved);

// The findings of the run's first checkpoint: that it started, or that it resumed.
std::string first_checkpoint_findings(bool resumed);
inline constexpr const char* kKernelCheckpointPlan =
    "Universal tool-kernel plan: inspect the requested systems, perform the safe local actions, verify "
    "requested artifacts/receipts, then call task_complete only after proof.";

// The goal message's block of lessons recalled from past runs; empty when there are none.
std::string past_lessons_block(const std::vector<std::string>& lessons);

// The lesson a run that stalled leaves for the next run of its task: the goal's first 120
// characters, the iteration, the seconds it ran and its last tool.
std::string stall_lesson(std::string_view model_goal, uint32_t iteration, int64_t elapsed_secs,
                         const std::optional<std::string>& last_tool);

}  // namespace sivo::operator_::kernel
