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

}  // namespace
}  // namespace sivo::db
