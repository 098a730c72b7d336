// The runs of an agent: the AgentRun record, its store (one settings row per agent,
// "agent_runs_<id>", of the agent's account), the run id, and the start-up pass that closes runs a
// stopped process left "running". Run ids carry the start time in milliseconds and a counter of the
// node, so two assignments in one second (or one millisecond) never share an id.
#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/request_context.h"
#include "db/database.h"

namespace sivo::autonomy {

struct AgentRun {
  std::string run_id;
  std::string agent_id;
  std::string status;  // "running", then "done", "error", or "interrupted" after a restart
  std::string input_summary;
  std::string output_summary;
  uint64_t started_at = 0;  // Unix seconds
  uint64_t ended_at = 0;
  uint64_t duration_sec = 0;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  std::vector<std::string> issue_ids;
  std::string model;
  std::string model_reason;
};

// The most runs kept per agent: the oldest goes when a new one would pass it.
inline constexpr size_t kMaxAgentRuns = 200;

std::string agent_runs_key(std::string_view agent_id);
// The 13 keys in their order.
nlohmann::ordered_json agent_run_json(const AgentRun& run);
// All or nothing: a record without one of the keys (model and model_reason may be missing) makes
// the list read as empty.
std::vector<AgentRun> parse_agent_runs(std::string_view text);

// The account's runs of the agent, oldest first (empty when missing or unreadable).
std::vector<AgentRun> load_agent_runs(db::Database& db, int64_t account, std::string_view agent_id);
// Writes the whole list; a failure is dropped.
void save_agent_runs(db::Database& db, int64_t account, std::string_view agent_id,
                     const std::vector<AgentRun>& runs);

// "run_<agent>_<unix ms>_<n>" with n taken from the node's counter.
std::string new_agent_run_id(std::string_view agent_id, int64_t unix_ms, std::atomic<uint64_t>& counter);

// At start: every stored run still "running" (no process runs it any more) becomes "interrupted"
// with its end time, and every agent left "running" goes back to "idle". The number of runs closed.
size_t close_agent_runs_left_running(db::Database& db, uint64_t now);

}  // namespace sivo::autonomy
