// The usage reports: the range names, the per-account sums, and the split into local and cloud
// models, per model and per day.
#include "db/stores/usage_reports.h"

#include <gtest/gtest.h>

#include "db/stores/conversations.h"
#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

using testing::TwoAccountDb;

TEST(UsageRange, NamesAndNumbers) {
  struct Case {
    const char* range;
    int64_t days;
  };
  const Case cases[] = {{"today", 1},  {"1d", 1},   {"day", 1},  {"7d", 7},    {"week", 7}, {"30d", 30},
                        {"month", 30}, {"all", 0},  {"14d", 14}, {"14dd", 14}, {"14", 14},  {"xyz", 7},
                        {"-3", -3},    {"Week", 7}, {"", 7},     {"d", 7},     {"5x", 7}};
  for (const Case& c : cases) EXPECT_EQ(usage_range_days(c.range), c.days) << c.range;
}

void add_usage(TwoAccountDb& t, int64_t conversation, int64_t in, int64_t out, const char* model,
               const char* created_at = nullptr) {
  auto writer = t.db->lock_database_connection();
  auto insert =
      Statement::prepare(writer.get(),
                         "INSERT INTO conversation_usage (conversation_id, input_tokens, output_tokens, "
                         "cached_tokens, cost_usd, model, "
                         "created_at) VALUES (?1, ?2, ?3, 1, 0.5, ?4, COALESCE(?5, datetime('now')))");
  insert->bind(1, conversation).bind(2, in).bind(3, out).bind(4, model);
  if (created_at) insert->bind(5, created_at);
  ASSERT_TRUE(insert->run().has_value());
}

TEST(UsageReports, SumsTheAccountsOwnRowsAndSplitsLocalFromCloud) {
  TwoAccountDb t;
  const int64_t mine = insert_conversation_row(*t.db, &t.owner, "mine").value();
  const int64_t theirs = insert_conversation_row(*t.db, &t.other, "theirs").value();
  add_usage(t, mine, 10, 5, "qwen3.5-9b");
  add_usage(t, mine, 20, 2, "Tiny-Model.GGUF");
  add_usage(t, mine, 100, 50, "gpt-4o");
  add_usage(t, mine, 1, 1, "");
  add_usage(t, mine, 7, 7, "qwen3.5-9b", "2001-01-01 00:00:00");  // outside a week
  add_usage(t, theirs, 1000, 1000, "gpt-4o");

  const auto totals = conversation_usage_totals(*t.db, &t.owner, mine).value();
  EXPECT_EQ(totals["turns"], 5);
  EXPECT_EQ(totals["total_input_tokens"], 138);
  EXPECT_EQ(totals["total_output_tokens"], 65);
  EXPECT_EQ(totals["total_cached_tokens"], 5);
  EXPECT_DOUBLE_EQ(totals["total_cost_usd"].get<double>(), 2.5);
  // Another account's conversation reads as empty.
  EXPECT_EQ(conversation_usage_totals(*t.db, &t.other, mine).value()["turns"], 0);

  const auto week = usage_overview(*t.db, &t.owner, 7).value();
  EXPECT_EQ(week["range_days"], 7);
  EXPECT_EQ(week["request_count"], 4);
  EXPECT_EQ(week["total_tokens"], 189);
  EXPECT_EQ(week["local_tokens"], 37);
  EXPECT_EQ(week["cloud_tokens"], 152);
  EXPECT_EQ(week["today_tokens"], 189);
  EXPECT_EQ(week["today_local_tokens"], 37);
  EXPECT_EQ(week["today_cloud_tokens"], 152);
  ASSERT_EQ(week["by_model"].size(), 4u);
  EXPECT_EQ(week["by_model"][0], (nlohmann::json{{"model", "gpt-4o"}, {"requests", 1}, {"tokens", 150}}));
  EXPECT_EQ(week["by_model"][3]["model"], "unknown");
  ASSERT_EQ(week["series"].size(), 1u);
  EXPECT_EQ(week["series"][0]["tokens"], 189);

  const auto all = usage_overview(*t.db, &t.owner, 0).value();
  EXPECT_EQ(all["request_count"], 5);
  EXPECT_EQ(all["series"].size(), 2u);
  EXPECT_EQ(all["series"][0]["day"], "2001-01-01");
  // A range beyond SQLite's dates is clamped, not turned into an empty answer.
  const auto huge = usage_overview(*t.db, &t.owner, 9'000'000'000'000'000'000).value();
  EXPECT_EQ(huge["request_count"], 5);
  EXPECT_EQ(huge["range_days"], kMaxUsageRangeDays);
  EXPECT_EQ(usage_overview(*t.db, &t.other, 0).value()["total_tokens"], 2000);
}

}  // namespace
}  // namespace sivo::db
