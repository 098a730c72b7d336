#include "api/chat/web_search_routes.h"

#include <nlohmann/json.hpp>

#include "api/common/json_body.h"
#include "chat/web/chat_web_search.h"
#include "chat/web/web_search.h"
#include "core/json.h"
#include "server/app_state.h"

namespace sivo::api::chat {

namespace asio = boost::asio;
using nlohmann::json;

asio::awaitable<http::Response> post_web_search(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  auto it = body.find("query");
  // The query is searched as sent, spaces and all; an absent, empty or non-text one is no query.
  if (it == body.end() || !it->is_string() || it->get<std::string>().empty()) {
    co_return http::Response::json(200, dump_json(json{{"results", json::array()}}));
  }
  auto outcome = co_await sivo::chat::web::search_web_backends(state, it->get<std::string>());
  json answer{{"error", outcome.error ? json(*outcome.error) : json(nullptr)},
              {"results", sivo::chat::web::search_hits_json(outcome.results, outcome.backend)},
              {"source", outcome.backend}};
  co_return http::Response::json(200, dump_json(answer));
}

asio::awaitable<http::Response> post_chat_web_search(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  auto it = body.find("query");
  if (it == body.end() || !it->is_string() || it->get<std::string>().empty()) {
    co_return http::Response::json(200, dump_json(json{{"error", "query is required"}, {"results", json::array()}}));
  }
  auto outcome = co_await sivo::chat::web::search_web_for_chat(state, it->get<std::string>());
  json answer{{"results", sivo::chat::web::search_hits_json(outcome.results, outcome.backend)},
              {"source", outcome.backend}};
  if (outcome.error) answer["error"] = *outcome.error;
  co_return http::Response::json(200, dump_json(answer));
}

server::RouteTable web_search_routes() {
  return {{.method = "POST", .path = "/api/search", .handler = post_web_search},
          {.method = "POST", .path = "/api/search/web", .handler = post_chat_web_search}};
}

}  // namespace sivo::api::chat
