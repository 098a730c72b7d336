// CompanionState: the in-memory companion ("buddy") record that the buddy routes, the chat session
// and the autonomy daemon update; it is not stored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sivo::server {

struct CompanionState {
  std::string name = "Sivo";
  std::string mood = "happy";
  std::string personality = "helpful";
  std::string avatar = "robot";
  uint32_t level = 1;
  uint64_t xp = 0;
  uint32_t streak_days = 0;
  uint32_t messages_today = 0;
  uint64_t tasks_completed = 0;
  uint64_t total_messages = 0;
  std::string last_active_day;  // "day_" + whole days since the Unix epoch; empty before the first message
  std::vector<std::string> achievements;  // earned achievement names, each once
};

}  // namespace sivo::server
