// Context settings of the operator agent.
#include "operator/model/operator_agent_context.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "db/settings_store.h"
#include "operator/model/agent_record.h"

namespace sivo::operator_ {

namespace {

constexpr std::string_view kOperatorAgentId = "operator";

context::ContextSettings built_in_operator(const Clock& clock) {
  for (const auto& agent : default_agents(clock)) {
    if (agent.id == kOperatorAgentId) return agent_context_settings(agent);
  }
  return context::ContextSettings{std::string(kDefaultAgentContextMode), std::nullopt};
}

}  // namespace

context::ContextSettings operator_agent_context_settings(std::string_view stored_agents, const Clock& clock) {
  auto parsed = parse_json(stored_agents);
  if (!parsed || !parsed->is_array()) return built_in_operator(clock);
  for (const auto& entry : *parsed) {
    if (!entry.is_object() || entry.value("id", nlohmann::json()) != kOperatorAgentId) continue;
    Agent agent;
    agent.id = std::string(kOperatorAgentId);
    if (auto mode = entry.find("context_mode"); mode != entry.end() && mode->is_string()) {
      agent.context_mode = mode->get<std::string>();
    }
    if (auto window = entry.find("context_window_override");
        window != entry.end() && window->is_number_integer() && window->get<int64_t>() > 0) {
      agent.context_window_override = static_cast<uint32_t>(
          std::min<uint64_t>(window->get<uint64_t>(), std::numeric_limits<uint32_t>::max()));
    }
    return agent_context_settings(agent);
  }
  return built_in_operator(clock);
}

context::ContextSettings stored_operator_agent_context_settings(db::Database& db,
                                                                const RequestContext* request,
                                                                const Clock& clock) {
  const auto stored = db::get_setting(db, request, current_account_id(request), "agents");
  return operator_agent_context_settings(stored.value_or(""), clock);
}

}  // namespace sivo::operator_
