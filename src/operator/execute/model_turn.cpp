#include "operator/execute/model_turn.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "db/database.h"
#include "db/statement.h"
#include "operator/run_gates/kernel_prompt_blocks.h"

namespace sivo::operator_::execute {

std::string goal_progress_turn_block(db::Database& db, std::string_view raw_hash) {
  const std::string_view hash = text::trim(raw_hash);
  if (hash.empty()) return {};
  int64_t rows = 0;
  {
    auto writer = db.lock_database_connection();
    auto stmt = db::Statement::prepare_cached(writer,
                                              "SELECT (SELECT COUNT(*) FROM goal_nodes WHERE task_hash=?1) + "
                                              "(SELECT COUNT(*) FROM task_ledger WHERE "
                                              "task_hash=?1)");
    if (!stmt) return {};
    stmt->bind_in_order(hash);
    auto row = stmt->step();
    if (!row || !*row) return {};
    rows = stmt->column_int64(0);
  }
  if (rows < 1) return {};
  return run_gates::format_goal_progress_block(db, hash);
}

std::optional<std::string> narrated_decision(std::string_view narration,
                                             const std::vector<std::string>& calls) {
  const std::string_view trimmed = text::trim(narration);
  if (trimmed.size() < 21) return std::nullopt;
  const bool writes = std::ranges::any_of(calls, [](const std::string& name) {
    return name == "write_file" || name == "edit_file" || name == "str_replace";
  });
  if (!writes) return std::nullopt;
  return std::string(trimmed);
}

std::string desktop_calls_summary(const std::vector<std::pair<std::string, nlohmann::json>>& calls) {
  std::string summary;
  for (const auto& [name, args] : calls) {
    const std::string compact =
        text::collapse_white_space(args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    summary += (summary.empty() ? "" : "; ") + name + "(" + text::utf8_prefix_chars(compact, 220) + ")";
  }
  return summary;
}

}  // namespace sivo::operator_::execute
