// Conversations through the built node over HTTP with bearer tokens: create, list newest first
// with the paging receipt, append, page, search, rename and delete; a second account sees none
// of the first one's conversations, messages or hits; the ranked search answers as the full-text
// index's own ranking on the node's file does, another account's better matches included.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "node_harness.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ConversationsOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = std::make_unique<NodeProcess>(headless_node_env(work_.path() / "data", port_), work_.path());
    ASSERT_TRUE(node_->wait_for_line("[Sivo] Sign in: http://127.0.0.1:", 20s)) << node_->output();
    const TwoAccountTokens tokens = sign_in_owner_and_guest(port_, node_->output());
    ASSERT_FALSE(tokens.owner.empty() || tokens.guest.empty()) << node_->output();
    owner_ = tokens.owner;
    guest_ = tokens.guest;
  }

  // One request with a JSON body (when given) and a bearer token (when given); the status and the
  // parsed answer (null when it is not JSON).
  std::pair<int, json> call(const std::string& method, const std::string& path, const std::string& token,
                            const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto reply = http_send(port_, method, path, headers, body);
    if (!reply) return {0, nullptr};
    return {reply->status, json::parse(reply->body, nullptr, false)};
  }

  int64_t create(const std::string& token, const std::string& title) {
    auto created = call("POST", "/api/conversations", token, json{{"title", title}}.dump());
    EXPECT_EQ(created.first, 200) << created.second;
    return created.second.value("id", int64_t{-1});
  }
  void append(const std::string& token, int64_t conversation, const std::string& content) {
    auto appended = call("POST", "/api/conversations/" + std::to_string(conversation) + "/messages", token,
                         json{{"role", "user"}, {"content", content}}.dump());
    EXPECT_EQ(appended.second["ok"], true) << appended.second;
  }
  std::filesystem::path db_file() const { return work_.path() / "data" / "sivora.db"; }

  TempDir work_;
  uint16_t port_ = free_port();
  std::unique_ptr<NodeProcess> node_;
  std::string owner_;
  std::string guest_;
};

