// Running an account handler whose whole work blocks (SQLite, Argon2) on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/accounts/accounts_deps.h"
#include "http/message.h"
#include "server/blocking_work.h"

namespace sivo::api::accounts {

using BlockingAnswer = http::Response (*)(http::Request&, const AccountsDeps&);

template <BlockingAnswer A>
boost::asio::awaitable<http::Response> answer_off_io(http::Request& request, const AccountsDeps& deps) {
  auto work = [&] { return A(request, deps); };
  auto running = server::run_blocking_work(deps.blocking_pool, std::move(work));
  co_return co_await std::move(running);
}

}  // namespace sivo::api::accounts
