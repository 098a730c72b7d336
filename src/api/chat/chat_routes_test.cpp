// The chat route family over real sockets: conversation list pages with receipts, creation, read,
// rename and delete, message pages and appends, search, and the separation of accounts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api/chat/routes.h"
#include "api/family_deps.h"
#include "core/json.h"
#include "db/settings_store.h"
#include "db/stores/conversations.h"
#include "db/stores/messages.h"
#include "db/stores/users.h"
#include "db/testing/db_fixtures.h"
#include "http/query_params.h"
#include "server/auth/testing/auth_fixtures.h"
#include "server/auth/token_issue.h"
#include "server/testing/server_fixtures.h"

namespace sivo::api::chat {
namespace {

using nlohmann::json;

server::Router chat_router(server::AppState& state) {
  server::Router router;
  server::add_routes(router, routes(chat_deps(state)));
  return router;
}

// The chat routes behind the real layer stack; requests carry a token of the owner or of a
// second account.
struct ChatServer {
  server::auth::testing::AuthFixture auth;
  std::shared_ptr<db::Database> db = auth.state->database;
  // The owner's users row and name, so a second subject becomes an account of its own.
  bool accounts_ready = db::get_or_create_user_id(*db, "owner").has_value() &&
                        db::upsert_setting(*db, nullptr, kOwnerAccountId, "username", "owner").has_value();
  server::testing::TestServer server{chat_router(*auth.state), auth.state};
  std::string owner_token =
      server::auth::issue_subject_token(*db, server::auth::testing::kTestSecret, "owner", auth.now());
  std::string other_token =
      server::auth::issue_subject_token(*db, server::auth::testing::kTestSecret, "other", auth.now());

