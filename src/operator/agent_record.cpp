// Agent records, the default agents and their model repair.
#include "operator/agent_record.h"

#include <nlohmann/json.hpp>

#include "core/model_ref.h"
#include "core/text.h"
#include "db/settings_store.h"

namespace sivo::operator_ {
namespace {

using nlohmann::ordered_json;

uint64_t created_now(const Clock& clock) {
  const int64_t seconds = unix_seconds(clock.system_now());
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

}  // namespace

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

ordered_json write_agent(const Agent& a) {
  ordered_json out = ordered_json::object();
  out["id"] = a.id;
  out["name"] = a.name;
  out["role"] = a.role;
  out["model"] = a.model;
  out["gpu"] = a.gpu;
  out["online_model"] = a.online_model;
  out["status"] = a.status;
  out["parent_id"] = a.parent_id ? ordered_json(*a.parent_id) : ordered_json();
  out["icon"] = a.icon;
  out["description"] = a.description;
  out["timeout_sec"] = a.timeout_sec;
  out["interrupt_grace_sec"] = a.interrupt_grace_sec;
  out["heartbeat_interval_sec"] = a.heartbeat_interval_sec;
  out["heartbeat_enabled"] = a.heartbeat_enabled;
  out["context_mode"] = a.context_mode;
  out["context_window_override"] =
      a.context_window_override ? ordered_json(*a.context_window_override) : ordered_json();
  out["can_create_agents"] = a.can_create_agents;
  out["can_assign_tasks"] = a.can_assign_tasks;
  out["allowed_tools"] = a.allowed_tools;
  out["instructions"] = a.instructions;
  out["heartbeat_instructions"] = a.heartbeat_instructions;
  out["skills"] = a.skills;
  out["total_runs"] = a.total_runs;
  out["total_tokens"] = a.total_tokens;
  out["total_cost_usd"] = a.total_cost_usd;
  out["created_at"] = a.created_at;
  return out;
}

Result<std::string> agents_to_json(const std::vector<Agent>& agents) {
  ordered_json list = ordered_json::array();
  for (const auto& agent : agents) list.push_back(write_agent(agent));
  // Text from users may hold invalid UTF-8; it is stored replaced rather than refused.
  return list.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

context::ContextSettings agent_context_settings(const Agent& agent) {
  context::ContextSettings settings;
  settings.context_mode =
      text::trim(agent.context_mode).empty() ? std::string(kDefaultAgentContextMode) : agent.context_mode;
  settings.context_window_override = agent.context_window_override;
  return settings;
}

}  // namespace sivo::operator_
