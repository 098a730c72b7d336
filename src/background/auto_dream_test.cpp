// The daily memory review on a real database with a scripted model reply: the gates of sessions
// and hours, deletion by the shown number only (never a pinned entry, never a number not shown),
// and a failed model call that leaves the gates for the next cycle.
#include "background/auto_dream.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "db/memory/memory_entries.h"
#include "db/settings_store.h"
#include "db/testing/db_fixtures.h"

namespace sivo::background {
namespace {

using db::testing::query_int;
using db::testing::query_text;

struct AutoDreamFixture : db::testing::FreshDbTest {
  AutoDreamFixture() { (void)db::get_or_create_user_id(*db_, "owner"); }
  RequestContext ctx;
  void settings(int64_t last, const std::string& sessions) {
    ASSERT_TRUE(db::upsert_setting(*db_, nullptr, 1, "last_dream_consolidation", std::to_string(last)));
    ASSERT_TRUE(db::upsert_setting(*db_, nullptr, 1, "sessions_since_consolidation", sessions));
  }
  void save(const std::string& key, bool pinned = false) {
    ASSERT_TRUE(db::save_memory_entry(db::MemoryAccess{*db_, &ctx}, 1, "global", key, "value " + key, "facts",
                                      pinned));
  }
};

constexpr int64_t kDreamNow = 10'000'000;
// The review reads the time on the clock it is given, not on this machine's.
const ManualClock dream_clock{std::chrono::system_clock::time_point(std::chrono::seconds(kDreamNow))};

TEST_F(AutoDreamFixture, GatesOnSessionsHoursAndAFreeSlot) {
  int asked = 0;
  const AutoDreamAsk ask = [&](const std::string&, const std::string&, uint32_t) -> Result<std::string> {
    ++asked;
    return std::string("NO_CHANGES");
  };
  save("a");
  const struct {
    int64_t hours_ago;
    const char* sessions;
    bool slot;
    bool runs;
  } cases[] = {{48, "4", true, false},
               {23, "5", true, false},
               {24, "5", false, false},
               {24, "x", true, false},
               {24, "5", true, true}};
  for (const auto& c : cases) {
    settings(kDreamNow - c.hours_ago * 3600, c.sessions);
    const auto outcome = run_auto_dream(*db_, ctx, dream_clock, c.slot, ask);
    EXPECT_EQ(outcome.ran, c.runs) << c.hours_ago << " " << c.sessions;
  }
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(query_text(*db_, "SELECT value FROM settings WHERE key = 'sessions_since_consolidation'"), "0");
}

TEST_F(AutoDreamFixture, DeletesOnlyShownUnpinnedNumbersByRowAndKeepsGatesOnFailure) {
  for (int i = 1; i <= 150; ++i) save("k" + std::to_string(i), i == 3);
  std::string system, prompt;
  uint32_t reply_tokens = 0;
  std::string reply =
      "DELETE 1\nDELETE 4\ndelete 5\nDELETE six\nDELETE 0\nDELETE 120\nDELETE 101\nKEEP 2 DELETE 7";
  const AutoDreamAsk ask = [&](const std::string& sys, const std::string& user,
                               uint32_t max_tokens) -> Result<std::string> {
    system = sys;
    prompt = user;
    reply_tokens = max_tokens;
    return reply;
  };
  settings(0, "9");
  log::Capture captured;
  const auto outcome = run_auto_dream(*db_, ctx, dream_clock, true, ask);
  EXPECT_TRUE(outcome.ran);
  EXPECT_EQ(outcome.deleted, 1);
  EXPECT_EQ(system, "You are a precise memory consolidation agent. Output only structured action lines.");
  EXPECT_EQ(reply_tokens, 2048u) << "room for an action line about each listed entry";
  EXPECT_NE(prompt.find("100. ["), std::string::npos);
  EXPECT_EQ(prompt.find("101. ["), std::string::npos);
  EXPECT_NE(prompt.find("... (truncated)\n"), std::string::npos);
  // The pinned entry is listed first and stays; the fourth listed entry goes.
  EXPECT_NE(prompt.find("\n1. [facts] [PINNED] k3: value k3\n"), std::string::npos) << prompt.substr(0, 400);
  const size_t fourth = prompt.find("\n4. [facts] ");
  ASSERT_NE(fourth, std::string::npos);
  const std::string key = prompt.substr(fourth + 12, prompt.find(':', fourth) - fourth - 12);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memory WHERE key = '" + key + "'"), 0) << key;
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memory WHERE key = 'k3'"), 1);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memory"), 149);
  EXPECT_TRUE(captured.contains("[AutoDream] Consolidation complete: deleted 1 entries"));

  // A failed call changes nothing, so the next cycle tries again.
  settings(0, "9");
  const AutoDreamAsk failing = [](const std::string&, const std::string&, uint32_t) -> Result<std::string> {
    return fail("lane down");
  };
  EXPECT_FALSE(run_auto_dream(*db_, ctx, dream_clock, true, failing).ran);
  EXPECT_EQ(query_text(*db_, "SELECT value FROM settings WHERE key = 'sessions_since_consolidation'"), "9");
  EXPECT_TRUE(captured.contains("[AutoDream] All LLM backends failed: lane down"));
}

TEST_F(AutoDreamFixture, AnEntryWithoutAKeyIsNeverDeleted) {
  for (const char* key : {"a", "b", "c"}) save(key);
  {
    auto writer = db_->lock_database_connection();
    db::testing::exec_ok(writer.get(), "UPDATE memory SET key = '' WHERE key = 'b'");
  }
  std::string prompt;
  const AutoDreamAsk ask = [&](const std::string&, const std::string& user, uint32_t) -> Result<std::string> {
    prompt = user;
    return std::string("DELETE 1\nDELETE 2\nDELETE 3");
  };
  settings(0, "5");
  const auto outcome = run_auto_dream(*db_, ctx, dream_clock, true, ask);
  EXPECT_TRUE(outcome.ran);
  EXPECT_NE(prompt.find("[facts] : value b\n"), std::string::npos) << prompt;
  EXPECT_EQ(outcome.deleted, 2);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memory WHERE value = 'value b'"), 1);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memory"), 1);
}

}  // namespace
}  // namespace sivo::background