TEST_F(ConversationsOverHttp, LifeOfAConversationAndTwoAccountsApart) {
  // Three conversations; the first one gets messages and so moves to the top of the list.
  std::vector<int64_t> ids;
  for (const char* title : {"Trip to Lisbon", "Recipes", "Taxes"}) {
    auto created = call("POST", "/api/conversations", owner_, json{{"title", title}}.dump());
    ASSERT_EQ(created.first, 200);
    ASSERT_EQ(created.second["title"], title);
    ids.push_back(created.second["id"]);
  }
  const int64_t trip = ids[0];
  for (int i = 1; i <= 5; ++i) {
    auto appended = call("POST", "/api/conversations/" + std::to_string(trip) + "/messages", owner_,
                         json{{"role", i % 2 ? "user" : "assistant"},
                              {"content", "day " + std::to_string(i) + ": pastéis de nata near the river"}}
                             .dump());
    ASSERT_EQ(appended.first, 200) << appended.second;
    ASSERT_EQ(appended.second["ok"], true) << appended.second;
  }
  // A repeat of the newest message is stored once.
  auto repeat = call("POST", "/api/conversations/" + std::to_string(trip) + "/messages", owner_,
                     json{{"role", "user"}, {"content", "day 5: pastéis de nata near the river"}}.dump());
  EXPECT_EQ(repeat.second["ok"], true);

  // Listing: most recently updated first (ties by id), two per page with the receipt, then the rest.
  auto first = call("GET", "/api/conversations?limit=2&receipt", owner_);
  ASSERT_EQ(first.first, 200);
  EXPECT_EQ(first.second["total"], 3);
  EXPECT_EQ(first.second["has_more"], true);
  ASSERT_EQ(first.second["conversations"].size(), 2u);
  auto rest = call("GET",
                   "/api/conversations?limit=2&before_id=" + first.second["next_before_id"].dump() +
                       "&before_updated_at=" +
                       std::regex_replace(first.second["next_before_updated_at"].get<std::string>(),
                                          std::regex(" "), "%20"),
                   owner_);
  ASSERT_EQ(rest.second["conversations"].size(), 1u) << rest.second;
  EXPECT_EQ(rest.second["has_more"], false);
  EXPECT_EQ(rest.second["coverage_complete"], true);
  std::vector<json> listed = {first.second["conversations"][0], first.second["conversations"][1],
                              rest.second["conversations"][0]};
  for (size_t i = 1; i < listed.size(); ++i) {
    const auto before =
        std::make_pair(listed[i - 1]["updated_at"].get<std::string>(), listed[i - 1]["id"].get<int64_t>());
    const auto after =
        std::make_pair(listed[i]["updated_at"].get<std::string>(), listed[i]["id"].get<int64_t>());
    EXPECT_GT(before, after);
  }
  std::vector<int64_t> listed_ids;
  for (const json& c : listed) listed_ids.push_back(c["id"]);
  std::sort(listed_ids.begin(), listed_ids.end());
  EXPECT_EQ(listed_ids, ids);

  // Paging the messages backwards from the newest.
  const std::string messages = "/api/conversations/" + std::to_string(trip) + "/messages";
  auto newest = call("GET", messages + "?limit=2&receipt", owner_);
  ASSERT_EQ(newest.second["messages"].size(), 2u) << newest.second;
  EXPECT_EQ(newest.second["total"], 5);
  EXPECT_EQ(newest.second["has_more"], true);
  EXPECT_EQ(newest.second["messages"][1]["content"], "day 5: pastéis de nata near the river");
  auto older = call("GET", messages + "?limit=10&before=" + newest.second["oldest_id"].dump(), owner_);
  ASSERT_EQ(older.second["messages"].size(), 3u) << older.second;
  EXPECT_EQ(older.second["has_more"], false);
  EXPECT_EQ(older.second["messages"][0]["content"], "day 1: pastéis de nata near the river");

  // Search: full text with highlighted words, and the substring fallback inside a longer word.
  auto found = call("GET", "/api/conversations/search?q=river&limit=3", owner_);
  ASSERT_TRUE(found.second.is_array()) << found.second;
  ASSERT_EQ(found.second.size(), 3u);
  EXPECT_EQ(found.second[0]["conversation_id"], trip);
  EXPECT_NE(found.second[0]["excerpt"].get<std::string>().find("[river]"), std::string::npos);
  auto inside = call("GET", "/api/conversations/search?q=stéis", owner_);
  ASSERT_TRUE(inside.second.is_array() && !inside.second.empty()) << inside.second;
  EXPECT_EQ(inside.second[0]["score"], 0.0);

  // The second account sees none of it, and cannot touch it.
  auto guest_list = call("GET", "/api/conversations?receipt", guest_);
  EXPECT_EQ(guest_list.second["total"], 0) << guest_list.second;
  EXPECT_EQ(call("GET", messages, guest_).first, 404);
  EXPECT_EQ(call("GET", "/api/conversations/" + std::to_string(trip), guest_).first, 404);
  EXPECT_EQ(call("GET", "/api/conversations/search?q=river", guest_).second, json::array());
  // A rename or a delete of it is answered as the reads answer: no such conversation.
  for (const char* method : {"PUT", "PATCH", "DELETE"}) {
    auto touched = call(method, "/api/conversations/" + std::to_string(trip), guest_, R"({"title":"mine now"})");
    EXPECT_EQ(touched.first, 404) << method << " " << touched.second;
    EXPECT_EQ(touched.second["error"], "no such conversation") << method;
  }
  EXPECT_EQ(call("GET", "/api/conversations/" + std::to_string(trip), owner_).second["title"], "Trip to Lisbon");
  auto appended = call("POST", messages, guest_, R"({"content":"hello"})");
  EXPECT_EQ(appended.second["error"], "no such conversation");

  // Rename and delete by the owner.
  auto renamed = call("PATCH", "/api/conversations/" + std::to_string(trip), owner_, R"({"title":"Lisbon"})");
  EXPECT_EQ(renamed.second["ok"], true);
  auto read = call("GET", "/api/conversations/" + std::to_string(trip), owner_);
  ASSERT_EQ(read.first, 200);
  EXPECT_EQ(read.second["title"], "Lisbon");
  auto deleted = call("DELETE", "/api/conversations/" + std::to_string(trip), owner_);
  EXPECT_EQ(deleted.second["ok"], true);
  EXPECT_EQ(call("GET", messages, owner_).first, 404);
  EXPECT_EQ(call("GET", "/api/conversations/search?q=river", owner_).second, json::array());
  EXPECT_EQ(call("GET", "/api/conversations?receipt", owner_).second["total"], 2);
  // Gone now, it is missing for its own account too.
  EXPECT_EQ(call("DELETE", "/api/conversations/" + std::to_string(trip), owner_).first, 404);
}

