// The run's trace of tool outcomes: every call's name and whether it failed, the last 30 outcomes,
// and every 15 calls a window of the recent pattern, which the run keeps as a checkpoint memory.
// Also the project's task ledger read back as sections for a task's progress block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::db {
class Database;
}

namespace sivo::operator_::pipeline_steps {

struct CortexTrace {
  std::vector<std::string> tools;
  std::vector<std::string> entries;
  uint64_t calls = 0;
  uint64_t last_window_at = 0;
};

// Records one call; the last 15 entries every 15th call, else none.
std::optional<std::vector<std::string>> record_cortex_tool_outcome(CortexTrace& trace, std::string_view tool,
                                                                   std::string_view output);
// The checkpoint line for a window (none for an empty one).
std::optional<std::string> checkpoint_memory_line(std::string_view request, uint64_t calls,
                                                  const std::vector<std::string>& window);

// "Label:\n  - summary [check]\n…" of the newest active entries of one type; "" when none or when
// the table cannot be read.
std::string task_ledger_section(db::Database& db, std::string_view task_hash, std::string_view entry_type,
                                std::string_view label, int64_t limit);
struct GoalRow {
  std::string title;
  std::string status;
  std::string success_criteria;
};
// The task rows of a goal tree for `task_hash`.
std::vector<GoalRow> goal_node_rows(db::Database& db, std::string_view task_hash);

}  // namespace sivo::operator_::pipeline_steps
