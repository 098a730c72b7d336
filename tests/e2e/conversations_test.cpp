// Conversations through the built node over HTTP with bearer tokens: create, list newest first
// with the paging receipt, append, page, search, rename and delete; a second account sees none
// of the first one's conversations, messages or hits.
#include <gtest/gtest.h>

#include <algorithm>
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
  call("PUT", "/api/conversations/" + std::to_string(trip), guest_, R"({"title":"mine now"})");
  call("DELETE", "/api/conversations/" + std::to_string(trip), guest_);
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
}

}  // namespace
}  // namespace sivo::e2e
