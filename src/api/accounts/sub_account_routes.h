// The account routes that show users with their profiles: the caller's own account with its
// sub-accounts (GET /accounts/me), the sub-accounts of the current account (GET /accounts/sub) and
// one of them (GET /accounts/sub/{id}).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "api/accounts/accounts_deps.h"
#include "http/message.h"
#include "server/route_table.h"

namespace sivo::api::accounts {

boost::asio::awaitable<http::Response> get_account_me(http::Request& request, const AccountsDeps& deps);
boost::asio::awaitable<http::Response> get_sub_accounts(http::Request& request, const AccountsDeps& deps);
boost::asio::awaitable<http::Response> get_sub_account(http::Request& request, const AccountsDeps& deps);

server::RouteTable sub_account_routes(const std::shared_ptr<const AccountsDeps>& deps);

}  // namespace sivo::api::accounts
