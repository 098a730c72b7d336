// The agent record of the agents API and its stored form (the settings key `agents` holds the
// list), the two agents that exist when nothing is stored, the repair that gives the built-in
// agents a model that can chat and every agent a GPU lane, and the context settings of an agent.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context_plan.h"
#include "core/request_context.h"
#include "core/result.h"
#include "core/time.h"

namespace sivo::db {
class Database;
}

namespace sivo::operator_ {

struct Agent {
  std::string id;
  std::string name;
  std::string role;
  std::string model;
  std::string gpu;
  std::string online_model;
  std::string status;
  std::optional<std::string> parent_id;
  std::string icon;
  std::string description;
  uint32_t timeout_sec = 0;
  uint32_t interrupt_grace_sec = 0;
  uint32_t heartbeat_interval_sec = 0;
  bool heartbeat_enabled = false;
  std::string context_mode;
  std::optional<uint32_t> context_window_override;
  bool can_create_agents = false;
  bool can_assign_tasks = false;
  std::vector<std::string> allowed_tools;
  std::string instructions;
  std::string heartbeat_instructions;
  std::vector<std::string> skills;
  uint32_t total_runs = 0;
  uint64_t total_tokens = 0;
  double total_cost_usd = 0;
  uint64_t created_at = 0;  // Unix seconds
};

// The defaults of a missing `gpu` and a missing `context_mode`.
std::string default_all();
std::string default_max();

// Reads a stored agent list: one JSON array (white space around it allowed) of agents, each an
// object keyed by field name (unknown keys skipped, a field named twice refused) or an array of
// the 26 values in field order. All or nothing: one element that fails fails the list.
Result<std::vector<Agent>> parse_agent_list(std::string_view text);
// The same reading of an already parsed array.
Result<std::vector<Agent>> agent_list_from_value(const nlohmann::json& list);

// Whether the settings route may copy this entry into the settings row of the same key: an
// `agents` value must read as an agent list (else one refusal line on standard error), and the
// sign-in secrets and identity (`jwt_secret`, `token_version`, `username`, `local_password*`)
// are never overwritten this way.
bool may_mirror_setting(std::string_view key, const nlohmann::json& value);

// The context mode of an agent that names none.
inline constexpr std::string_view kDefaultAgentContextMode = "max";

// "sivo" (the coordinator) and "operator", created at the clock's time.
std::vector<Agent> default_agents(const Clock& clock);

// True for a blank name, "local", and names of image or video models.
bool model_unusable_for_chat(std::string_view model);

// Blank `gpu` becomes "all"; the agents "sivo" and "operator" whose model cannot chat receive the
// account's `active_model` (when it can chat) or the fallback chat model. True when anything
// changed; the caller then stores the list again.
bool normalise_agent_models(db::Database& db, const RequestContext* ctx, std::vector<Agent>& agents);

// The agent as a JSON object with its 26 members in the record's order.
nlohmann::ordered_json write_agent(const Agent& agent);
// The list as a compact JSON array.
Result<std::string> agents_to_json(const std::vector<Agent>& agents);

// The agent's context mode (the default when blank) and its window override.
context::ContextSettings agent_context_settings(const Agent& agent);

}  // namespace sivo::operator_
