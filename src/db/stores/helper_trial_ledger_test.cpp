// The helper-trial ledger as the node reads it from a real database file: helper names and
// work-class slugs, the strict reading of the stored document, and the notes of the node's copy with
// its 30-second refresh.
#include "db/stores/helper_trial_ledger.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/settings_store.h"
#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

using nlohmann::json;

json ledger_entry(const std::string& helper, const std::string& work_class, const std::string& verdict,
                  const std::string& reason) {
  return {{"helper", helper},
          {"work_class", work_class},
          {"verdict", verdict},
          {"reason", reason},
          {"trial",
           {{"helper", helper},
            {"work_class", work_class},
            {"held_out_set_id", "set-a"},
            {"with_helper", {{"runs", 5}, {"whole_task_successes", 3}, {"total_ms", 1000}}},
            {"without_helper", {{"runs", 5}, {"whole_task_successes", 3}, {"total_ms", 1100}}},
            {"recorded_at", 1700000000}}},
          {"recorded_at", 1700000000}};
}

constexpr const char* kMatched = "whole-task success 3 against 3 of 5 at a matched budget";

TEST(HelperTrialLedger, HelperNamesAndWorkClassSlugs) {
  EXPECT_EQ(parse_helper_kind(" tools "), HelperKind::Tools);
  EXPECT_EQ(parse_helper_kind("memory"), HelperKind::Memory);
  EXPECT_EQ(parse_helper_kind("Tools"), std::nullopt) << "letter case counts";
  EXPECT_EQ(parse_helper_kind("judge"), std::nullopt);
  const std::pair<const char*, const char*> slugs[] = {
      {"Chat Turn: Read!", "chat_turn_read"},
      {"  Tool call repair ", "tool_call_repair"},
      {"one two three four five six seven", "one_two_three_four_five_six"},
      {"?!: ...", "general"},
      {"", "general"},
      {"memory_judge", "memory_judge"},
      {"r\xC3\xA9sum\xC3\xA9 work", "r_sum_work"},
  };
  for (const auto& [text, slug] : slugs) EXPECT_EQ(slugify_work_class(text), slug) << text;
}

TEST(HelperTrialLedger, StoredDocumentsThatDoNotMatchReadAsNoLedger) {
  const json good = {
      {"schema_version", 1},
      {"entries", {ledger_entry("memory", "memory_judge", "does_not_earn_its_place", kMatched)}},
      {"pilots", {{{"helper", "tools"}, {"languages", {"de"}}, {"tasks_measured", 4}}}}};
  const std::optional<HelperLedger> read = parse_helper_trial_ledger(good.dump());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->entries.size(), 1u);
  EXPECT_EQ(read->entries[0].helper, "memory");
  EXPECT_EQ(read->entries[0].verdict, TrialVerdict::DoesNotEarnItsPlace);
  EXPECT_EQ(read->entries[0].held_out_set_id, "set-a");
  ASSERT_EQ(read->pilots.size(), 1u);
  EXPECT_EQ(read->pilots[0].tasks_measured, 4u);
  EXPECT_TRUE(parse_helper_trial_ledger("{}")) << "every field of the ledger defaults";

  json no_reason = good;
  no_reason["entries"][0].erase("reason");
  json bad_verdict = good;
  bad_verdict["entries"][0]["verdict"] = "maybe";
  json negative_runs = good;
  negative_runs["entries"][0]["trial"]["with_helper"]["runs"] = -1;
  json text_count = good;
  text_count["pilots"][0]["tasks_measured"] = "4";
  const std::pair<std::string, const char*> refused[] = {
      {no_reason.dump(), "an entry without its reason"},
      {bad_verdict.dump(), "a verdict of another name"},
      {negative_runs.dump(), "a negative count"},
      {text_count.dump(), "a count written as text"},
      {R"({"entries": [], "entries": []})", "a field named twice"},
      {good.dump() + " x", "something after the value"},
      {"[1, 2]", "not an object"},
      {"not json", "not JSON"},
  };
  for (const auto& [text, why] : refused) EXPECT_FALSE(parse_helper_trial_ledger(text)) << why;
}

