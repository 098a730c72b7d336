#include "operator/kernel/kernel_settings.h"

#include <algorithm>

#include "core/env_table.h"
#include "core/text.h"
#include "operator/pipeline_steps/research_phase.h"

namespace sivo::operator_::kernel {

KernelLimits read_kernel_limits(const Env& env, bool goal_makes_game, std::string_view primary_artifact,
                                bool small_model) {
  KernelLimits limits;
  if (auto n = env::whole_number(env, "SIVO_CLEAN_BUILD_MAX_ITERS"); n && *n <= UINT32_MAX)
    limits.max_iterations = std::max<uint32_t>(1, static_cast<uint32_t>(*n));
  limits.plateau_v2 = env::on(env, "SIVO_PLATEAU_V2");
  if (auto n = env::whole_number(env, "SIVO_BUILD_BEST_OF_N"); n && *n <= UINT32_MAX)
    limits.best_of_n = std::clamp<uint32_t>(static_cast<uint32_t>(*n), 1, 6);
  limits.test_first = env::on(env, "SIVO_TEST_FIRST");
  // The budgets' floor is 60 s unless a test lowers it.
  const uint64_t floor = pipeline_steps::operator_limit_floor_secs(env).value_or(60);
  if (auto n = env::whole_number(env, "SIVO_OPERATOR_NO_PROGRESS_BUDGET_SECS")) {
    limits.no_progress_budget_secs = std::clamp<uint64_t>(*n, floor, 86400);
  } else {
    const std::string lower = text::ascii_lower(primary_artifact);
    const bool page = lower.ends_with(".html") || lower.ends_with(".htm");
    limits.no_progress_budget_secs =
        small_model ? kSmallModelNoProgressSecs : goal_makes_game ? 1200 : page ? 1080 : 900;
  }
  // A run always has a total limit, so a build that keeps making small changes without ever
  // finishing still ends.
  if (auto n = env::whole_number(env, "SIVO_OPERATOR_WALL_CLOCK_BUDGET_SECS"))
    limits.wall_clock_budget_secs = std::clamp<uint64_t>(*n, floor, 604800);
  else if (small_model)
    limits.wall_clock_budget_secs = limits.no_progress_budget_secs;
  else
    limits.wall_clock_budget_secs =
        static_cast<uint64_t>(env::integer(env, "SIVO_OPERATOR_WALL_CLOCK_BUDGET_SECS"));
  return limits;
}

std::chrono::seconds kernel_tool_deadline(const Env& env) {
  return env::seconds(env, "SIVO_KERNEL_TOOL_DEADLINE_SECS");
}

bool kernel_reasoning_enabled(const Env& env) { return env::on(env, "SIVO_REASONING"); }

bool tool_grammar_enabled(const Env& env) { return env::on(env, "SIVO_TOOL_GRAMMAR"); }

bool mutate_tools_by_file_state(const Env& env) {
  return env::on(env, "SIVO_KERNEL_MUTATE_TOOLS_BY_FILE_STATE");
}

bool strict_artifact_gate(const Env& env) { return env::on(env, "SIVO_STRICT_ARTIFACT_GATE"); }

bool contract_ledger_v2_enabled(const Env& env) { return env::on(env, "SIVO_CONTRACT_LEDGER_V2"); }

bool agentic_kernel_steer_enabled(const Env& env) { return env::on(env, "SIVO_AGENTIC_KERNEL_STEER"); }

bool agentic_steer_enabled(const Env& env) { return env::on(env, "SIVO_AGENTIC_STEER"); }

uint32_t nonweb_ship_plateau_turns(const Env& env) {
  return static_cast<uint32_t>(env::integer(env, "SIVO_KERNEL_NONWEB_SHIP_PLATEAU"));
}

std::optional<uint64_t> turn_output_tokens(const Env& env) {
  return env::whole_number(env, "SIVO_OPERATOR_TURN_OUTPUT_TOKENS");
}

}  // namespace sivo::operator_::kernel
