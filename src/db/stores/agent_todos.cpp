#include "db/stores/agent_todos.h"

#include "core/json.h"

namespace sivo::db {

using nlohmann::json;
using nlohmann::ordered_json;

std::optional<std::vector<AgentTodo>> parse_agent_todo_list(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<AgentTodo> out;
  for (const json& item : *parsed) {
    if (!item.is_object()) return std::nullopt;
    AgentTodo t;
    for (auto [key, field] :
         {std::pair{"id", &t.id}, std::pair{"description", &t.description},
          std::pair{"priority", &t.priority}, std::pair{"agent", &t.agent}, std::pair{"status", &t.status}}) {
      const auto it = item.find(key);
      if (it == item.end() || !it->is_string()) return std::nullopt;
      *field = it->get<std::string>();
    }
    const auto at = item.find("created_at");
    if (at == item.end() || !at->is_number_integer() ||
        (at->is_number_integer() && !at->is_number_unsigned() && at->get<int64_t>() < 0))
      return std::nullopt;
    t.created_at = at->get<uint64_t>();
    out.push_back(std::move(t));
  }
  return out;
}

std::string serialize_agent_todo_list(const std::vector<AgentTodo>& list) {
  ordered_json out = ordered_json::array();
  for (const AgentTodo& t : list) {
    ordered_json item;
    item["id"] = t.id;
    item["description"] = t.description;
    item["priority"] = t.priority;
    item["agent"] = t.agent;
    item["status"] = t.status;
    item["created_at"] = t.created_at;
    out.push_back(std::move(item));
  }
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

json agent_todo_json(const AgentTodo& t) {
  return json{{"agent", t.agent}, {"created_at", t.created_at}, {"description", t.description},
              {"id", t.id},       {"priority", t.priority},     {"status", t.status}};
}

std::string new_agent_todo_id(int64_t now_secs, uint64_t salt) {
  return "todo_" + std::to_string(now_secs * 1000 + static_cast<int64_t>(salt % 1000));
}

}  // namespace sivo::db
