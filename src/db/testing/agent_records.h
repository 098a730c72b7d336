// Test helper of the tests that store agents: one agent record with every field the stored list
// keeps, as a save writes it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace sivo::db::testing {

inline nlohmann::json full_agent_record(const std::string& id, const std::string& name) {
  return {{"id", id},
          {"name", name},
          {"role", "worker"},
          {"model", "m.gguf"},
          {"status", "idle"},
          {"icon", ""},
          {"description", ""},
          {"timeout_sec", 60},
          {"interrupt_grace_sec", 5},
          {"heartbeat_interval_sec", 0},
          {"heartbeat_enabled", false},
          {"can_create_agents", false},
          {"can_assign_tasks", false},
          {"allowed_tools", nlohmann::json::array()},
          {"instructions", ""},
          {"heartbeat_instructions", ""},
          {"skills", nlohmann::json::array()},
          {"total_runs", 0},
          {"total_tokens", 0},
          {"total_cost_usd", 0.0},
          {"created_at", 1}};
}

}  // namespace sivo::db::testing
