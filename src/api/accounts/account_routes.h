// Account self-service: who am I (GET /auth/me, /api/auth/me), the e-mail address (PUT
// /auth/email), the password (POST /auth/change-password), the device's account name (POST
// /auth/change-username), sign-out everywhere (POST /auth/logout-all), a further local user (POST
// /auth/create-user), the users of the device (GET /auth/users) and the sign-in methods (GET
// /auth/providers, /api/auth/providers).
//
// Every handler's database and Argon2 work runs on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "api/accounts/accounts_deps.h"
#include "core/request_context.h"
#include "core/result.h"
#include "db/database.h"
#include "http/message.h"
#include "server/route_table.h"

namespace sivo::api::accounts {

// Creates (or finds) the user and links it to the current account; its user id.
Result<int64_t> create_sub_account(db::Database& db, const RequestContext& ctx, std::string_view username);

boost::asio::awaitable<http::Response> get_me(http::Request& request, const AccountsDeps& deps);
boost::asio::awaitable<http::Response> put_email(http::Request& request, const AccountsDeps& deps);
boost::asio::awaitable<http::Response> post_change_password(http::Request& request, const AccountsDeps& deps);
boost::asio::awaitable<http::Response> post_change_username(http::Request& request, const AccountsDeps& deps);
boost::asio::awaitable<http::Response> post_logout_all(http::Request& request, const AccountsDeps& deps);
boost::asio::awaitable<http::Response> post_create_user(http::Request& request, const AccountsDeps& deps);
boost::asio::awaitable<http::Response> get_users(http::Request& request, const AccountsDeps& deps);
boost::asio::awaitable<http::Response> get_providers(http::Request& request, const AccountsDeps& deps);

server::RouteTable account_routes(const std::shared_ptr<const AccountsDeps>& deps);

}  // namespace sivo::api::accounts
