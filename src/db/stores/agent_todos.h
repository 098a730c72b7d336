// The agent to-do list: the account's `agent_todos` row, a JSON array of items in insertion order.
// The one reader and writer of its text: the to-do routes and the chat's own additions both go
// through it, and a stored text that does not read as a list is never written over.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::db {

struct AgentTodo {
  std::string id;
  std::string description;
  std::string priority = "medium";
  std::string agent = "sivo";
  std::string status = "pending";
  uint64_t created_at = 0;
};

// The list, or nothing when the text is not an array of complete items (one malformed item
// makes the whole text unreadable).
std::optional<std::vector<AgentTodo>> parse_agent_todo_list(std::string_view text);

// Compact JSON, each item's members in the order of the record.
std::string serialize_agent_todo_list(const std::vector<AgentTodo>& list);

// One item as the routes answer it (members in byte order).
nlohmann::json agent_todo_json(const AgentTodo& todo);

// "todo_" and the Unix time in milliseconds-like form: seconds times 1000 plus `salt` % 1000.
std::string new_agent_todo_id(int64_t now_secs, uint64_t salt);

}  // namespace sivo::db
