#include "api/chat/search_routes.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "core/json.h"
#include "core/text.h"
#include "db/stores/conversation_search.h"
#include "http/query_params.h"

namespace sivo::api::chat {

http::Response search_conversations_now(http::Request& request, const ChatDeps& deps) {
  const http::QueryParams params(request.query);
  const std::string query(text::trim(params.get("q").value_or("")));
  if (query.empty()) return http::Response::json(200, "[]");
  const int64_t limit = std::clamp<int64_t>(params.get_int("limit").value_or(10), 1, 50);
  auto hits = db::search_conversation_messages(*deps.database, &request.context, query, limit);
  if (!hits)
    return http::Response::json(200, dump_json(nlohmann::json{{"error", hits.error().message},
                                                              {"results", nlohmann::json::array()}}));
  return http::Response::json(200, dump_json(*hits));
}

// The handlers run their few bounded statements straight through; their rows (routes.cpp) run them
// on the blocking pool.
boost::asio::awaitable<http::Response> search_conversations(http::Request& request, const ChatDeps& deps) {
  co_return search_conversations_now(request, deps);
}

}  // namespace sivo::api::chat
