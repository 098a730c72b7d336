// The default agents, their model repair and the context settings of an agent.
#include "operator/model/agent_record.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/json_depth.h"
#include "core/log.h"
#include "core/model_ref.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "operator/run/fan_out.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

uint64_t created_now(const Clock& clock) {
  const int64_t seconds = unix_seconds(clock.system_now());
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

}  // namespace

bool may_mirror_setting(std::string_view key, const json& value) {
  if (key == "jwt_secret" || key == "token_version" || key == "username" || key.starts_with("local_password"))
    return false;
  if (key != "agents") return true;
  if (value.is_array() && agent_list_from_value(value)) return true;
  if (value.is_string() && parse_agent_list(value.get_ref<const std::string&>())) return true;
  log::err("[settings] refusing to mirror malformed agents setting into runtime agents row");
  return false;
}

std::vector<Agent> default_agents(const Clock& clock) {
  const uint64_t now = created_now(clock);
  Agent sivo;
  sivo.id = "sivo";
  sivo.name = "Sivo";
  sivo.role = "ceo";
  sivo.model = "local";
  sivo.gpu = "all";
  sivo.status = "running";
  sivo.icon = "briefcase";
  sivo.description = "CEO agent — coordinates all other agents, delegates tasks, manages priorities.";
  sivo.timeout_sec = 0;
  sivo.interrupt_grace_sec = 15;
  sivo.heartbeat_interval_sec = 3600;
  sivo.heartbeat_enabled = true;
  sivo.context_mode = "max";
  sivo.can_create_agents = true;
  sivo.can_assign_tasks = true;
  sivo.instructions =
      "You are Sivo, the CEO agent. You coordinate all work. Delegate tasks to specialized agents. If no "
      "agent "
      "exists for a task, create one. Keep work moving. If stuck, try a different approach.";
  sivo.heartbeat_instructions = "Check inbox, review pending tasks, check agent statuses, report summary.";
  sivo.skills = {"coordinate", "delegate", "plan", "chat"};
  sivo.created_at = now;

  Agent op;
  op.id = "operator";
  op.name = "Operator";
  op.role = "engineer";
  op.model = "local";
  op.gpu = "all";
  op.status = "idle";
  op.parent_id = "sivo";
  op.icon = "terminal";
  op.description = "System operator — executes shell commands, edits files, manages infrastructure.";
  op.timeout_sec = 1200;
  op.interrupt_grace_sec = 15;
  op.heartbeat_interval_sec = 0;
  op.heartbeat_enabled = false;
  op.context_mode = "max";
  op.can_create_agents = false;
  op.can_assign_tasks = false;
  op.allowed_tools = {"bash", "read_file", "write_file", "edit_file", "web_search"};
  op.instructions =
      "You are the Operator agent. Execute system tasks: run commands, edit files, debug issues, manage "
      "infrastructure. Report results clearly.";
  op.skills = {"bash", "file_ops", "web_search"};
  op.created_at = now;
  return {std::move(sivo), std::move(op)};
}

bool model_unusable_for_chat(std::string_view model) {
  const std::string name = text::ascii_lower(text::trim(model));
  if (name.empty() || name == "local") return true;
  for (std::string_view word :
       {"stable-diffusion", "diffusion", "sdxl", "flux", "wan", "ltx", "video", "image"}) {
    if (name.find(word) != std::string::npos) return true;
  }
  return false;
}

bool normalise_agent_models(db::Database& db, const RequestContext* ctx, std::vector<Agent>& agents) {
  if (agents.empty()) return false;
  std::string default_model(kDefaultAgentModel);
  if (auto active = db::get_setting(db, ctx, kOwnerAccountId, "active_model")) {
    if (!model_unusable_for_chat(*active)) default_model = *active;
  }
  bool changed = false;
  for (auto& agent : agents) {
    if (text::trim(agent.gpu).empty()) {
      agent.gpu = "all";
      changed = true;
    }
    if ((agent.id == "sivo" || agent.id == "operator") && model_unusable_for_chat(agent.model)) {
      agent.model = default_model;
      changed = true;
    }
  }
  return changed;
}

std::vector<json> running_agent_entries(const std::vector<Agent>& agents) {
  std::vector<json> entries;
  for (const Agent& agent : agents)
    if (agent.status == "running")
      entries.push_back(
          json{{"id", agent.id}, {"name", agent.name}, {"role", agent.role}, {"status", agent.status}});
  return entries;
}

std::vector<Agent> load_agents(db::Database& db, const RequestContext* ctx, const Clock& clock) {
  const int64_t account = ctx && ctx->account_id > 0 ? ctx->account_id : kOwnerAccountId;
  const std::optional<std::string> stored = db::get_setting(db, ctx, account, "agents");
  std::vector<Agent> agents;
  bool store = false;
  if (!stored) {
    agents = default_agents(clock);
    store = true;
  } else if (std::optional<db::StoredAgents> read = read_stored_agents(*stored)) {
    agents = std::move(read->agents);
    store = read->skipped == 0;
  } else {
    log::err("[agents] the stored agents list does not read; the built-in agents stand in for it");
    agents = default_agents(clock);
  }
  const bool repaired = normalise_agent_models(db, ctx, agents);
  if (store && (repaired || !stored)) {
    if (Result<std::string> text = agents_to_json(agents)) {
      if (Status saved = db::upsert_setting(db, ctx, account, "agents", *text); !saved)
        log::err("[agents] the agents list was not stored: " + saved.error().message);
    }
  }
  return agents;
}

uint32_t node_operator_worker_slots(db::Database& db, uint32_t chat_slots) {
  // Only read: counting slots must not store the built-in agents, whose stored context modes the
  // chat then follows (a node nobody configured would change its chat window by starting a job).
  std::vector<Agent> agents;
  const std::optional<std::string> stored = db::get_setting(db, nullptr, kOwnerAccountId, "agents");
  if (std::optional<db::StoredAgents> read = stored ? read_stored_agents(*stored) : std::nullopt)
    agents = std::move(read->agents);
  else
    agents = default_agents(SystemClock::instance());
  const bool online = std::ranges::any_of(
      agents, [](const Agent& a) { return a.id == "operator" && !text::trim(a.online_model).empty(); });
  return operator_worker_slots_from(chat_slots, online,
                                    db::get_setting(db, nullptr, kOwnerAccountId, "operator_lanes"));
}

context::ContextSettings agent_context_settings(const Agent& agent) {
  context::ContextSettings settings;
  settings.context_mode =
      text::trim(agent.context_mode).empty() ? std::string(kDefaultAgentContextMode) : agent.context_mode;
  settings.context_window_override = agent.context_window_override;
  return settings;
}

}  // namespace sivo::operator_
