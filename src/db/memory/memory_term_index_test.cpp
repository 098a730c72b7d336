// The memory word index on real database files: its answer for every term agrees with counting
// over the memory table itself, through saves, raw writes, demotion, deletion, account moves,
// a rolled-back transaction and a reopened file whose index was tampered with; the turn recall
// gives the same note either way.
#include "db/memory/memory_term_index.h"

#include <gtest/gtest.h>

#include "db/memory/memory_entries.h"
#include "db/memory/memory_scoring.h"
#include "db/memory/memory_turn_recall.h"
#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

using testing::exec_ok;
using testing::open_or_die;
using testing::query_int;
using testing::TempDir;

// The filter's count read the plain way: trusted entries of the account whose lower-cased key
// or value contains the term.
int64_t termidx_scanned_count(Database& db, int64_t account, const std::string& term) {
  auto writer = db.lock_database_connection();
  auto count = Statement::prepare(writer.get(),
                                  "SELECT COUNT(*) FROM memory WHERE user_id = ?1 AND trust > 30 AND "
                                  "(instr(lower(value), ?2) > 0 OR instr(lower(key), ?2) > 0)");
  count->bind(1, account).bind(2, std::string_view(term));
  auto row = count->step();
  return row && *row ? count->column_int64(0) : -1;
}

const std::vector<std::string> kTermIdxProbeTerms = {
    "cat",   "cats",  "concatenate", "dog",     "ärger",  "straße", "berlin", "2019",  "mem",
    "facts", "zebra", "tom",         "catalog", "kettle", "e-mail", "ca t",   "xyzzy", "note"};

class MemoryTermIndexTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::shared_ptr<Database> db_ = open_or_die(dir_.file("sivora.db"));
  int64_t owner_ = get_or_create_user_id(*db_, "owner").value();
  int64_t other_ = get_or_create_user_id(*db_, "other").value();
  MapEnv env_;
  MemoryAccess mem() { return MemoryAccess{*db_, nullptr, &env_}; }

  void save(const std::string& value, std::optional<std::string> key = std::nullopt) {
    ASSERT_TRUE(save_memory_entry(mem(), owner_, "global", key, value, "facts", false).has_value());
  }

  // 40 entries: "cat" and "cats" each in 8 entries of their own (together 16 of 40: common, though
  // neither word alone is), "dog" and "dogs" always together (8 entries: not common), case and
  // letters SQLite's lower() leaves alone, words only in keys.
  void fill() {
    for (int i = 0; i < 8; ++i) save("the cat sat on mat number " + std::to_string(i));
    for (int i = 0; i < 8; ++i) save("two CATS asleep, row " + std::to_string(i));
    for (int i = 0; i < 8; ++i) save("dog and dogs walked " + std::to_string(i));
    for (int i = 0; i < 4; ++i) save("ÄRGER in der Straße " + std::to_string(i));
    for (int i = 0; i < 4; ++i) save("Moved to Berlin in 2019, concatenate " + std::to_string(i));
    for (int i = 0; i < 8; ++i)
      save("kettle reading " + std::to_string(i), "Zebra_note_" + std::to_string(i));
    // The other account's entries never count.
    for (int i = 0; i < 30; ++i)
      ASSERT_TRUE(save_memory_entry(mem(), other_, "global", std::nullopt, "cat " + std::to_string(i),
                                    "facts", false));
  }

  // For both accounts: the indexed total and every probe term's answer equal the plain count's.
  void expect_index_agrees(const std::string& when) {
    for (int64_t account : {owner_, other_}) {
      std::optional<int64_t> total;
      std::vector<std::optional<bool>> answers;
      {
        auto writer = db_->lock_database_connection();
        total = indexed_trusted_entries(writer, account);
        ASSERT_TRUE(total.has_value()) << when;
        for (const auto& term : kTermIdxProbeTerms)
          answers.push_back(indexed_term_is_common(writer, account, term, *total));
      }
      ASSERT_EQ(*total, query_int(*db_, "SELECT COUNT(*) FROM memory WHERE trust > 30 AND user_id = " +
                                            std::to_string(account)))
          << when;
      for (size_t i = 0; i < kTermIdxProbeTerms.size(); ++i) {
        const std::string& term = kTermIdxProbeTerms[i];
        const bool common = 4 * termidx_scanned_count(*db_, account, term) > *total;
        // Terms with a character that is not alphanumeric are left to the plain count.
        if (term.find_first_of(" -") != std::string::npos) {
          EXPECT_FALSE(answers[i].has_value()) << when << ": " << term;
          continue;
        }
        ASSERT_TRUE(answers[i].has_value()) << when << ": " << term;
        EXPECT_EQ(*answers[i], common) << when << ": " << term << " account " << account;
      }
    }
  }
};

