#include "db/stores/usage_reports.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "db/connection_guard.h"
#include "db/statement.h"
#include "db/stores/row_views.h"

namespace sivo::db {
namespace {

using nlohmann::json;

// The rows an overview reads: the account's (?1) from the lower bound (?2) on. The model
// classification and these conditions are fixed text; the account and the bound are parameters.
#define SIVO_USAGE_ROWS                                                                                   \
  " FROM conversation_usage WHERE created_at >= ?2 AND conversation_id IN (SELECT id FROM conversations " \
  "WHERE user_id = ?1)"
#define SIVO_LOCAL_MODEL                                                                                 \
  "(model LIKE '%.gguf' OR model LIKE 'qwen%' OR model LIKE 'llama%' OR model LIKE 'mistral%' OR model " \
  "LIKE "                                                                                                \
  "'gemma%' OR model LIKE 'phi%' OR model LIKE 'deepseek%' OR model LIKE 'lfm%' OR model LIKE 'ollama%')"

Result<Statement> prepared(ConnectionGuard& writer, std::string_view sql, int64_t account,
                           std::string_view bound) {
  auto stmt = Statement::prepare(writer.get(), sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, account).bind(2, bound);
  return stmt;
}

}  // namespace

int64_t usage_range_days(std::string_view range) {
  if (range == "today" || range == "1d" || range == "day") return 1;
  if (range == "7d" || range == "week") return 7;
  if (range == "30d" || range == "month") return 30;
  if (range == "all") return 0;
  while (!range.empty() && range.back() == 'd') range.remove_suffix(1);
  int64_t days = 0;
  const auto [end, error] = std::from_chars(range.data(), range.data() + range.size(), days);
  if (range.empty() || error != std::errc() || end != range.data() + range.size()) return 7;
  return days;
}

Result<json> conversation_usage_totals(Database& db, const RequestContext* ctx, int64_t conversation_id) {
  auto writer = db.lock_database_connection();
  if (auto made = exec_batch(writer.get(), kCreateConversationUsageTable); !made)
    return std::unexpected(made.error());
  auto stmt = Statement::prepare(
      writer.get(),
      "SELECT COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0),\n"
      "                    COALESCE(SUM(cached_tokens), 0), COALESCE(SUM(cost_usd), 0.0),\n"
      "                    COUNT(*)\n"
      "             FROM conversation_usage WHERE conversation_id = ?1"
      " AND conversation_id IN (SELECT id FROM conversations WHERE user_id = ?2)");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, conversation_id).bind(2, current_account_id(ctx));
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return json{{"conversation_id", conversation_id},           {"total_cached_tokens", stmt->column_int64(2)},
              {"total_cost_usd", stmt->column_double(3)},     {"total_input_tokens", stmt->column_int64(0)},
              {"total_output_tokens", stmt->column_int64(1)}, {"turns", stmt->column_int64(4)}};
}

