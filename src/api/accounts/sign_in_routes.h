// Sign-in and registration: POST /auth/login, POST /auth/register and the owner's automatic local
// sign-in GET /auth/auto (also /api/auth/auto), which exchanges the local key for a token.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/message.h"
#include "server/route_table.h"

namespace sivo::api::accounts {

// The product's web address named in the message that refuses a second owner.
inline constexpr std::string_view kProductWebAddress = "https://sivora.app";

boost::asio::awaitable<http::Response> post_login(http::Request& request, server::AppState& state);
boost::asio::awaitable<http::Response> post_register(http::Request& request, server::AppState& state);
boost::asio::awaitable<http::Response> get_auto_login(http::Request& request, server::AppState& state);

server::RouteTable sign_in_routes();

}  // namespace sivo::api::accounts
