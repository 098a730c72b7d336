// The agent record (the settings key `agents` holds the list): its 26 fields, reading a stored
// list and writing one. Reading for use keeps every agent that reads and skips one that does not,
// so one bad record never costs the whole list; the strict reading refuses a list with any bad
// record (what a save must do).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace sivo::db {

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

// The context mode of an agent that names none.
inline constexpr std::string_view kDefaultAgentContextMode = "max";

// The defaults of a missing `gpu` and a missing `context_mode`.
std::string default_all();
std::string default_max();

// Reads a stored agent list: one JSON array (white space around it allowed) of agents, each an
// object keyed by field name (unknown keys skipped, a field named twice refused) or an array of
// the 26 values in field order. All or nothing: one element that fails fails the list.
Result<std::vector<Agent>> parse_agent_list(std::string_view text);
// The same reading of an already parsed array.
Result<std::vector<Agent>> agent_list_from_value(const nlohmann::json& list);

// A stored list read for use: the agents that read, in order, and how many records were skipped.
struct StoredAgents {
  std::vector<Agent> agents;
  size_t skipped = 0;
};
// None when the text is not a JSON array at all; otherwise every record that reads (one that does
// not is skipped and logged; a field named twice counts with its last value here).
std::optional<StoredAgents> read_stored_agents(std::string_view text);

// The agent as a JSON object with its 26 members in the record's order.
nlohmann::ordered_json write_agent(const Agent& agent);
// The list as a compact JSON array.
Result<std::string> agents_to_json(const std::vector<Agent>& agents);

}  // namespace sivo::db

namespace sivo::db {

// The outcome of a change to an agent list: the agent as it now stands, or the error object the
// routes answer ({"error": ...} with the fields that say what was refused).
struct AgentChange {
  std::optional<Agent> agent;
  nlohmann::json error;  // null when `agent` is set
};

// Adds a new agent made from a JSON object (name required; id given or the lower-cased name with
// blanks made "-"; role, model, icon, instructions and the limits with their defaults) to the
// list; refuses a taken id, an id that could leave its folder ("..", "/", "\", NUL or empty) and a
// parent that may not create agents. `now` is the Unix seconds of creation.
AgentChange create_agent_from_json(std::vector<Agent>& agents, const nlohmann::json& body, uint64_t now);

// Applies the keys of `body` that are present with the right JSON type to the agent `id` in the
// list (texts, booleans, non-negative integers, the tool and skill lists; a blank gpu gives "all";
// a non-integer context_window_override clears it). The id itself is never changed.
AgentChange apply_agent_update(std::vector<Agent>& agents, std::string_view id, const nlohmann::json& body);

// Takes the agent `id` out of the list: its children move up to its own parent (or become
// top-level agents when it had none), and every agent with that id is removed. Answers
// {"deleted": true, "id", "ok": true}, or {"error": "agent not found", "id"} with the list left as
// it was. `removed` says whether the list changed and so is to be saved.
nlohmann::json remove_agent(std::vector<Agent>& agents, std::string_view id, bool& removed);

// True when the text may name an agent's folder: not empty, not "." or "..", and without "/",
// "\" or NUL.
bool agent_id_is_safe(std::string_view id);

}  // namespace sivo::db