Result<json> usage_overview(Database& db, const RequestContext* ctx, int64_t range_days) {
  const int64_t account = current_account_id(ctx);
  const int64_t days = std::min(range_days, kMaxUsageRangeDays);
  auto writer = db.lock_database_connection();
  if (auto made = exec_batch(writer.get(), kCreateConversationUsageTable); !made)
    return std::unexpected(made.error());

  // The lower bound as SQLite writes times, so text comparison orders it with created_at.
  std::string bound = "1970-01-01 00:00:00";
  if (days > 0) {
    auto at = Statement::prepare(writer.get(), "SELECT datetime('now', ?1)");
    if (!at) return std::unexpected(at.error());
    at->bind(1, "-" + std::to_string(days) + " days");
    auto row = at->step();
    if (!row) return std::unexpected(row.error());
    bound = at->column_text(0);
  }

  auto totals = prepared(
      writer,
      "SELECT COALESCE(SUM(input_tokens),0), COALESCE(SUM(output_tokens),0), COUNT(*)" SIVO_USAGE_ROWS,
      account, bound);
  if (!totals) return std::unexpected(totals.error());
  auto total_row = totals->step();
  if (!total_row) return std::unexpected(total_row.error());
  const int64_t tokens_in = totals->column_int64(0);
  const int64_t tokens_out = totals->column_int64(1);
  const int64_t request_count = totals->column_int64(2);

  auto per_model = prepared(
      writer,
      "SELECT model, COALESCE(SUM(input_tokens+output_tokens),0) AS tokens, COUNT(*) AS reqs" SIVO_USAGE_ROWS
      " GROUP BY model ORDER BY tokens DESC",
      account, bound);
  if (!per_model) return std::unexpected(per_model.error());
  auto by_model = collect_rows(*per_model, [](const Statement& row) -> Result<json> {
    std::string model = row.column_text(0);
    return json{{"model", model.empty() ? std::string("unknown") : std::move(model)},
                {"requests", row.column_int64(2)},
                {"tokens", row.column_int64(1)}};
  });
  if (!by_model) return std::unexpected(by_model.error());

  auto per_day =
      prepared(writer,
               "SELECT substr(created_at,1,10) AS day, COALESCE(SUM(input_tokens+output_tokens),0) AS tokens,"
               " COALESCE(SUM(CASE WHEN " SIVO_LOCAL_MODEL
               " THEN input_tokens+output_tokens ELSE 0 END),0),"
               " COALESCE(SUM(CASE WHEN " SIVO_LOCAL_MODEL
               " THEN 0 ELSE input_tokens+output_tokens END),0),"
               " COUNT(*) AS reqs" SIVO_USAGE_ROWS " GROUP BY day ORDER BY day ASC",
               account, bound);
  if (!per_day) return std::unexpected(per_day.error());
  auto series = collect_rows(*per_day, [](const Statement& row) -> Result<json> {
    return json{{"cloud_tokens", row.column_int64(3)},
                {"day", row.column_text(0)},
                {"local_tokens", row.column_int64(2)},
                {"requests", row.column_int64(4)},
                {"tokens", row.column_int64(1)}};
  });
  if (!series) return std::unexpected(series.error());

  int64_t local_tokens = 0;
  int64_t cloud_tokens = 0;
  if (auto split = prepared(writer,
                            "SELECT COALESCE(SUM(CASE WHEN " SIVO_LOCAL_MODEL
                            " THEN input_tokens+output_tokens ELSE 0 END),0),"
                            " COALESCE(SUM(CASE WHEN " SIVO_LOCAL_MODEL
                            " THEN 0 ELSE input_tokens+output_tokens END),0)" SIVO_USAGE_ROWS,
                            account, bound)) {
    if (auto row = split->step(); row && *row) {
      local_tokens = split->column_int64(0);
      cloud_tokens = split->column_int64(1);
    }
  }

  int64_t today_tokens = 0;
  int64_t today_local = 0;
  int64_t today_requests = 0;
  if (auto today =
          Statement::prepare(writer.get(),
                             "SELECT COALESCE(SUM(input_tokens+output_tokens),0),"
                             " COALESCE(SUM(CASE WHEN " SIVO_LOCAL_MODEL
                             " THEN input_tokens+output_tokens ELSE 0 END),0), COUNT(*)"
                             " FROM conversation_usage WHERE substr(created_at,1,10) = date('now')"
                             " AND conversation_id IN (SELECT id FROM conversations WHERE user_id = ?1)")) {
    today->bind(1, account);
    if (auto row = today->step(); row && *row) {
      today_tokens = today->column_int64(0);
      today_local = today->column_int64(1);
      today_requests = today->column_int64(2);
    }
  }

  return json{{"by_model", std::move(*by_model)},
              {"cloud_tokens", cloud_tokens},
              {"local_tokens", local_tokens},
              {"range_days", range_days > kMaxUsageRangeDays ? days : range_days},
              {"request_count", request_count},
              {"series", std::move(*series)},
              {"today_cloud_tokens", today_tokens - today_local},
              {"today_local_tokens", today_local},
              {"today_requests", today_requests},
              {"today_tokens", today_tokens},
              {"tokens_in", tokens_in},
              {"tokens_out", tokens_out},
              {"total_tokens", tokens_in + tokens_out}};
}

#undef SIVO_USAGE_ROWS
#undef SIVO_LOCAL_MODEL

}  // namespace sivo::db
