// The two search routes behind the layer stack, against a stand-in SearXNG: the plain search keeps
// its null error, the chat-facing search answers its source label and leaves out a missing error,
// and both answer a missing query in their own shapes.
#include "api/chat/web_search_routes.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/testing/stub_http_server.h"
#include "server/testing/server_fixtures.h"

namespace sivo::api::chat {
namespace {

using nlohmann::json;

TEST(WebSearchRoutes, PlainAndChatFacingSearchAnswerTheirShapes) {
  server::testing::TempDir dir;
  auto state = server::testing::make_state(server::testing::open_db(dir.file("sivora.db")));
  std::mutex seen_mutex;
  std::vector<std::string> seen;  // the targets the search backend was asked
  sivo::testing::StubHttpServer searx([&](const sivo::testing::StubRequest& r,
                                          sivo::testing::StubConnection& c) {
    {
      const std::lock_guard lock(seen_mutex);
      seen.push_back(r.target);
    }
    c.send_response(200, "application/json",
                    R"({"results":[{"title":"Tabby cats","url":"https://cats.example/","content":"tabby cats purr"}]})");
  });
  state->web_search.urls.searxng = "http://127.0.0.1:" + std::to_string(searx.port());
  server::Router router;
  server::add_routes(router, web_search_routes());
  server::testing::TestServer server(std::move(router), state);
  auto call = [&](const std::string& target, const std::string& body) {
    http::Headers headers;
    headers.add("Content-Type", "application/json");
    auto r = server.send("POST", target, std::move(headers), body);
    EXPECT_EQ(r.status, 200) << target << " " << body << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  };
  for (const char* body : {"{}", R"({"query": ""})", R"({"query": 5})"}) {
    EXPECT_EQ(call("/api/search", body), (json{{"results", json::array()}})) << body;
    EXPECT_EQ(call("/api/search/web", body), (json{{"error", "query is required"}, {"results", json::array()}})) << body;
  }
  const json plain = call("/api/search", R"({"query": "tabby cats"})");
  EXPECT_TRUE(plain.contains("error") && plain["error"].is_null()) << plain;
  EXPECT_EQ(plain["source"], "searxng");
  const json spaced = call("/api/search", R"({"query": " cats "})");
  EXPECT_EQ(spaced["source"], "searxng") << spaced;
  {
    const std::lock_guard lock(seen_mutex);
    ASSERT_FALSE(seen.empty());
    EXPECT_NE(seen.back().find("q=%20cats%20"), std::string::npos)
        << "searched with its spaces: " << seen.back();
  }
  const json chat = call("/api/search/web", R"({"query": "tabby cats purr"})");
  EXPECT_FALSE(chat.contains("error")) << chat;
  EXPECT_EQ(chat["source"], "searxng");
  ASSERT_EQ(chat["results"].size(), 1u);
  EXPECT_EQ(chat["results"][0]["url"], "https://cats.example/");
}

}  // namespace
}  // namespace sivo::api::chat
