#include "operator/kernel/kernel_settings.h"

#include <algorithm>

#include "core/text.h"

namespace sivo::operator_::kernel {

namespace {

std::string raw(const Env& env, std::string_view name) { return env.get(name).value_or(""); }

std::string trimmed_lower(const Env& env, std::string_view name) {
  return text::ascii_lower(text::trim(raw(env, name)));
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> words) {
  return std::ranges::find(words, value) != words.end();
}

}  // namespace

KernelLimits read_kernel_limits(const Env& env, bool goal_makes_game, std::string_view primary_artifact) {
  KernelLimits limits;
  if (auto n = env::whole_number(env, "SIVO_CLEAN_BUILD_MAX_ITERS"); n && *n <= UINT32_MAX)
    limits.max_iterations = std::max<uint32_t>(1, static_cast<uint32_t>(*n));
  limits.plateau_v2 =
      !one_of(trimmed_lower(env, "SIVO_PLATEAU_V2"), {"0", "false", "off", "no", "disable", "disabled"});
  if (auto n = env::whole_number(env, "SIVO_BUILD_BEST_OF_N"); n && *n <= UINT32_MAX)
    limits.best_of_n = std::clamp<uint32_t>(static_cast<uint32_t>(*n), 1, 6);
  limits.test_first = raw(env, "SIVO_TEST_FIRST") == "1";
  if (auto n = env::whole_number(env, "SIVO_OPERATOR_NO_PROGRESS_BUDGET_SECS")) {
    limits.no_progress_budget_secs = std::clamp<uint64_t>(*n, 60, 86400);
  } else {
    const std::string lower = text::ascii_lower(primary_artifact);
    const bool page = lower.ends_with(".html") || lower.ends_with(".htm");
    limits.no_progress_budget_secs = goal_makes_game ? 1200 : page ? 1080 : 900;
  }
  // A run always has a total limit, so a build that keeps making small changes without ever
  // finishing still ends.
  const auto wall = env::whole_number(env, "SIVO_OPERATOR_WALL_CLOCK_BUDGET_SECS");
  limits.wall_clock_budget_secs =
      wall ? std::clamp<uint64_t>(*wall, 60, 604800) : kDefaultWallClockBudgetSecs;
  return limits;
}

std::chrono::seconds kernel_tool_deadline(const Env& env) {
  auto n = env::whole_number(env, "SIVO_KERNEL_TOOL_DEADLINE_SECS");
  return std::chrono::seconds(n ? std::clamp<uint64_t>(*n, 30, 3600) : 300);
}

bool kernel_reasoning_enabled(const Env& env) {
  return !one_of(trimmed_lower(env, "SIVO_REASONING"), {"off", "0", "false", "no", "disable"});
}

bool tool_grammar_enabled(const Env& env) { return raw(env, "SIVO_TOOL_GRAMMAR") == "1"; }

bool mutate_tools_by_file_state(const Env& env) {
  return raw(env, "SIVO_KERNEL_MUTATE_TOOLS_BY_FILE_STATE") == "1";
}

bool strict_artifact_gate(const Env& env) {
  const std::string v = raw(env, "SIVO_STRICT_ARTIFACT_GATE");
  return v == "1" || text::ascii_iequals(v, "true");
}

bool contract_ledger_v2_enabled(const Env& env) {
  const std::string v = raw(env, "SIVO_CONTRACT_LEDGER_V2");
  return !(v == "0" || text::ascii_iequals(v, "false"));
}

bool agentic_kernel_steer_enabled(const Env& env) {
  return one_of(raw(env, "SIVO_AGENTIC_KERNEL_STEER"), {"1", "true", "on"});
}

bool agentic_steer_enabled(const Env& env) {
  return !one_of(raw(env, "SIVO_AGENTIC_STEER"), {"0", "false", "off"});
}

uint32_t nonweb_ship_plateau_turns(const Env& env) {
  auto n = env::whole_number(env, "SIVO_KERNEL_NONWEB_SHIP_PLATEAU");
  return n ? static_cast<uint32_t>(std::clamp<uint64_t>(*n, 2, 20)) : 4;
}

std::optional<uint64_t> turn_output_tokens(const Env& env) {
  return env::whole_number(env, "SIVO_OPERATOR_TURN_OUTPUT_TOKENS");
}

}  // namespace sivo::operator_::kernel
