// The transport side of WebSocket sessions: the handshake on a taken-over connection and the
// session's socket. Private to src/http.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/connection.h"
#include "http/message.h"
#include "http/websocket.h"

namespace sivo::http {

// Answers the handshake of `request` on the connection and runs the session until it returns;
// the connection is closed afterwards.
boost::asio::awaitable<void> run_websocket_session(Connection& connection, const Request& request,
                                                   WebSocketUpgrade upgrade);

}  // namespace sivo::http
