// Conversation store figures on a large database: generates 1,000,000 messages in 10,000
// conversations (one transaction, prepared statements), then times a page of 50 messages, the
// conversation list, a full-text search and one append, printing p50/p99 of each. The ranking
// index the triggers queued for is brought level first (timed: what an open does for such a file).
// The search runs side by side with the one-statement form (rank, join and snippet for every
// match at once) over the same queries, and the two must return the same hits in the same order
// with the same scores.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "db/database.h"
#include "db/statement.h"
#include "db/stores/conversation_search.h"
#include "db/stores/conversations.h"
#include "db/stores/message_search_index.h"
#include "db/stores/messages.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kConversations = 10'000;
constexpr int kMessagesPerConversation = 100;
constexpr int kVocabulary = 20'000;

// A synthetic word for a rank: real chat text has a wide vocabulary with a few very common words,
// so ranks are drawn from a skewed distribution and spelled as pronounceable syllables.
std::string word(uint32_t rank) {
  static constexpr const char* kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "pa",
                                               "do", "fi", "gu", "he", "ja", "ko", "lu", "ma", "no", "pe"};
  std::string out;
  do {
    out += kSyllables[rank % 20];
    rank /= 20;
  } while (rank > 0);
  return out + "x";
}

uint32_t skewed_rank(std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  return static_cast<uint32_t>(std::pow(u(rng), 3.0) * kVocabulary);
}

// The search as one statement: every match ranked, joined and given its snippet, then cut.
constexpr std::string_view kOneStatementSearchSql =
    "SELECT\n                    m.id,\n                    m.conversation_id,\n                    "
    "c.title,\n"
    "                    m.role,\n                    snippet(messages_fts, 0, '[', ']', ' … ', 18) AS "
    "excerpt,\n"
    "                    m.created_at,\n                    bm25(messages_fts) AS rank\n"
    "                 FROM messages_fts\n                 JOIN messages m ON m.id = messages_fts.rowid\n"
    "                 JOIN conversations c ON c.id = m.conversation_id\n"
    "                 WHERE c.user_id = ?1 AND messages_fts MATCH ?2\n"
    "                 ORDER BY rank ASC, m.created_at DESC\n                 LIMIT ?3";

struct Hit {
  int64_t id;
  std::string excerpt;
  double score;
};

// The ids, excerpts and scores the one-statement search returns for the query.
std::vector<Hit> one_statement_search(sivo::db::Database& db, std::string_view query, int64_t limit) {
  std::string expression;
  for (const std::string& term : sivo::db::fts_match_terms(query)) {
    if (!expression.empty()) expression += " OR ";
    expression += term;
  }
  std::vector<Hit> out;
  auto reader = db.lock_database_connection();
  auto stmt = sivo::db::Statement::prepare(reader.get(), kOneStatementSearchSql);
  if (!stmt) return out;
  stmt->bind(1, int64_t{1}).bind(2, expression).bind(3, limit);
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    out.push_back({stmt->column_int64(0), stmt->column_text(4), stmt->column_double(6)});
  }
  return out;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* name, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1))];
  };
  sivo::log::out(std::string(name) + ": p50 " + std::to_string(at(0.5)) + " ms, p99 " +
                 std::to_string(at(0.99)) + " ms (" + std::to_string(samples.size()) + " runs)");
}

