#include "api/chat/chat_socket_route.h"

#include <functional>
#include <optional>
#include <string>

#include "chat/session/chat_session_loop.h"
#include "chat/session/session_setup.h"
#include "core/text.h"
#include "http/query_params.h"
#include "http/websocket.h"
#include "server/auth/local_key.h"
#include "server/auth/subject_user.h"
#include "server/auth/token_checks.h"
#include "server/blocking_work.h"

namespace sivo::api::chat {
namespace {

namespace asio = boost::asio;
using sivo::chat::ChatSessionServices;
using sivo::chat::ChatSocketParams;

bool query_switch(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string word = text::ascii_lower(text::trim(*value));
  return !(word.empty() || word == "0" || word == "false" || word == "off");
}

// The token the upgrade carries: the Authorization header's bearer token, else the query's as it
// came (a query token of blanks is a token, and it does not verify).
std::optional<std::string> upgrade_token(const http::Request& request, const http::QueryParams& query) {
  if (auto bearer = server::auth::bearer_token_text(request.headers)) return bearer;
  if (auto token = query.get("token"); token && !token->empty()) return token;
  return std::nullopt;
}

// The account of a token that verifies, and whether its subject is the owner; nothing when it
// does not verify. Blocking.
std::optional<std::pair<int64_t, bool>> token_account(server::AppState& state, const std::string& token) {
  if (!state.database) return std::nullopt;
  auto subject =
      server::auth::verify_access_token(*state.database, state.jwt_secret, token, state.auth.now_seconds());
  if (!subject) return std::nullopt;
  auto account = server::auth::resolve_subject_user_id(*state.database, *subject);
  if (!account) return std::nullopt;
  const bool owner = *account == kOwnerAccountId && server::auth::subject_is_owner(*state.database, *subject);
  return std::pair{*account, owner};
}

http::Response authentication_required() { return http::Response::text(401, "Authentication required"); }

asio::awaitable<http::Response> chat_socket(http::Request& request, server::AppState& state,
                                            std::shared_ptr<const ChatSessionServices> services) {
  // A request that is no upgrade is refused before any check of its own.
  if (!http::is_websocket_upgrade(request)) co_return http::websocket_response(request, {});
  const http::QueryParams query(request.query);
  ChatSocketParams params = read_chat_socket_query(request.query);
  const std::optional<std::string> upgrade = upgrade_token(request, query);
  if (upgrade) {
    // The session keeps the token trimmed; none when it is blank.
    if (const std::string_view trimmed = text::trim(*upgrade); !trimmed.empty())
      params.access_token = std::string(trimmed);
    server::AppState* app = &state;
    const std::string token = *upgrade;
    std::function<std::optional<std::pair<int64_t, bool>>()> check = [app, token] {
      return token_account(*app, token);
    };
    const std::optional<std::pair<int64_t, bool>> account =
        co_await server::run_blocking_work(state, std::move(check));
    if (!account) co_return authentication_required();
    params.account_id = account->first;
    params.owner = account->second;
  } else {
    // Being local is not enough: any page the browser opens can reach the loopback address. The
    // owner's own tools prove themselves with the local key.
    if (!server::auth::is_local_owner_request(request, state.local_key)) co_return authentication_required();
    params.account_id = kOwnerAccountId;
    params.owner = true;
  }
  server::AppState* app = &state;
  http::WebSocketSession session = [app, params, services](std::shared_ptr<http::WebSocket> socket) {
    return sivo::chat::run_chat_socket_session(std::move(socket), *app, params, services);
  };
  co_return http::websocket_response(request, std::move(session));
}

}  // namespace

ChatSocketParams read_chat_socket_query(std::string_view raw_query) {
  const http::QueryParams query(raw_query);
  ChatSocketParams params;
  if (auto cid = query.get("cid"))
    if (auto id = http::parse_int64(text::trim(*cid)); id && *id > 0) params.conversation_id = *id;
  params.web = query_switch(query.get("web"));
  if (auto tz = query.get("tz")) {
    const std::string_view zone = text::trim(*tz);
    if (!zone.empty()) params.time_zone = std::string(zone);
  }
  const std::optional<std::string> lat = query.get("lat");
  const std::optional<std::string> lon = query.get("lon");
  if (lat) params.latitude = sivo::chat::parse_coordinate(*lat, 90.0);
  if (lon) params.longitude = sivo::chat::parse_coordinate(*lon, 180.0);
  params.location_given = lat.has_value() && lon.has_value();
  return params;
}

server::RouteHandler chat_socket_handler(std::shared_ptr<const ChatSessionServices> services) {
  return [services](http::Request& request, server::AppState& state) {
    return chat_socket(request, state, services);
  };
}

server::RouteTable chat_socket_routes(std::shared_ptr<const sivo::chat::ChatSessionServices> services) {
  return {{.method = "GET",
           .path = "/api/chat/ws",
           .aliases = {"/chat/ws"},
           .handler = chat_socket_handler(std::move(services)),
           .access = server::RouteAccess::local_key}};
}

}  // namespace sivo::api::chat
