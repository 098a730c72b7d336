// The request middleware: gives each request an id (`x-request-id`, on the request for the
// handlers and on the answer for the client), times the inner layers and the handler, counts the
// request in the route statistics and prints the access-log line for requests worth logging.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.h"
#include "http/message.h"
#include "server/route_latency_stats.h"
#include "server/router.h"

namespace sivo::server {

// The client's `x-request-id` when it is visible-ASCII text whose trimmed form is 1 to 64 ASCII
// letters, digits and "-"; nothing otherwise.
std::optional<std::string> accepted_request_id(const http::Headers& headers);

// A new random version-4 UUID in lower-case hyphenated form, from a generator each thread seeds
// once from the operating system's source.
std::string new_request_id();

// Whether a request gets an access-log line: always when it failed (status 400 or more) or took
// 1000 ms or more; when fast and successful unless its route is quiet (a path no route serves:
// only under "/api/" and "/chat/").
bool should_log_request(std::string_view path, int status, uint64_t duration_ms, const RouteLookup& route);

// The layer. Durations come from the clock's monotonic time; counts go to `stats`.
boost::asio::awaitable<http::Response> request_middleware(RouteLatencyStats& stats, const Clock& clock,
                                                          RouteLookup route, http::Request& request,
                                                          const http::Handler& next);

}  // namespace sivo::server