// A creation body is read for its title alone: one that is not JSON, not an object or holds no
// string title counts as an empty body and makes a conversation titled "New Chat".
TEST_F(ConversationsOverHttp, ABodyThatDoesNotParseMakesANewChat) {
  for (const char* broken : {"{\"title\": \"half", "title=Plans", "{\"title\": \"x\"} trailing", "[1, 2]", ""}) {
    auto made = call("POST", "/api/conversations", owner_, broken);
    EXPECT_EQ(made.first, 200) << broken;
    EXPECT_EQ(made.second["title"], "New Chat") << broken;
  }
  EXPECT_EQ(call("GET", "/api/conversations?receipt", owner_).second["total"], 5);
}

// Rows of one statement on the node's file, read from outside: each row's columns as text.
std::vector<std::vector<std::string>> read_node_rows(const std::filesystem::path& db_file,
                                                     const std::string& sql,
                                                     const std::vector<std::string>& texts) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      for (size_t i = 0; i < texts.size(); ++i)
        sqlite3_bind_text(st, static_cast<int>(i + 1), texts[i].c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
          // A real as its exact bits: the text form SQLite prints keeps only 15 digits.
          if (sqlite3_column_type(st, c) == SQLITE_FLOAT) {
            const double d = sqlite3_column_double(st, c);
            row.emplace_back(reinterpret_cast<const char*>(&d), sizeof d);
            continue;
          }
          const unsigned char* v = sqlite3_column_text(st, c);
          row.emplace_back(v ? reinterpret_cast<const char*>(v) : "");
        }
        rows.push_back(std::move(row));
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rows;
}

TEST_F(ConversationsOverHttp, RankedSearchAnswersAsTheFullTextRankingOfTheFile) {
  const int64_t mine = create(owner_, "Harbor log");
  const int64_t also_mine = create(owner_, "Evenings");
  const int64_t theirs = create(guest_, "Theirs");
  // Repeats, lengths and shared prefixes give runs of equal ranks; the guest's short messages rank
  // above all of the owner's.
  for (int i = 0; i < 24; ++i) {
    std::string text = i % 3 == 0 ? "harbor harbor lights at dusk " : "the harbor was quiet and the boats ";
    if (i % 4 == 0) text += "harbormaster ";
    append(owner_, i % 2 ? mine : also_mine, text + std::to_string(i % 6));
  }
  for (int i = 0; i < 40; ++i) append(guest_, theirs, i % 2 ? "harbor" : "harbor lights");
  // The node opened an empty file: every message above reached the ranking index through the
  // triggers' queue, which the node applies before it searches.
  const std::string owner_id =
      read_node_rows(db_file(), "SELECT user_id FROM conversations WHERE id = " + std::to_string(mine), {})
          .at(0)
          .at(0);
  const std::string reference =
      "SELECT m.id, bm25(messages_fts) AS rank FROM messages_fts JOIN messages m ON m.id = "
      "messages_fts.rowid "
      "JOIN conversations c ON c.id = m.conversation_id WHERE c.user_id = ?1 AND messages_fts MATCH ?2 "
      "ORDER BY rank ASC, m.created_at DESC LIMIT ?3";
  struct Case {
    std::string query;
    std::string expression;
    std::string limit;
  };
  const Case cases[] = {
      {"harbor", "\"harbor\"*", "3"},
      {"harbor", "\"harbor\"*", "10"},
      {"harbor%20lights", "\"harbor\"* OR \"lights\"*", "5"},
      {"Harb%20dusk", "\"Harb\"* OR \"dusk\"*", "10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " limit " + c.limit);
    auto found = call("GET", "/api/conversations/search?q=" + c.query + "&limit=" + c.limit, owner_);
    ASSERT_TRUE(found.second.is_array()) << found.second;
    const auto expected = read_node_rows(db_file(), reference, {owner_id, c.expression, c.limit});
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(found.second.size(), expected.size()) << found.second;
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(std::to_string(found.second[i]["message_id"].get<int64_t>()), expected[i][0]) << "at " << i;
      ASSERT_EQ(expected[i][1].size(), sizeof(double));
      double rank = 0;
      std::memcpy(&rank, expected[i][1].data(), sizeof rank);
      EXPECT_EQ(found.second[i]["score"].get<double>(), rank) << "at " << i;
    }
  }
  // The node built the ranking index and keeps it level with the full-text rows.
  EXPECT_EQ(read_node_rows(db_file(), "SELECT rows FROM message_search_totals", {}),
            read_node_rows(db_file(), "SELECT count(*) FROM messages_fts", {}));
  EXPECT_EQ(read_node_rows(db_file(), "SELECT count(*) FROM message_search_queue", {}).at(0).at(0), "0");
}

}  // namespace
}  // namespace sivo::e2e