bool generate(sivo::db::Database& db) {
  auto writer = db.lock_database_connection();
  sqlite3* c = writer.get();
  if (!sivo::db::exec_batch(c, "INSERT OR IGNORE INTO users (id, username) VALUES (1, 'owner'); BEGIN"))
    return false;
  auto conv = sivo::db::Statement::prepare(
      c, "INSERT INTO conversations (user_id, title, created_at, updated_at) VALUES (1, ?1, ?2, ?2)");
  auto msg = sivo::db::Statement::prepare(
      c, "INSERT INTO messages (conversation_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4)");
  if (!conv || !msg) return false;
  std::mt19937 rng(7);
  for (int i = 0; i < kConversations; ++i) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2025-%02d-%02d %02d:%02d:%02d", 1 + i % 12, 1 + i % 28, i % 24,
                  i % 60, (i / 60) % 60);
    conv->bind(1, "Conversation " + std::to_string(i)).bind(2, std::string_view(stamp));
    if (!conv->run()) return false;
    const int64_t id = conv->last_insert_rowid();
    conv->reset();
    for (int m = 0; m < kMessagesPerConversation; ++m) {
      std::string content;
      for (int w = 0; w < 12; ++w) {
        content += word(skewed_rank(rng));
        content += w == 11 ? "." : " ";
      }
      content += " note " + std::to_string(rng() % 100000);
      msg->bind(1, id)
          .bind(2, m % 2 ? "assistant" : "user")
          .bind(3, content)
          .bind(4, std::string_view(stamp));
      if (!msg->run()) return false;
      msg->reset();
    }
  }
  return sivo::db::exec_batch(c, "COMMIT").has_value();
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "sivo_conversation_bench";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  auto db = sivo::db::Database::open((dir / "sivora.db").string());
  if (!db) {
    sivo::log::err("open failed: " + db.error().message);
    return 1;
  }
  const auto gen_start = Clock::now();
  if (!generate(**db)) {
    sivo::log::err("generating the database failed");
    return 1;
  }
  sivo::log::out("generated " + std::to_string(kConversations * kMessagesPerConversation) + " messages in " +
                 std::to_string(kConversations) +
                 " conversations: " + std::to_string(ms_since(gen_start) / 1000) + " s");

  const auto index_start = Clock::now();
  {
    auto writer = (*db)->lock_database_connection();
    if (!sivo::db::refresh_message_search_index(writer)) {
      sivo::log::err("the ranking index could not be brought level");
      return 1;
    }
  }
  sivo::log::out("ranking index built: " + std::to_string(ms_since(index_start) / 1000) + " s");

  std::mt19937 rng(11);
  std::vector<double> page, list, search, append;
  for (int i = 0; i < 500; ++i) {
    const int64_t conv = 1 + static_cast<int64_t>(rng() % kConversations);
    auto t = Clock::now();
    auto p = sivo::db::read_message_page(**db, conv, 50, sivo::db::MessageCursorKind::kNewest, 0);
    page.push_back(ms_since(t));
    if (!p || p->items.size() != 50) return 1;
  }
  for (int i = 0; i < 500; ++i) {
    auto t = Clock::now();
    auto l = sivo::db::list_conversations_page(**db, nullptr, 20, std::nullopt);
    list.push_back(ms_since(t));
    if (!l) return 1;
  }
  std::vector<double> one_statement;
  int different = 0;
  // SIVO_BENCH_SEARCH_RUNS searches (200 when unset): the one-statement form takes seconds on common words.
  const char* runs_text = std::getenv("SIVO_BENCH_SEARCH_RUNS");
  const int search_runs = runs_text ? std::max(1, std::atoi(runs_text)) : 200;
  for (int i = 0; i < search_runs; ++i) {
    const std::string q = word(skewed_rank(rng)) + " " + word(skewed_rank(rng));
    auto t = Clock::now();
    auto hits = sivo::db::search_conversation_messages(**db, nullptr, q, 10);
    search.push_back(ms_since(t));
    if (!hits) return 1;
    t = Clock::now();
    const auto expected = one_statement_search(**db, q, 10);
    one_statement.push_back(ms_since(t));
    bool same = expected.size() == hits->size();
    for (size_t k = 0; same && k < expected.size(); ++k)
      same = (*hits)[k].value("message_id", int64_t{0}) == expected[k].id &&
             (*hits)[k].value("excerpt", std::string()) == expected[k].excerpt &&
             (*hits)[k].value("score", 0.0) == expected[k].score;
    if (!same) ++different;
  }
  for (int i = 0; i < 500; ++i) {
    const int64_t conv = 1 + static_cast<int64_t>(rng() % kConversations);
    auto t = Clock::now();
    auto id = sivo::db::append_chat_message_row(**db, conv, "user", "bench append " + std::to_string(i),
                                                std::nullopt);
    append.push_back(ms_since(t));
    if (!id) return 1;
  }
  report("page of 50 messages", page);
  report("conversation list (20)", list);
  report("full-text search", search);
  report("full-text search, one statement", one_statement);
  sivo::log::out("searches whose hits differ from the one statement's: " + std::to_string(different) +
                 " of " + std::to_string(search_runs));
  report("append one message", append);
  // "--keep" leaves the database for a look at it afterwards.
  if (!(argc > 2 && std::string_view(argv[2]) == "--keep")) fs::remove_all(dir, ec);
  return 0;
}