  json call(const std::string& method, const std::string& target, const std::string& body = {},
            int status = 200, const std::string* token = nullptr) {
    http::Headers headers;
    if (!body.empty()) headers.add("Content-Type", "application/json");
    headers.add("Authorization", "Bearer " + (token ? *token : owner_token));
    auto r = server.send(method, target, std::move(headers), body);
    EXPECT_EQ(r.status, status) << method << " " << target << ": " << r.body;
    auto parsed = parse_json(r.body);
    return parsed ? *parsed : json(r.body);
  }
  int64_t create(const std::string& title, const std::string* token = nullptr) {
    return call("POST", "/api/conversations", json{{"title", title}}.dump(), 200, token)["id"];
  }
};

TEST(ChatRoutes, CreateListPagesAndReceipts) {
  ChatServer t;
  struct Create {
    std::string body;
    std::string title;
  };
  const Create creates[] = {{"", "New Chat"},         {"{}", "New Chat"},
                            {"[1]", "New Chat"},      {R"({"title": 5})", "New Chat"},
                            {R"({"title": ""})", ""}, {R"({"title": "  spaced  "})", "  spaced  "}};
  for (const Create& c : creates) {
    const json created = t.call("POST", "/chat/conversations", c.body);
    EXPECT_EQ(created["title"], c.title) << c.body;
    EXPECT_EQ(created["id"], created["conversation_id"]);
  }
  // A body that does not parse counts as {}: the conversation gets the default title.
  {
    ChatServer other;
    const json created = other.call("POST", "/chat/conversations", "not json");
    EXPECT_EQ(created["title"], "New Chat") << created;
    EXPECT_EQ(other.call("GET", "/api/conversations").size(), 1u);
  }
  t.db->lock_database_connection();
  db::testing::exec_ok(t.db->lock_database_connection().get(),
                       "UPDATE conversations SET updated_at = '2024-01-01 00:00:00'");

  struct Case {
    std::string query;
    size_t count;
    bool receipt;
  };
  const Case cases[] = {{"", 6, false},
                        {"?limit=0", 1, false},
                        {"?limit=-3", 1, false},
                        {"?limit=x", 6, false},
                        {"?receipt", 6, true},
                        {"?with_receipt=0", 6, true},
                        {"?cursor=1&limit=2", 2, true},
                        {"?before_id=0&before_updated_at=2025", 6, false},
                        {"?before_id=5&before_updated_at=%20%20", 6, false}};
  for (const Case& c : cases) {
    const json body = t.call("GET", "/api/conversations" + c.query);
    const json& list = c.receipt ? body["conversations"] : body;
    ASSERT_TRUE(list.is_array()) << c.query << body;
    EXPECT_EQ(list.size(), c.count) << c.query;
  }

  // Walk the receipts to the end: every conversation exactly once, the larger id first on ties.
  std::vector<int64_t> seen;
  std::string query = "?limit=4&receipt";
  for (int round = 0; round < 4; ++round) {
    const json page = t.call("GET", "/api/conversations" + query);
    EXPECT_EQ(page["total"], 6);
    for (const auto& item : page["conversations"]) seen.push_back(item["id"]);
    if (!page["has_more"].get<bool>()) {
      EXPECT_TRUE(page["coverage_complete"].get<bool>());
      break;
    }
    std::string updated_at = page["next_before_updated_at"];
    updated_at.replace(updated_at.find(' '), 1, "%20");
    query = "?limit=4&before_updated_at=%20" + updated_at +
            "%20&before_id=" + std::to_string(page["next_before_id"].get<int64_t>());
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{6, 5, 4, 3, 2, 1}));
  const json empty = t.call("GET", "/api/conversations?before_updated_at=2000&before_id=9");
  EXPECT_TRUE(empty["conversations"].empty());
  EXPECT_TRUE(empty["next_before_id"].is_null());
  EXPECT_TRUE(empty["next_before_updated_at"].is_null());
}

TEST(ChatRoutes, TitlesAreCappedAtCreationAsRenamesAre) {
  ChatServer t;
  auto repeated = [](std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string sent;
    std::string kept;
  } cases[] = {
      {repeated("x", 240), repeated("x", 240)},
      {repeated("x", 1 << 20), repeated("x", 240)},
      {repeated("\u00e9", 300), repeated("\u00e9", 240)},  // characters, not bytes
  };
  for (const Case& c : cases) {
    const json created = t.call("POST", "/api/conversations", json{{"title", c.sent}}.dump());
    EXPECT_EQ(created["title"], c.kept) << c.sent.size();
    const std::string path = "/api/conversations/" + std::to_string(created["id"].get<int64_t>());
    EXPECT_EQ(t.call("GET", path)["title"], c.kept) << "stored capped";
  }
}

TEST(ChatRoutes, ReadRenameDelete) {
  ChatServer t;
  const int64_t id = t.create("first");
  const std::string path = "/api/conversations/" + std::to_string(id);
  const json detail = t.call("GET", path);
  EXPECT_EQ(
      detail,
      (json{{"conv_type", "chat"}, {"id", id}, {"title", "first"}, {"updated_at", detail["updated_at"]}}));
  EXPECT_EQ(t.call("GET", "/api/conversations/999", {}, 404),
            (json{{"error", "no such conversation"}, {"id", 999}}));
  EXPECT_EQ(t.call("GET", "/api/conversations/abc", {}, 400), "Invalid URL: Cannot parse `abc` to a `i64`");

  struct Rename {
    std::string body;
    int status;
    json expected;
  };
  const std::string long_title(300, 'x');
  const Rename renames[] = {
      {R"({"title": "   "})", 400, {{"error", "'title' must be a non-empty string"}}},
      {R"({"name": "x"})",
       400,
       {{"error", "missing required field 'title' (send {\"title\": \"New name\"})"}}},
      {R"({"title": 5})",
       400,
       {{"error", "missing required field 'title' (send {\"title\": \"New name\"})"}}},
      {json{{"title", long_title}}.dump(),
       200,
       {{"id", id}, {"ok", true}, {"title", long_title.substr(0, 240)}}},
      {R"({"title": " new ", "zeta": 1, "alpha": 2})",
       200,
       {{"id", id}, {"ok", true}, {"title", "new"}, {"warning", "ignored unknown fields: alpha, zeta"}}},
  };
  for (const Rename& r : renames) EXPECT_EQ(t.call("PATCH", path, r.body, r.status), r.expected) << r.body;
  EXPECT_EQ(t.call("GET", path)["title"], "new");
  {
    // Each rename is journalled for the account's other devices; a refused one is not.
    auto c = t.db->lock_database_connection();
    EXPECT_EQ(
        db::testing::query_text(c.get(),
                                "SELECT group_concat(row_id || ':' || json_extract(data, '$.id') || ':' || "
                                "json_extract(data, '$.title'), ' ') FROM sync_log WHERE table_name = "
                                "'conversations' AND operation = 'UPDATE'"),
        fmt::format("{0}:{0}:{1} {0}:{0}:new", id, long_title.substr(0, 240)));
  }
  http::Headers plain;
  plain.add("Authorization", "Bearer " + t.owner_token);
  EXPECT_EQ(t.server.send("PUT", path, plain, R"({"title": "x"})").status, 415)
      << "JSON content type required";

  EXPECT_EQ(t.call("POST", path + "/messages", R"({"content": "hello"})")["ok"], true);
  EXPECT_EQ(t.call("DELETE", "/chat/conversations/" + std::to_string(id)), (json{{"id", id}, {"ok", true}}));
  EXPECT_EQ(t.call("GET", path, {}, 404)["error"], "no such conversation");
  auto c = t.db->lock_database_connection();
  EXPECT_EQ(db::testing::query_int(c.get(), "SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(db::testing::query_text(c.get(),
                                    "SELECT data FROM sync_log WHERE table_name = 'conversations' AND "
                                    "operation = 'DELETE'"),
            "{\"id\":" + std::to_string(id) + "}");
}

TEST(ChatRoutes, MessagePagesAndAppend) {
  ChatServer t;
  const int64_t id = t.create("paged");
  const std::string path = "/api/conversations/" + std::to_string(id) + "/messages";
  for (int i = 1; i <= 250; ++i)
    ASSERT_TRUE(db::append_chat_message_row(*t.db, id, "user", "m" + std::to_string(i), std::nullopt));

  const json newest = t.call("GET", path);
  ASSERT_EQ(newest.size(), 100u);
  EXPECT_EQ(newest.front()["content"], "m151");
  EXPECT_EQ(newest.back()["content"], "m250");
  const int64_t first_id = newest.front()["id"].get<int64_t>() - 150;

  const json before = t.call("GET", path + "?receipt&before=" + std::to_string(first_id + 150));
  EXPECT_EQ(before["messages"].size(), 100u);
  EXPECT_EQ(before["oldest_id"], first_id + 50);
  EXPECT_EQ(before["has_more"], true);
  EXPECT_EQ(before["total"], 250);
  const json oldest = t.call("GET", path + "?before=" + std::to_string(first_id + 50));
  EXPECT_EQ(oldest["messages"].size(), 50u);
  EXPECT_EQ(oldest["coverage_complete"], true);
  const json none = t.call("GET", path + "?before=" + std::to_string(first_id));
  EXPECT_TRUE(none["messages"].empty());
  EXPECT_TRUE(none["oldest_id"].is_null());
  EXPECT_EQ(t.call("GET", path + "?before=-5&before_id=40").size(), 100u)
      << "unusable before wins over before_id";
  const json after = t.call("GET", path + "?after=" + std::to_string(first_id + 248) + "&before=3");
  EXPECT_EQ(after["messages"].size(), 1u) << "after wins over before";
  EXPECT_EQ(t.call("GET", path + "?limit=0").size(), 1u);

  EXPECT_EQ(t.call("POST", path, R"({"content": ""})"), (json{{"error", "content is required"}}));
  EXPECT_EQ(t.call("POST", path, R"({"content": 5})"), (json{{"error", "content is required"}}));
  const json with_files = t.call("POST", path, R"({"content": "", "attachments": [{"f": 1}]})");
  EXPECT_EQ(with_files["ok"], true);
  const json again1 = t.call("POST", path, R"({"content": "same"})");
  const json again2 = t.call("POST", path, R"({"content": "same"})");
  EXPECT_EQ(again1["id"], again2["id"]);
  const json tail = t.call("GET", path + "?limit=2");
  EXPECT_EQ(tail[0]["attachments"], R"([{"f":1}])");
  EXPECT_EQ(tail[1]["role"], "user");
  EXPECT_EQ(t.call("GET", "/chat/conversations/777/messages", {}, 404)["id"], 777);
}

TEST(ChatRoutes, SearchAndForeignAccounts) {
  ChatServer t;
  const int64_t mine = t.create("Mine");
  ASSERT_TRUE(db::append_chat_message_row(*t.db, mine, "user", "pineapple pizza debate", std::nullopt));
  const int64_t theirs = t.create("Theirs", &t.other_token);
  ASSERT_TRUE(db::append_chat_message_row(*t.db, theirs, "user", "pineapple secret", std::nullopt));

  for (const char* route :
       {"/api/conversations/search", "/api/session_search", "/chat/search", "/chat/conversations/search"}) {
    const json hits = t.call("GET", std::string(route) + "?q=pineapple");
    ASSERT_EQ(hits.size(), 1u) << route;
    EXPECT_EQ(hits[0]["conversation_id"], mine);
    EXPECT_EQ(hits[0]["excerpt"], "[pineapple] pizza debate");
  }
  EXPECT_EQ(t.call("GET", "/chat/search?q=%20%20"), json::array());
  EXPECT_EQ(t.call("GET", "/chat/search?q=apple")[0]["excerpt"], "pineapple pizza debate");

  // Every route treats another account's conversation as absent and leaves it alone.
  const std::string path = "/api/conversations/" + std::to_string(theirs);
  EXPECT_EQ(t.call("GET", path, {}, 404)["error"], "no such conversation");
  EXPECT_EQ(t.call("GET", path + "/messages", {}, 404)["error"], "no such conversation");
  EXPECT_EQ(t.call("POST", path + "/messages", R"({"content": "x"})"),
            (json{{"error", "no such conversation"}}));
  EXPECT_EQ(t.call("PUT", path, R"({"title": "mine now"})", 404)["error"], "no such conversation");
  EXPECT_EQ(t.call("DELETE", path, {}, 404)["error"], "no such conversation");
  EXPECT_FALSE(t.call("GET", "/api/conversations").dump().contains("Theirs"));
  EXPECT_EQ(t.call("GET", path, {}, 200, &t.other_token)["title"], "Theirs");
  EXPECT_EQ(t.call("GET", "/chat/search?q=pineapple", {}, 200, &t.other_token)[0]["conversation_id"], theirs);
  auto c = t.db->lock_database_connection();
  EXPECT_EQ(db::testing::query_text(c.get(),
                                    "SELECT title FROM conversations WHERE id = " + std::to_string(theirs)),
            "Theirs");
  EXPECT_EQ(db::testing::query_int(
                c.get(), "SELECT COUNT(*) FROM messages WHERE conversation_id = " + std::to_string(theirs)),
            1);
  EXPECT_EQ(db::testing::query_int(c.get(),
                                   "SELECT COUNT(*) FROM sync_log WHERE table_name = 'conversations' AND "
                                   "operation IN ('DELETE', 'UPDATE')"),
            0);
}

}  // namespace
}  // namespace sivo::api::chat
