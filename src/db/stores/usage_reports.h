// Reports over the recorded model usage (`conversation_usage`, written by the chat turns): the
// sums of one conversation and the overview of a time range, split into local and cloud models,
// per model and per UTC day. Only the rows of the account's own conversations are counted.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/request_context.h"
#include "core/result.h"
#include "db/database.h"

namespace sivo::db {

// The usage table as its readers and its writer create it when missing.
inline constexpr std::string_view kCreateConversationUsageTable =
    "CREATE TABLE IF NOT EXISTS conversation_usage (\n"
    "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                conversation_id INTEGER NOT NULL,\n"
    "                input_tokens INTEGER NOT NULL DEFAULT 0,\n"
    "                output_tokens INTEGER NOT NULL DEFAULT 0,\n"
    "                cached_tokens INTEGER NOT NULL DEFAULT 0,\n"
    "                cost_usd REAL NOT NULL DEFAULT 0.0,\n"
    "                model TEXT NOT NULL DEFAULT '',\n"
    "                created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    "            )";

// The longest range an overview reaches back, in days (a longer one would leave SQLite's dates).
inline constexpr int64_t kMaxUsageRangeDays = 36500;

// The days of a `range` text: "today", "1d", "day" 1; "7d", "week" 7; "30d", "month" 30; "all" 0;
// any other text with its trailing "d"s removed, read as an integer, else 7. Names match exactly.
int64_t usage_range_days(std::string_view range);

// {conversation_id, total_cached_tokens, total_cost_usd, total_input_tokens, total_output_tokens,
// turns} of one conversation (zeros for another account's or a missing one). Creates the table
// when missing. The error is SQLite's text.
Result<nlohmann::json> conversation_usage_totals(Database& db, const RequestContext* ctx,
                                                 int64_t conversation_id);

// The overview answer for `range_days` (0 or less: all time; above kMaxUsageRangeDays: that many),
// all statements under one writer hold. The error is SQLite's text.
Result<nlohmann::json> usage_overview(Database& db, const RequestContext* ctx, int64_t range_days);

}  // namespace sivo::db
