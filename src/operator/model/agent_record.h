// The agents API's view of the agent record (db/stores/agents.h), the two agents that exist when nothing is
// stored, the repair that gives the built-in agents a model that can chat and every agent a GPU lane, and the
// context settings of an agent.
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
#include "db/stores/agents.h"

namespace sivo::db {
class Database;
}

namespace sivo::operator_ {

// The agent record lives with the stores; these names are the operator's view of it.
using db::Agent;
using db::agent_list_from_value;
using db::agents_to_json;
using db::default_all;
using db::default_max;
using db::kDefaultAgentContextMode;
using db::parse_agent_list;
using db::read_stored_agents;
using db::write_agent;

// Whether the settings route may copy this entry into the settings row of the same key: an
// `agents` value must read as an agent list (else one refusal line on standard error), and the
// sign-in secrets and identity (`jwt_secret`, `token_version`, `username`, `local_password*`)
// are never overwritten this way.
bool may_mirror_setting(std::string_view key, const nlohmann::json& value);

// "sivo" (the coordinator) and "operator", created at the clock's time.
std::vector<Agent> default_agents(const Clock& clock);

// True for a blank name, "local", and names of image or video models.
bool model_unusable_for_chat(std::string_view model);

// Blank `gpu` becomes "all"; the agents "sivo" and "operator" whose model cannot chat receive the
// account's `active_model` (when it can chat) or the fallback chat model. True when anything
// changed; the caller then stores the list again.
bool normalise_agent_models(db::Database& db, const RequestContext* ctx, std::vector<Agent>& agents);

// The account's agents, the settings key `agents` (the owner's when `ctx` names no account). When
// nothing is stored the two built-in agents are made, repaired and stored. A record that does not
// read is skipped, never the whole list replaced; a stored value that is no list at all is left
// as it is and the built-in agents answer in its place. Repairs are stored back only when every
// record read, so a write never drops a record it could not read.
std::vector<Agent> load_agents(db::Database& db, const RequestContext* ctx, const Clock& clock);

// The agents whose status is exactly "running", in the list's order, each as
// {"id","name","role","status"}: the office view's list of the agents at work.
std::vector<nlohmann::json> running_agent_entries(const std::vector<Agent>& agents);

// The node's operator worker slot count for a chat slot count: whether the operator agent has an
// online model, and the device-wide `operator_lanes` setting (blocking: it reads the settings).
uint32_t node_operator_worker_slots(db::Database& db, uint32_t chat_slots);

// The agent's context mode (the default when blank) and its window override.
context::ContextSettings agent_context_settings(const Agent& agent);

}  // namespace sivo::operator_
