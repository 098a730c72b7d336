// Awaiting one outbound request of the shared HTTP client from a route handler without holding an
// io thread: the client's loop thread collects the answer and resumes the handler on its executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "core/http_client.h"

namespace sivo::api::models {

// The whole answer, whatever its status, or the transport failure.
boost::asio::awaitable<std::expected<HttpResponse, HttpError>> fetch_async(HttpClient& client,
                                                                           HttpRequest request);

}  // namespace sivo::api::models
