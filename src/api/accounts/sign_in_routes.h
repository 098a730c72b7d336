// Sign-in and registration: POST /auth/login, POST /auth/register and the owner's automatic local
// sign-in GET /auth/auto (also /api/auth/auto), which exchanges the local key for a token.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "api/accounts/accounts_deps.h"
#include "http/message.h"
#include "server/route_table.h"

namespace sivo::api::accounts {

// The product's web address named in the message that refuses a second owner.
inline constexpr std::string_view kProductWebAddress = "https://sivora.app";

boost::asio::awaitable<http::Response> post_login(http::Request& request, const AccountsDeps& deps);
boost::asio::awaitable<http::Response> post_register(http::Request& request, const AccountsDeps& deps);
boost::asio::awaitable<http::Response> get_auto_login(http::Request& request, const AccountsDeps& deps);

server::RouteTable sign_in_routes(const std::shared_ptr<const AccountsDeps>& deps);

}  // namespace sivo::api::accounts
