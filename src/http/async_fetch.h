// Awaiting one outbound request of the shared HTTP client from a coroutine without holding an io
// thread: the client's loop thread collects the answer and resumes the coroutine on its executor.
// A coroutine cancelled while it waits (a time limit that passed) ends the request at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "core/http_client.h"

namespace sivo::http {

// The whole answer, whatever its status, or the transport failure (a `cancelled` error when the
// awaiting coroutine was cancelled).
boost::asio::awaitable<std::expected<HttpResponse, HttpError>> fetch_awaitable(HttpClient& client,
                                                                               HttpRequest request);

}  // namespace sivo::http
