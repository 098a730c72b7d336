// The message ranking index against the full-text index's own ranking on real database files:
// a generated corpus of two accounts with shared prefixes, repeated words, many equal ranks and
// equal times, another account's better matches, then edits, deletes and appends, a file whose
// index is missing and a file whose full-text rows were added behind the triggers' back.
#include "db/stores/message_search_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "db/statement.h"
#include "db/stores/conversation_search.h"
#include "db/stores/conversations.h"
#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

using nlohmann::json;
using namespace testing;  // the folder's test helpers

// The search's full-text statement, ranking and joining every match (the order to match).
constexpr const char* kReferenceSql =
    "SELECT m.id, bm25(messages_fts) AS rank, snippet(messages_fts, 0, '[', ']', ' … ', 18) FROM "
    "messages_fts "
    "JOIN messages m ON m.id = messages_fts.rowid JOIN conversations c ON c.id = m.conversation_id "
    "WHERE c.user_id = ?1 AND messages_fts MATCH ?2 ORDER BY rank ASC, m.created_at DESC LIMIT ?3";

struct Expected {
  int64_t id;
  double rank;
  std::string excerpt;
};

std::vector<Expected> reference_ranking(Database& db, int64_t account, const std::string& query,
                                        int64_t limit) {
  std::string expression;
  for (const std::string& term : fts_match_terms(query))
    expression += (expression.empty() ? "" : " OR ") + term;
  std::vector<Expected> out;
  auto conn = db.lock_database_connection();
  auto stmt = Statement::prepare(conn.get(), kReferenceSql);
  EXPECT_TRUE(stmt.has_value());
  if (!stmt) return out;
  stmt->bind(1, account).bind(2, expression).bind(3, limit);
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    out.push_back({stmt->column_int64(0), stmt->column_double(1), stmt->column_text(2)});
  }
  return out;
}

// The index's answer for the query's match terms, as the search asks it.
std::optional<std::vector<RankedMessage>> index_ranking(Database& db, int64_t account,
                                                        const std::string& query, int64_t limit) {
  auto writer = db.lock_database_connection();
  std::vector<std::string> prefixes;
  for (const std::string& term : fts_match_terms(query)) {
    auto tokens = message_query_tokens(writer, term.substr(1, term.size() - 3));
    if (!tokens || tokens->size() != 1) return std::nullopt;
    prefixes.push_back(tokens->front());
  }
  return rank_messages_by_index(writer, account, prefixes, limit);
}

struct Corpus : TwoAccountDb {
  std::vector<int64_t> mine;
  std::vector<int64_t> theirs;

  int64_t message(int64_t conv, const std::string& text, const std::string& at) {
    auto conn = db->lock_database_connection();
    auto stmt = Statement::prepare(
        conn.get(),
        "INSERT INTO messages (conversation_id, role, content, created_at) VALUES (?1, 'user', ?2, ?3)");
    EXPECT_TRUE(stmt.has_value());
    stmt->bind(1, conv).bind(2, std::string_view(text)).bind(3, std::string_view(at));
    EXPECT_TRUE(stmt->run().has_value());
    return stmt->last_insert_rowid();
  }

  // Skewed filler words, a family of words sharing prefixes, repeats within a message, texts
  // repeated word for word (equal ranks), a few times shared by many messages (equal keys).
  void fill() {
    for (int i = 0; i < 4; ++i) mine.push_back(insert_conversation_row(*db, &owner, "mine").value());
    for (int i = 0; i < 3; ++i) theirs.push_back(insert_conversation_row(*db, &other, "theirs").value());
    const std::vector<std::string> family = {"app",    "apple", "apples", "applesauce", "apply",
                                             "banana", "band",  "the",    "them",       "there",
                                             "then",   "über",  "Über",   "cat"};
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const auto stamp = [&](int k) { return "2025-03-0" + std::to_string(1 + k % 9) + " 10:00:00"; };
    for (int i = 0; i < 2400; ++i) {
      std::string text;
      const int words = 1 + static_cast<int>(u(rng) * u(rng) * 24);
      for (int w = 0; w < words; ++w) {
        const double pick = u(rng);
        std::string word = pick < 0.35 ? family[static_cast<size_t>(std::pow(u(rng), 2.0) * family.size())]
                                       : "w" + std::to_string(static_cast<int>(std::pow(u(rng), 3.0) * 400));
        const int repeat = u(rng) < 0.1 ? 2 + static_cast<int>(u(rng) * 3) : 1;
        for (int r = 0; r < repeat; ++r) text += word + (w + 1 == words && r + 1 == repeat ? "." : " ");
      }
      const bool to_mine = u(rng) < 0.6;
      const auto& convs = to_mine ? mine : theirs;
      message(convs[rng() % convs.size()], text, stamp(static_cast<int>(rng() % 5)));
    }
    for (int i = 0; i < 40; ++i) message(mine[i % mine.size()], "apple then the band", stamp(i % 3));
    // Another account's best matches: short texts that rank above all of mine.
    for (int i = 0; i < 120; ++i) message(theirs[0], i % 2 ? "apple" : "the apple", stamp(i % 2));
  }
};

struct Query {
  std::string text;
  bool indexed;  // the index answers (false: a term the tokenizer splits)
};

const Query kQueries[] = {
    {"apple", true},
    {"app", true},
    {"the", true},
    {"apple banana", true},
    {"them there", true},
    {"app the cat", true},
    {"w0", true},
    {"w1 w2 w3", true},
    {"absentword", true},
    {"über", true},
    {"Über über", true},
    {"band", true},
    {"apple then the band", true},
    {"o'clock apple", false},
};

