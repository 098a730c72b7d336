// The outbound fetcher for outside addresses, awaited from a coroutine: each screen (which may
// resolve a name) runs on the blocking pool, each pinned request through the shared client's
// loop, so no io thread waits on DNS or the network. Same rules as `fetch_public_url`. Without a
// pool (a state served without a runtime) the screen runs inline.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/public_fetch.h"
#include "http/blocking_pool.h"

namespace sivo::http {

boost::asio::awaitable<PublicFetchOutcome> fetch_public_url_awaitable(HttpClient& client, BlockingPool* pool,
                                                                      PublicFetchRequest request,
                                                                      OutboundPolicy policy);

}  // namespace sivo::http