TEST_F(MemoryTermIndexTest, AnswersAgreeWithCountingEveryEntryThroughEveryKindOfWrite) {
  fill();
  expect_index_agrees("after saves");
  // The cases the word counts alone cannot decide: "cat" in 16 entries through two words (common),
  // "dog" in 8 entries through two words (not common); letters lower() leaves alone.
  {
    auto writer = db_->lock_database_connection();
    EXPECT_EQ(indexed_term_is_common(writer, owner_, "cat", 40), std::optional<bool>(true));
    EXPECT_EQ(indexed_term_is_common(writer, owner_, "dog", 40), std::optional<bool>(false));
  }
  EXPECT_EQ(termidx_scanned_count(*db_, owner_, "ärger"), 0);
  EXPECT_EQ(termidx_scanned_count(*db_, owner_, "zebra"), 8);

  struct Write {
    const char* what;
    std::string sql;
  };
  const std::vector<Write> writes = {
      {"value rewritten",
       "UPDATE memory SET value = 'zebra crossing near the cathedral' WHERE value LIKE 'dog%'"},
      {"demoted", "UPDATE memory SET trust = 25 WHERE value LIKE 'two CATS%'"},
      {"trust restored", "UPDATE memory SET trust = 100 WHERE value LIKE 'two CATS asleep, row 1%'"},
      {"forgotten", "DELETE FROM memory WHERE value LIKE 'the cat sat%' AND id % 2 = 0"},
      {"raw insert", "INSERT INTO memory (user_id, key, value) VALUES (" + std::to_string(owner_) +
                         ", 'kettle_raw', 'Kettle KETTLE kettles')"},
      {"key renamed", "UPDATE memory SET key = 'plain_' || id WHERE key LIKE 'Zebra%'"},
      {"moved to the other account",
       "UPDATE memory SET user_id = " + std::to_string(other_) + " WHERE value LIKE 'Moved to Berlin%'"},
      {"number value", "UPDATE memory SET value = 20190 WHERE key = 'kettle_raw'"},
  };
  for (const Write& w : writes) {
    {
      auto writer = db_->lock_database_connection();
      exec_ok(writer.get(), w.sql);
    }
    expect_index_agrees(w.what);
  }
}

TEST_F(MemoryTermIndexTest, RolledBackWritesAndTamperedFilesAreCountedAgain) {
  fill();
  expect_index_agrees("after saves");
  // Applied inside a transaction that is then rolled back: the process's copy must not keep it
  // ("zebra" would turn common: 16 of 40 entries instead of 8).
  {
    auto writer = db_->lock_database_connection();
    exec_ok(writer.get(), "BEGIN");
    exec_ok(writer.get(), "UPDATE memory SET value = 'zebra crossing' WHERE value LIKE 'dog%'");
    EXPECT_TRUE(refresh_memory_term_index(writer, 1000));
    exec_ok(writer.get(), "ROLLBACK");
  }
  expect_index_agrees("after a rollback");

  // A writer that bypassed the triggers leaves totals that disagree; the next open counts again.
  {
    auto writer = db_->lock_database_connection();
    exec_ok(writer.get(), "DROP TRIGGER trg_memory_terms_delete");
    exec_ok(writer.get(), "DELETE FROM memory WHERE value LIKE 'two CATS%'");
  }
  db_.reset();
  db_ = open_or_die(dir_.file("sivora.db"));
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'trg_memory_terms_delete'"), 1);
  expect_index_agrees("after reopening");
}

TEST_F(MemoryTermIndexTest, AnOlderFileGetsItsIndexBuiltOnOpen) {
  fill();
  {
    auto writer = db_->lock_database_connection();
    exec_ok(writer.get(),
            "DROP TRIGGER trg_memory_terms_insert; DROP TRIGGER trg_memory_terms_update; DROP TRIGGER "
            "trg_memory_terms_delete; DROP TABLE memory_term_queue; DROP TABLE memory_term_rows; DROP TABLE "
            "memory_term_counts; DROP TABLE memory_term_totals;");
  }
  db_.reset();
  db_ = open_or_die(dir_.file("sivora.db"));
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memory_term_queue"), 0);
  EXPECT_EQ(query_int(*db_, "SELECT entries FROM memory_term_counts WHERE term = 'kettle' AND user_id = " +
                                std::to_string(owner_)),
            8);
  expect_index_agrees("after the build");
}

TEST_F(MemoryTermIndexTest, TurnRecallGivesTheSameNoteWithEitherCounting) {
  fill();
  for (int i = 0; i < 6; ++i) save("my sister Anna lives in Berlin since 2019, note " + std::to_string(i));
  const std::vector<std::pair<std::string, bool>> messages = {{"Where does Anna live?", true},
                                                              {"what about the cat and the dogs", true},
                                                              {"Remind me of the Berlin move in 2019", true},
                                                              {"kettle zebra note", false},
                                                              {"nothing here matches at all", true}};
  // The note counts what it shows as recalled, which moves later rankings: undone between calls.
  auto forget_recalls = [&] {
    auto writer = db_->lock_database_connection();
    exec_ok(writer.get(), "UPDATE memory SET recall_count = 0, salience = 1.0, last_recalled_at = NULL");
  };
  for (const auto& [message, personal] : messages) {
    auto scanned = recall_memory_for_turn(mem(), false, 0, message, personal, MemoryTermCounting::Scan);
    forget_recalls();
    auto indexed = recall_memory_for_turn(mem(), false, 0, message, personal, MemoryTermCounting::Indexed);
    forget_recalls();
    ASSERT_EQ(scanned.has_value(), indexed.has_value()) << message;
    if (scanned) {
      EXPECT_EQ((*scanned)["content"], (*indexed)["content"]) << message;
    }
  }
  // The filter itself, on lists where the counts decide: the same kept terms either way.
  const std::vector<std::vector<std::string>> lists = {
      {"cat", "dog", "anna"}, {"the", "note", "berlin"}, {"cats", "concatenate", "ärger"}, {"cat", "mat"}};
  for (const auto& list : lists) {
    MemoryRecallCache scan;
    scan.counting = MemoryTermCounting::Scan;
    MemoryRecallCache indexed;
    auto writer = db_->lock_database_connection();
    EXPECT_EQ(drop_common_memory_terms(writer, owner_, list, &scan),
              drop_common_memory_terms(writer, owner_, list, &indexed));
  }
}

}  // namespace
}  // namespace sivo::db
