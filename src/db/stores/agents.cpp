#include "db/stores/agents.h"

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "core/json.h"
#include "core/json_depth.h"
#include "core/json_member.h"
#include "core/json_watch.h"
#include "core/log.h"
#include "core/text.h"

namespace sivo::db {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The 26 fields in stored order; a positional agent lists its values in this order.
constexpr std::array<std::string_view, 26> kAgentFields = {
    "id",
    "name",
    "role",
    "model",
    "gpu",
    "online_model",
    "status",
    "parent_id",
    "icon",
    "description",
    "timeout_sec",
    "interrupt_grace_sec",
    "heartbeat_interval_sec",
    "heartbeat_enabled",
    "context_mode",
    "context_window_override",
    "can_create_agents",
    "can_assign_tasks",
    "allowed_tools",
    "instructions",
    "heartbeat_instructions",
    "skills",
    "total_runs",
    "total_tokens",
    "total_cost_usd",
    "created_at",
};

bool is_agent_field(std::string_view key) {
  for (std::string_view field : kAgentFields)
    if (field == key) return true;
  return false;
}

bool read_text(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// Whole numbers only: 30.0, -1 and anything above the type's range are refused.
template <class Unsigned>
bool read_unsigned(const json& v, Unsigned& out) {
  if (!v.is_number_unsigned()) {
    if (!v.is_number_integer() || v.get<int64_t>() < 0) return false;
  }
  const uint64_t n = v.get<uint64_t>();
  if (n > std::numeric_limits<Unsigned>::max()) return false;
  out = static_cast<Unsigned>(n);
  return true;
}

bool read_bool(const json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool read_texts(const json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  out.clear();
  for (const auto& item : v) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

// Reads one field's value into the agent; false when the value has the wrong type.
bool read_agent_field(std::string_view field, const json& v, Agent& a) {
  if (field == "id") return read_text(v, a.id);
  if (field == "name") return read_text(v, a.name);
  if (field == "role") return read_text(v, a.role);
  if (field == "model") return read_text(v, a.model);
  if (field == "gpu") return read_text(v, a.gpu);
  if (field == "online_model") return read_text(v, a.online_model);
  if (field == "status") return read_text(v, a.status);
  if (field == "parent_id") {
    if (v.is_null()) {
      a.parent_id.reset();
      return true;
    }
    std::string parent;
    if (!read_text(v, parent)) return false;
    a.parent_id = std::move(parent);
    return true;
  }
  if (field == "icon") return read_text(v, a.icon);
  if (field == "description") return read_text(v, a.description);
  if (field == "timeout_sec") return read_unsigned(v, a.timeout_sec);
  if (field == "interrupt_grace_sec") return read_unsigned(v, a.interrupt_grace_sec);
  if (field == "heartbeat_interval_sec") return read_unsigned(v, a.heartbeat_interval_sec);
  if (field == "heartbeat_enabled") return read_bool(v, a.heartbeat_enabled);
  if (field == "context_mode") return read_text(v, a.context_mode);
  if (field == "context_window_override") {
    if (v.is_null()) {
      a.context_window_override.reset();
      return true;
    }
    uint32_t window = 0;
    if (!read_unsigned(v, window)) return false;
    a.context_window_override = window;
    return true;
  }
  if (field == "can_create_agents") return read_bool(v, a.can_create_agents);
  if (field == "can_assign_tasks") return read_bool(v, a.can_assign_tasks);
  if (field == "allowed_tools") return read_texts(v, a.allowed_tools);
  if (field == "instructions") return read_text(v, a.instructions);
  if (field == "heartbeat_instructions") return read_text(v, a.heartbeat_instructions);
  if (field == "skills") return read_texts(v, a.skills);
  if (field == "total_runs") return read_unsigned(v, a.total_runs);
  if (field == "total_tokens") return read_unsigned(v, a.total_tokens);
  if (field == "total_cost_usd") {
    if (!v.is_number()) return false;
    a.total_cost_usd = v.get<double>();
    return true;
  }
  if (field == "created_at") return read_unsigned(v, a.created_at);
  return false;
}

Result<Agent> read_agent(const json& element) {
  Agent agent;
  if (element.is_array()) {
    if (element.size() != kAgentFields.size()) return fail("an agent given as an array needs 26 values");
    for (size_t i = 0; i < kAgentFields.size(); ++i) {
      if (!read_agent_field(kAgentFields[i], element[i], agent))
        return fail("agent value " + std::string(kAgentFields[i]) + " has the wrong type");
    }
    return agent;
  }
  if (!element.is_object()) return fail("an agent is an object or an array");
  std::set<std::string_view> seen;
  for (auto it = element.begin(); it != element.end(); ++it) {
    if (!is_agent_field(it.key())) continue;
    if (!read_agent_field(it.key(), it.value(), agent))
      return fail("agent field " + it.key() + " has the wrong type");
    seen.insert(*std::find(kAgentFields.begin(), kAgentFields.end(), it.key()));
  }
  for (std::string_view field : kAgentFields) {
    if (seen.contains(field)) continue;
    if (field == "gpu") {
      agent.gpu = default_all();
    } else if (field == "context_mode") {
      agent.context_mode = default_max();
    } else if (field != "online_model" && field != "parent_id" && field != "context_window_override") {
      return fail("agent field " + std::string(field) + " is missing");
    }
  }
  return agent;
}

}  // namespace

std::string default_all() { return "all"; }
std::string default_max() { return std::string(kDefaultAgentContextMode); }

Result<std::vector<Agent>> agent_list_from_value(const json& list) {
  if (!list.is_array()) return fail("an agent list is a JSON array");
  std::vector<Agent> agents;
  agents.reserve(list.size());
  for (const auto& element : list) {
    auto agent = read_agent(element);
    if (!agent) return std::unexpected(agent.error());
    agents.push_back(std::move(*agent));
  }
  return agents;
}

Result<std::vector<Agent>> parse_agent_list(std::string_view text) {
  // The parse entry refuses these too; refusing them here first keeps the list's own texts.
  if (text.find('\0') != std::string_view::npos) return fail("the agent list holds a NUL byte");
  if (json_nesting_depth(text, kMaxJsonDepth) > kMaxJsonDepth) return fail(std::string(kJsonTooDeepMessage));
  // A parsed object keeps one value per key, so a field named twice is caught while reading:
  // the containers open at each point are tracked, and the keys of each agent object (an object
  // directly inside the top-level array) are remembered.
  struct Open {
    bool is_object = false;
    std::set<std::string> keys;
  };
  std::vector<Open> open;
  bool duplicate = false;
  json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open.push_back({true, {}});
        break;
      case json::parse_event_t::array_start:
        open.push_back({false, {}});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key:
        if (open.size() == 2 && !open[0].is_object && parsed.is_string()) {
          const auto& key = parsed.get_ref<const std::string&>();
          if (is_agent_field(key) && !open[1].keys.insert(key).second) duplicate = true;
        }
        break;
      default:
        break;
    }
    return true;
  };
  json list = parse_json_watched(text, watch);
  if (list.is_discarded()) return fail("the agent list is not JSON");
  if (duplicate) return fail("an agent names a field twice");
  return agent_list_from_value(list);
}

std::optional<StoredAgents> read_stored_agents(std::string_view text) {
  if (auto whole = parse_agent_list(text)) return StoredAgents{std::move(*whole), 0};
  const json list = parse_json_or_discarded(text);
  if (!list.is_array()) return std::nullopt;
  StoredAgents out;
  for (const auto& element : list) {
    auto agent = read_agent(element);
    if (!agent) {
      ++out.skipped;
      log::err("[agents] skipping a stored agent that does not read: " + agent.error().message);
      continue;
    }
    out.agents.push_back(std::move(*agent));
  }
  return out;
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

}  // namespace sivo::db

namespace sivo::db {
namespace {

std::string role_icon(std::string_view role) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kIcons{
      {{"engineer", "code"},
       {"qa", "check-circle"},
       {"researcher", "search"},
       {"designer", "palette"},
       {"reviewer", "eye"},
       {"architect", "map"},
       {"ceo", "briefcase"}}};
  for (const auto& [name, icon] : kIcons)
    if (name == role) return std::string(icon);
  return "user";
}

std::optional<uint32_t> count_member(const nlohmann::json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_number_integer()) return std::nullopt;
  const int64_t v = it->get<int64_t>();
  if (v < 0 || v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::optional<bool> bool_member(const nlohmann::json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::vector<std::string>> texts_member(const nlohmann::json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : *it)
    if (element.is_string()) out.push_back(element.get<std::string>());
  return out;
}

AgentChange refused(nlohmann::json error) { return AgentChange{std::nullopt, std::move(error)}; }

}  // namespace

bool agent_id_is_safe(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

AgentChange create_agent_from_json(std::vector<Agent>& agents, const nlohmann::json& body, uint64_t now) {
  if (!body.is_object()) return refused({{"error", "name required"}});
  const std::string name = text_member(body, "name").value_or("");
  if (name.empty()) return refused({{"error", "name required"}});
  std::string id;
  if (auto given = text_member(body, "id")) {
    id = *given;
  } else {
    id = text::ascii_lower(name);
    std::replace(id.begin(), id.end(), ' ', '-');
  }
  if (!agent_id_is_safe(id)) return refused({{"error", "invalid agent id"}, {"id", id}});
  for (const auto& agent : agents)
    if (agent.id == id) return refused({{"error", "agent already exists"}, {"id", id}});
  const std::string parent = text_member(body, "parent_id").value_or("sivo");
  for (const auto& agent : agents) {
    if (agent.id != parent || parent == "sivo" || parent == "operator") continue;
    if (agent.parent_id && !agent.can_create_agents)
      return refused({{"error", "parent agent '" + parent + "' does not have can_create_agents permission"}});
  }
  Agent agent;
  agent.id = id;
  agent.name = name;
  agent.role = text_member(body, "role").value_or("engineer");
  agent.description = text_member(body, "description").value_or("");
  agent.model = text_member(body, "model").value_or("local");
  // An empty icon or instructions text is no choice: the role's icon and the default sentence stand.
  agent.icon = text_member(body, "icon").value_or("");
  if (agent.icon.empty()) agent.icon = role_icon(agent.role);
  agent.instructions = text_member(body, "instructions").value_or("");
  if (agent.instructions.empty())
    agent.instructions =
        "You are the " + name + " agent at Sivo. " + agent.description + ". Keep work moving. If stuck, escalate.";
  agent.context_mode = text_member(body, "context_mode").value_or(std::string(kDefaultAgentContextMode));
  agent.context_window_override = count_member(body, "context_window_override");
  const std::string gpu = text_member(body, "gpu").value_or("");
  agent.gpu = text::trim(gpu).empty() ? default_all() : gpu;
  agent.online_model = text_member(body, "online_model").value_or("");
  agent.timeout_sec = count_member(body, "timeout_sec").value_or(600);
  agent.interrupt_grace_sec = count_member(body, "interrupt_grace_sec").value_or(15);
  agent.heartbeat_interval_sec = count_member(body, "heartbeat_interval_sec").value_or(0);
  agent.heartbeat_enabled = bool_member(body, "heartbeat_enabled").value_or(false);
  agent.can_create_agents = bool_member(body, "can_create_agents").value_or(false);
  agent.can_assign_tasks = bool_member(body, "can_assign_tasks").value_or(false);
  agent.allowed_tools = texts_member(body, "allowed_tools").value_or(std::vector<std::string>{});
  agent.skills = texts_member(body, "skills").value_or(std::vector<std::string>{});
  agent.heartbeat_instructions = text_member(body, "heartbeat_instructions").value_or("");
  agent.parent_id = parent;
  agent.status = "idle";
  agent.created_at = now;
  agents.push_back(agent);
  return AgentChange{std::move(agent), nullptr};
}

AgentChange apply_agent_update(std::vector<Agent>& agents, std::string_view id, const nlohmann::json& body) {
  auto found = std::find_if(agents.begin(), agents.end(), [&](const Agent& a) { return a.id == id; });
  if (found == agents.end()) return refused({{"error", "agent not found"}, {"id", std::string(id)}});
  if (!body.is_object()) return AgentChange{*found, nullptr};
  Agent& agent = *found;
  const std::array<std::pair<const char*, std::string*>, 10> texts{
      {{"name", &agent.name},
       {"role", &agent.role},
       {"model", &agent.model},
       {"online_model", &agent.online_model},
       {"status", &agent.status},
       {"icon", &agent.icon},
       {"description", &agent.description},
       {"instructions", &agent.instructions},
       {"heartbeat_instructions", &agent.heartbeat_instructions},
       {"context_mode", &agent.context_mode}}};
  for (const auto& [key, field] : texts)
    if (auto v = text_member(body, key)) *field = *v;
  if (auto v = text_member(body, "parent_id")) agent.parent_id = *v;
  if (auto v = text_member(body, "gpu")) agent.gpu = text::trim(*v).empty() ? default_all() : *v;
  const std::array<std::pair<const char*, bool*>, 3> flags{{{"can_create_agents", &agent.can_create_agents},
                                                            {"can_assign_tasks", &agent.can_assign_tasks},
                                                            {"heartbeat_enabled", &agent.heartbeat_enabled}}};
  for (const auto& [key, field] : flags)
    if (auto v = bool_member(body, key)) *field = *v;
  const std::array<std::pair<const char*, uint32_t*>, 3> counts{
      {{"timeout_sec", &agent.timeout_sec},
       {"interrupt_grace_sec", &agent.interrupt_grace_sec},
       {"heartbeat_interval_sec", &agent.heartbeat_interval_sec}}};
  for (const auto& [key, field] : counts)
    if (auto v = count_member(body, key)) *field = *v;
  if (body.contains("context_window_override"))
    agent.context_window_override = count_member(body, "context_window_override");
  if (auto v = texts_member(body, "allowed_tools")) agent.allowed_tools = std::move(*v);
  if (auto v = texts_member(body, "skills")) agent.skills = std::move(*v);
  return AgentChange{agent, nullptr};
}

nlohmann::json remove_agent(std::vector<Agent>& agents, std::string_view id, bool& removed) {
  const auto found = std::find_if(agents.begin(), agents.end(), [&](const Agent& a) { return a.id == id; });
  removed = found != agents.end();
  if (!removed) return {{"error", "agent not found"}, {"id", std::string(id)}};
  const std::optional<std::string> grandparent = found->parent_id;
  for (Agent& child : agents)
    if (child.parent_id == id) child.parent_id = grandparent;
  std::erase_if(agents, [&](const Agent& a) { return a.id == id; });
  return {{"deleted", true}, {"id", std::string(id)}, {"ok", true}};
}

}  // namespace sivo::db
