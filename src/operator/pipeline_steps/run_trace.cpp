#include "operator/pipeline_steps/run_trace.h"

#include <fmt/format.h>

#include "core/text.h"
#include "db/database.h"
#include "db/statement.h"
#include "tools/tool_result_text.h"

namespace sivo::operator_::pipeline_steps {

std::optional<std::vector<std::string>> record_cortex_tool_outcome(CortexTrace& trace, std::string_view tool,
                                                                   std::string_view output) {
  ++trace.calls;
  trace.tools.emplace_back(tool);
  trace.entries.push_back(std::string(tool) +
                          (tools::tool_output_signals_failure(output) ? " [error]" : " [ok]"));
  if (trace.entries.size() > 30) trace.entries.erase(trace.entries.begin(), trace.entries.end() - 30);
  const uint64_t since = trace.calls > trace.last_window_at ? trace.calls - trace.last_window_at : 0;
  if (since < 15) return std::nullopt;
  trace.last_window_at = trace.calls;
  const size_t from = trace.entries.size() > 15 ? trace.entries.size() - 15 : 0;
  return std::vector<std::string>(trace.entries.begin() + static_cast<std::ptrdiff_t>(from),
                                  trace.entries.end());
}

std::optional<std::string> checkpoint_memory_line(std::string_view request, uint64_t calls,
                                                  const std::vector<std::string>& window) {
  if (window.empty()) return std::nullopt;
  std::string title = text::collapse_white_space(request);
  if (text::char_count(title) > 96) title = text::utf8_prefix_chars(title, 96) + "...";
  std::string pattern;
  for (size_t i = 0; i < window.size(); ++i) pattern += (i ? " -> " : "") + window[i];
  return fmt::format(
      "Checkpoint after {} tool calls for '{}': recent tool pattern was {}. Reuse the parts that worked and "
      "verify "
      "each step against the current repo state.",
      calls, title, pattern);
}

std::string task_ledger_section(db::Database& db, std::string_view task_hash, std::string_view entry_type,
                                std::string_view label, int64_t limit) {
  auto reader = db.lock_read_connection();
  auto stmt =
      db::Statement::prepare(reader.get(),
                             "SELECT summary, COALESCE(check_result,'') FROM task_ledger WHERE task_hash=?1 "
                             "AND entry_type=?2 AND status='active' ORDER BY updated_at DESC LIMIT ?3");
  if (!stmt) return {};
  stmt->bind(1, task_hash).bind(2, entry_type).bind(3, limit);
  std::string out;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto summary = stmt->column_if_text(0);
    auto check = stmt->column_if_text(1);
    if (!summary || !check) continue;
    out += "  - " + *summary + (check->empty() ? "" : " [" + *check + "]") + "\n";
  }
  if (out.empty()) return {};
  return std::string(label) + ":\n" + out;
}

std::vector<GoalRow> goal_node_rows(db::Database& db, std::string_view task_hash) {
  std::vector<GoalRow> rows;
  auto reader = db.lock_read_connection();
  auto stmt =
      db::Statement::prepare(reader.get(),
                             "SELECT title, status, COALESCE(success_criteria,'') FROM goal_nodes WHERE "
                             "task_hash=?1 AND kind='task' ORDER BY priority, created_at");
  if (!stmt) return rows;
  stmt->bind(1, task_hash);
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto a = stmt->column_if_text(0), b = stmt->column_if_text(1), c = stmt->column_if_text(2);
    if (!a || !b || !c) continue;
    rows.push_back({*a, *b, *c});
  }
  return rows;
}

}  // namespace sivo::operator_::pipeline_steps
