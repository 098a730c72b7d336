// The page fetch, search (plain and chat-facing) and translate routes of the built binary, with a proxy in the environment that
// goes nowhere (a closed port): the answers' shapes, and the fetch route refusing every spelling of
// the machine itself, and a caller without a token or the local key.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "http/percent_decode.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json web_route_json(const std::optional<HttpReply>& reply) {
  if (!reply) return json();
  return json::parse(reply->body, nullptr, false);
}

TEST(WebRoutes, FetchRefusesTheMachineItselfAndTranslateAnswersItsShapes) {
  TempDir work;
  const auto data = work.path() / "data";
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, free_port(), proxy_to_nowhere_env()), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);
  const std::vector<std::pair<std::string, std::string>> owner = {{"x-sivo-local-key", key}};
  const auto p = std::to_string(port);

  auto tokenless = http_get(port, "/api/fetch?url=http%3A%2F%2Fexample.com%2F");
  ASSERT_TRUE(tokenless.has_value());
  EXPECT_EQ(tokenless->status, 401) << tokenless->body;

  const std::vector<std::string> kMachineItself = {
      "http://127.0.0.1:" + p + "/health",        "http://[::1]:" + p + "/health",
      "http://2130706433:" + p + "/health",       "http://LOCALHOST:" + p + "/health",
      "http://169.254.169.254/latest/meta-data/", "http://user@10.0.0.1/"};
  for (const auto& target : kMachineItself) {
    auto reply = http_request(port, "GET", "/api/fetch?url=" + http::percent_encode_component(target), owner, 20s);
    ASSERT_TRUE(reply.has_value()) << target;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(web_route_json(reply),
              (json{{"error", "Fetching private/internal addresses is not permitted"}}))
        << target << ": " << reply->body;
  }

  // The search route: no query, and a query every backend fails (the proxy goes nowhere).
  const std::vector<std::pair<std::string, std::string>> owner_json = {{"x-sivo-local-key", key},
                                                                       {"Content-Type", "application/json"}};
  for (const char* body : {"{}", R"({"query": ""})", R"({"query": 5})"}) {
    EXPECT_EQ(web_route_json(http_send(port, "POST", "/api/search", owner_json, body)),
              (json{{"results", json::array()}}))
        << body;
  }
  auto searched = http_send(port, "POST", "/api/search", owner_json, R"({"query": " cats "})", 40s);
  ASSERT_TRUE(searched.has_value());
  EXPECT_EQ(
      web_route_json(searched),
      (json{{"error", "all search backends unavailable"}, {"results", json::array()}, {"source", "none"}}))
      << searched->body;

  // The chat-facing search route: no query is an error in a 200, a failed search keeps its error.
  for (const char* body : {"{}", R"({"query": ""})", R"({"query": 5})"}) {
    EXPECT_EQ(web_route_json(http_send(port, "POST", "/api/search/web", owner_json, body)),
              (json{{"error", "query is required"}, {"results", json::array()}}))
        << body;
  }
  auto chat_tokenless = http_send(port, "POST", "/api/search/web", {{"Content-Type", "application/json"}},
                                  R"({"query": "cats"})");
  ASSERT_TRUE(chat_tokenless.has_value());
  EXPECT_EQ(chat_tokenless->status, 401) << chat_tokenless->body;
  auto chat_searched = http_send(port, "POST", "/api/search/web", owner_json, R"({"query": "dogs"})", 60s);
  ASSERT_TRUE(chat_searched.has_value());
  EXPECT_EQ(
      web_route_json(chat_searched),
      (json{{"error", "all search backends unavailable"}, {"results", json::array()}, {"source", "none"}}))
      << chat_searched->body;

  auto no_url = http_request(port, "GET", "/api/fetch", owner);
  EXPECT_EQ(web_route_json(no_url), (json{{"error", "url query parameter is required"}}));

  auto no_text =
      http_send(port, "POST", "/api/translate",
                {{"x-sivo-local-key", key}, {"Content-Type", "application/json"}}, R"({"text": ""})");
  EXPECT_EQ(web_route_json(no_text), (json{{"error", "text is required"}}));
  // No model server runs: the second interface's failure is the answer, still a 200.
  auto no_engine = http_send(port, "POST", "/api/translate",
                             {{"x-sivo-local-key", key}, {"Content-Type", "application/json"}},
                             R"({"text": "hola", "target_language": 5, "target_lang": "German"})", 40s);
  ASSERT_TRUE(no_engine.has_value());
  EXPECT_EQ(no_engine->status, 200);
  auto translated = web_route_json(no_engine);
  ASSERT_TRUE(translated.contains("error")) << no_engine->body;
  EXPECT_TRUE(translated["error"].get<std::string>().starts_with("Translation failed: ")) << no_engine->body;
}

}  // namespace
}  // namespace sivo::e2e