class HelperLedgerNotes : public testing::FreshDbTest {
 protected:
  void store(const json& entries) {
    ASSERT_TRUE(upsert_setting(*db_, nullptr, kOwnerAccountId, kHelperTrialLedgerKey,
                               json{{"schema_version", 1}, {"entries", entries}}.dump()));
  }
  HelperLedgerCache cache_;
};

TEST_F(HelperLedgerNotes, OnlyAMeasuredLossSkipsTheHelper) {
  store(json::array(
      {ledger_entry("memory", "memory_judge", "does_not_earn_its_place", kMatched),
       ledger_entry("tools", "tool_call_repair", "earns_its_place", "whole-task success 4 against 3 of 5"),
       ledger_entry("router", "chat_turn_read", "inconclusive", "each arm needs at least 5 runs")}));
  EXPECT_EQ(cache_.measured_helper_note(HelperKind::Memory, "memory_judge"), std::nullopt)
      << "nothing before the first refresh";
  const int64_t now = 1700000100;
  EXPECT_EQ(cache_.measured_helper_note_fresh(*db_, nullptr, HelperKind::Memory, "Memory Judge", now),
            std::string("\tmeasured set-a: ") + kMatched);
  EXPECT_EQ(cache_.measured_helper_note(HelperKind::Tools, "tool_call_repair"), std::nullopt);
  EXPECT_EQ(cache_.measured_helper_note(HelperKind::Router, "chat_turn_read"), std::nullopt);
  EXPECT_EQ(cache_.measured_helper_note(HelperKind::Agentic, "memory_judge"), std::nullopt);
  EXPECT_EQ(cache_.measured_helper_note(HelperKind::Memory, "inbox_triage"), std::nullopt);
}

TEST_F(HelperLedgerNotes, TheCopyIsReadAgainOnlyAfterThirtySeconds) {
  store(json::array({ledger_entry("memory", "memory_judge", "does_not_earn_its_place", kMatched)}));
  const int64_t now = 1700000100;
  ASSERT_TRUE(cache_.measured_helper_note_fresh(*db_, nullptr, HelperKind::Memory, "memory_judge", now));
  store(json::array(
      {ledger_entry("memory", "memory_judge", "earns_its_place", "whole-task success 4 against 3 of 5")}));
  EXPECT_TRUE(
      cache_.measured_helper_note_fresh(*db_, nullptr, HelperKind::Memory, "memory_judge", now + 29))
      << "the copy is 29 s old";
  EXPECT_FALSE(
      cache_.measured_helper_note_fresh(*db_, nullptr, HelperKind::Memory, "memory_judge", now + 30));
  ASSERT_TRUE(upsert_setting(*db_, nullptr, kOwnerAccountId, kHelperTrialLedgerKey, "{\"entries\": 3}"));
  cache_.refresh(*db_, nullptr, now + 31);
  EXPECT_FALSE(cache_.measured_helper_note(HelperKind::Memory, "memory_judge"))
      << "an unreadable row is empty";
}

TEST_F(HelperLedgerNotes, EveryAccountReadsTheOneDeviceWideLedger) {
  store(json::array({ledger_entry("memory", "memory_judge", "does_not_earn_its_place", kMatched)}));
  RequestContext guest;
  guest.account_id = 7;
  EXPECT_EQ(load_helper_trial_ledger(*db_, &guest).entries.size(), 1u);
  // A refresh on a guest's behalf leaves the node's copy the device's ledger, not the guest's.
  cache_.refresh(*db_, &guest, 1700000100);
  EXPECT_TRUE(cache_.measured_helper_note(HelperKind::Memory, "memory_judge"));
}

}  // namespace
}  // namespace sivo::db
