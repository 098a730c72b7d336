// The kernel's system prompt and its context blocks: the core instructions with the file focus
// paragraph for the file the run must produce and the optional app-control and desktop blocks, the
// run-memory block made from the task's goal tree and ledger, the design brief line of a web
// build with its stable text hash, and the step checklist the operator panel shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::db {
class Database;
}

namespace sivo::operator_::run_gates {

struct KernelPromptInputs {
  std::optional<std::filesystem::path> primary_file;
  bool tool_bus = false;      // the app engine's tool bus is on
  bool desktop_task = false;  // the run operates the real desktop
  bool answer_only = false;   // a desktop question whose answer is the deliverable
};

// The core instructions; the app-control block only without a primary file and with the tool
// bus on, the desktop block for a desktop task, the answer-only block for a desktop question.
std::string kernel_system_prompt(const KernelPromptInputs& in);

// The task's run memory (objective, plan with its marks, the active ledger sections) framed as
// memory, cut to 1500 characters; empty for a blank hash or a task with nothing recorded.
std::string format_goal_progress_block(db::Database& db, std::string_view task_hash);

struct TodoItem {
  std::string content;
  bool done = false;
};
// Checklist lines ("- [x] a", "[ ] b", "* c") as items; blank ones skipped.
std::vector<TodoItem> parse_todo_items(const std::vector<std::string>& lines);
// The panel's JSON form: status "completed", "in_progress" (the first open item, with its content
// as activeForm) or "pending".
nlohmann::json serialize_todo_items(const std::vector<TodoItem>& items);

}  // namespace sivo::operator_::run_gates