// For each query, account and limit: the index gives the reference's messages in its order with
// bm25()'s very ranks, and the search gives the same messages and scores.
void expect_same_as_reference(Corpus& t) {
  for (const Query& q : kQueries)
    for (const RequestContext* who : {&t.owner, &t.other})
      for (const int64_t limit : {1, 3, 10, 50}) {
        SCOPED_TRACE(q.text + " account " + std::to_string(who->account_id) + " limit " +
                     std::to_string(limit));
        const std::vector<Expected> expected = reference_ranking(*t.db, who->account_id, q.text, limit);
        const auto indexed = index_ranking(*t.db, who->account_id, q.text, limit);
        ASSERT_EQ(indexed.has_value(), q.indexed);
        if (indexed) {
          ASSERT_EQ(indexed->size(), expected.size());
          for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ((*indexed)[i].id, expected[i].id) << "at " << i;
            EXPECT_EQ((*indexed)[i].rank, expected[i].rank) << "at " << i;
          }
        }
        auto hits = search_conversation_messages(*t.db, who, q.text, limit);
        ASSERT_TRUE(hits.has_value()) << hits.error().message;
        if (expected.empty()) continue;  // the substring search answers then
        ASSERT_EQ(hits->size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
          EXPECT_EQ((*hits)[i]["message_id"].get<int64_t>(), expected[i].id) << "at " << i;
          EXPECT_EQ((*hits)[i]["score"].get<double>(), expected[i].rank) << "at " << i;
          EXPECT_EQ((*hits)[i]["excerpt"].get<std::string>(), expected[i].excerpt) << "at " << i;
        }
      }
}

TEST(MessageSearchIndex, SameMessagesOrderAndRanksAsTheFullTextRanking) {
  Corpus t;
  t.fill();
  expect_same_as_reference(t);
}

TEST(MessageSearchIndex, FollowsEditsDeletesAndAppends) {
  Corpus t;
  t.fill();
  // The first search builds the index; the changes after it are applied message by message.
  ASSERT_TRUE(search_conversation_messages(*t.db, &t.owner, "apple", 10).has_value());
  int64_t tokens_before = 0;
  {
    auto w = t.db->lock_database_connection();
    EXPECT_EQ(query_int(w.get(), "SELECT count(*) FROM message_search_queue"), 0);
    tokens_before = query_int(w.get(), "SELECT max(id) FROM message_search_tokens");
    exec_ok(w.get(),
            "UPDATE messages SET content = 'apple apple apple ' || content || ' newword' WHERE id % 37 = 0;"
            "UPDATE messages SET content = 'w5' WHERE id % 41 = 0;"
            "UPDATE messages SET created_at = '2025-04-01 00:00:00' WHERE id % 43 = 0;"
            "DELETE FROM messages WHERE id % 29 = 0;");
    const int64_t queued = query_int(w.get(), "SELECT count(*) FROM message_search_queue");
    EXPECT_GT(queued, 100);
    EXPECT_LT(queued, 1000) << "few enough to be applied one by one";
  }
  for (int i = 0; i < 30; ++i)
    t.message(t.mine[0], "the apples of the band " + std::to_string(i), "2025-05-01");
  expect_same_as_reference(t);
  auto after = t.db->lock_database_connection();
  EXPECT_EQ(query_int(after.get(), "SELECT count(*) FROM message_search_queue"), 0);
  // Applied in place: the tokens known before keep their ids, the new word got the next one.
  EXPECT_EQ(query_int(after.get(), "SELECT id FROM message_search_tokens WHERE token = 'newword'"),
            tokens_before + 1);
  EXPECT_EQ(query_int(after.get(), "SELECT rows FROM message_search_totals"),
            query_int(after.get(), "SELECT count(*) FROM messages_fts"));
}

// An older file without the index gets one at open; a file whose full-text rows were written
// without the index's triggers has it rebuilt at open.
TEST(MessageSearchIndex, BuiltAtOpenWhenMissingAndRebuiltWhenItDisagrees) {
  struct Case {
    std::string name;
    std::string change;  // SQL run on the closed-over file before it is opened again
  };
  const Case cases[] = {
      {"missing",
       "DROP TRIGGER trg_message_search_insert; DROP TRIGGER trg_message_search_update; DROP TRIGGER "
       "trg_message_search_delete; DROP TABLE message_search_postings; DROP TABLE message_search_rows; DROP "
       "TABLE "
       "message_search_tokens; DROP TABLE message_search_totals; DROP TABLE message_search_queue;"},
      {"bypassed",
       "DROP TRIGGER trg_message_search_insert; INSERT INTO messages (conversation_id, role, content) "
       "SELECT conversation_id, role, 'apple the band ' || content FROM messages WHERE id % 3 = 0;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Corpus t;
    t.fill();
    {
      auto w = t.db->lock_database_connection();
      exec_ok(w.get(), c.change);
    }
    t.db.reset();
    t.db = open_or_die(t.dir.file("sivora.db"));
    {
      auto w = t.db->lock_database_connection();
      EXPECT_EQ(query_int(w.get(), "SELECT rows FROM message_search_totals"),
                query_int(w.get(), "SELECT count(*) FROM messages_fts"));
    }
    expect_same_as_reference(t);
  }
}

}  // namespace
}  // namespace sivo::db
