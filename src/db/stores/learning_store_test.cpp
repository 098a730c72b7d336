// The learning store's reader: the owner's row whoever asks, tolerant of a missing or broken row,
// and the test that keeps records of stopped runs out of the lessons offered for promotion.
#include "db/stores/learning_store.h"

#include <gtest/gtest.h>

#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

TEST(LearningStore, PatternsThatRecordAStoppedRunAreNotPortable) {
  const struct {
    const char* pattern;
    bool portable;
  } cases[] = {
      {"Run the tests before committing", true},
      {"Build output goes to /tmp/build", false},
      {"see /private/tmp/x for logs", false},
      {"first line\n  LOOP DETECTED after 3 calls", false},
      {"guard_kill fired", false},
      {"blocked-calls loop on write_file", false},
      {"Ran out of the ITERATION BUDGET", false},
      {"  Operator run terminated early", false},
      {"the operator run terminated early", true},  // only a line beginning with it
      {"tmp/ without a leading slash is fine", true},
  };
  for (const auto& c : cases) EXPECT_EQ(learned_pattern_is_portable(c.pattern), c.portable) << c.pattern;
}

TEST(LearningStore, ReadsTheOwnersRowAndToleratesBrokenOnes) {
  testing::TwoAccountDb two;
  EXPECT_TRUE(load_learning_store(*two.db).empty());
  {
    auto writer = two.db->lock_database_connection();
    testing::exec_ok(writer.get(), "INSERT INTO settings (user_id, key, value) VALUES (" +
                                       std::to_string(two.other.account_id) +
                                       ", 'learning_store_v2', '{\"learnings\":[{\"id\":\"theirs\"}]}')");
    testing::exec_ok(
        writer.get(),
        "INSERT INTO settings (user_id, key, value) VALUES (1, 'learning_store_v2', "
        "'{\"learnings\":[{\"id\":\"a\",\"wins\":3,\"losses\":-1,\"status\":\"\",\"last_outcome_at\":7},"
        "5,{\"id\":\"b\",\"wins\":99999999999}]}')");
  }
  const auto store = load_learning_store(*two.db);
  ASSERT_EQ(store.size(), 2u);
  EXPECT_EQ(store[0].id, "a");
  EXPECT_EQ(store[0].wins, 3u);
  EXPECT_EQ(store[0].losses, 0u);
  EXPECT_EQ(store[0].last_outcome_at, 7);
  EXPECT_EQ(store[1].wins, 0xFFFFFFFFu);
  {
    auto writer = two.db->lock_database_connection();
    testing::exec_ok(writer.get(), "UPDATE settings SET value = 'not json' WHERE user_id = 1");
  }
  EXPECT_TRUE(load_learning_store(*two.db).empty());
}

// Candidates come one per call in store order, each call going on after the last; an entry with a
// status, without an id or with a run's stop record never comes, whatever the limits.
TEST(LearningStore, CandidatesComeOneAtATimeWithinTheLimits) {
  const std::vector<SessionLearning> store = {
      {.id = "a", .learned_pattern = "prefer small files", .wins = 3},
      {.id = "", .learned_pattern = "no id", .wins = 9},
      {.id = "b", .learned_pattern = "kept", .status = "promoted", .wins = 9},
      {.id = "c", .learned_pattern = "check the build first", .wins = 1},
      {.id = "d", .learned_pattern = "lost once", .wins = 5, .losses = 1},
      {.id = "e", .learned_pattern = "killed", .wins = 5, .guard_kills = 2},
      {.id = "f", .learned_pattern = "write to /tmp/sivo-run-1/x", .wins = 5},
  };
  const auto ids = [&](uint32_t min_wins, uint32_t max_losses, uint32_t max_kills) {
    LearningCandidates candidates(store, min_wins, max_losses, max_kills);
    std::vector<std::string> out;
    while (const SessionLearning* e = candidates.next()) out.push_back(e->id);
    EXPECT_EQ(candidates.next(), nullptr) << "the end stays the end";
    return out;
  };
  EXPECT_EQ(ids(2, 0, 0), (std::vector<std::string>{"a"}));
  EXPECT_EQ(ids(0, UINT32_MAX, UINT32_MAX), (std::vector<std::string>{"a", "c", "d", "e"}));
  EXPECT_EQ(ids(5, 1, 0), (std::vector<std::string>{"d"}));
  EXPECT_TRUE(ids(10, 0, 0).empty());
}

}  // namespace
}  // namespace sivo::db
