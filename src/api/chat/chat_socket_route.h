// GET /api/chat/ws and GET /chat/ws: the chat socket. The upgrade needs a bearer token that
// verifies (the Authorization header, else the query value `token`) or, without a token, the
// owner's own machine (a direct loopback request carrying the local key); the query's connection
// values are read, and the accepted socket runs one chat session of the token's account.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "chat/session/chat_session_services.h"
#include "http/message.h"
#include "server/app_state.h"
#include "server/route_table.h"

namespace sivo::api::chat {

// The connection values of the query: `cid` (above 0), `web` (a switch that is on unless empty,
// "0", "false" or "off"), `tz` (not blank), `lat` and `lon` (finite, within range) and whether
// both `lat` and `lon` were given. A value that does not read is absent.
sivo::chat::ChatSocketParams read_chat_socket_query(std::string_view query);

// The route's handler over the given session services.
server::RouteHandler chat_socket_handler(std::shared_ptr<const sivo::chat::ChatSessionServices> services);

// The route of both paths over the given session services.
server::RouteTable chat_socket_routes(std::shared_ptr<const sivo::chat::ChatSessionServices> services);

}  // namespace sivo::api::chat
