// The kernel's settings: the switches and limits it reads from the environment, each by its own
// parse rule. Those read at set-up are taken once per run into KernelLimits; the per-turn and
// per-call readers read the environment on every use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/env.h"

namespace sivo::operator_::kernel {

// The total time a run may take when SIVO_OPERATOR_WALL_CLOCK_BUDGET_SECS is not set: the
// default of its row in the environment table, which a test holds equal to this.
inline constexpr uint64_t kDefaultWallClockBudgetSecs = 3600;

struct KernelLimits {
  uint32_t max_iterations = 64;  // consecutive turns without progress, at least 1
  bool plateau_v2 = true;
  uint32_t best_of_n = 3;  // 1..6
  bool test_first = false;
  uint64_t no_progress_budget_secs = 900;
  std::optional<uint64_t> wall_clock_budget_secs;
};

// The limits of one run. The no-progress default depends on the goal (a game gets 1200 s) and on
// the primary artifact (a page gets 1080 s), else 900 s; a small model's is 270 s whatever the
// task, since one that has made no progress in that long is not going to, and its no-progress
// limit is its total limit too (when SIVO_OPERATOR_WALL_CLOCK_BUDGET_SECS is not set): the person
// hears the verdict within five minutes of asking, the run's closing steps included.
KernelLimits read_kernel_limits(const Env& env, bool goal_makes_game, std::string_view primary_artifact,
                                bool small_model = false);

// The no-progress and total default of a small model's run.
inline constexpr uint64_t kSmallModelNoProgressSecs = 270;
// What a small model's run has after its total limit for its closing steps: with the default
// limit the person hears the verdict five minutes after asking.
inline constexpr uint64_t kSmallModelClosingSecs = 30;

// The time one tool call may run: 300 s by default, clamped to 30..3600.
std::chrono::seconds kernel_tool_deadline(const Env& env);
// The model request's `think`: off only for "off", "0", "false", "no" or "disable" (trimmed,
// lower-cased).
bool kernel_reasoning_enabled(const Env& env);
// The grammar-constrained tool call: on only for exactly "1".
bool tool_grammar_enabled(const Env& env);
// Fresh-create pruning of read_file and str_replace: on only for exactly "1".
bool mutate_tools_by_file_state(const Env& env);
// Every named file a required artifact: exactly "1" or "true" in any case.
bool strict_artifact_gate(const Env& env);
// The second contract ledger: off only for exactly "0" or "false" in any case.
bool contract_ledger_v2_enabled(const Env& env);
// The build steerer at the turn head: exactly "1", "true" or "on".
bool agentic_kernel_steer_enabled(const Env& env);
// The steerer at the turn end: off only for exactly "0", "false" or "off".
bool agentic_steer_enabled(const Env& env);
// Turns without improvement before a converged deliverable ships: 4, clamped to 2..20.
uint32_t nonweb_ship_plateau_turns(const Env& env);
// The turn's output tokens override: none when unset or not an unsigned number.
std::optional<uint64_t> turn_output_tokens(const Env& env);

}  // namespace sivo::operator_::kernel
