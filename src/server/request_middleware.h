// The request middleware: gives each request an id (`x-request-id`, on the request for the
// handlers and on the answer for the client), times the inner layers and the handler, counts the
// request in the route statistics and prints the access-log line for requests worth logging.
#pragma once

#include <chrono>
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

// A new random version-4 UUID in lower-case hyphenated form, from the operating system's random
// source.
std::string new_request_id();

// Whether a request gets an access-log line: always when it failed (status 400 or more) or took
// 1000 ms or more; when fast and successful only under "/api/" and "/chat/", the UI's polling
// routes left out.
bool should_log_request(std::string_view path, int status, uint64_t duration_ms);

// A request as the middleware saw it on its way in: its id, method, path and start.
struct RequestTrace {
  std::string id;
  std::string method;
  std::string path;
  std::chrono::steady_clock::time_point started;
};

// The way in: the client's acceptable id or a new one, set as the request's `x-request-id` and in
// its context; the start from the clock's monotonic time.
RequestTrace begin_request_trace(const Clock& clock, http::Request& request);

// The way out: the id on the answer, the request counted in `stats` under its route key with the
// time since its start, and its access-log line when it is worth one. The trace is used up: its id
// moves to the answer.
void finish_request_trace(RouteLatencyStats& stats, const Clock& clock, RequestTrace trace,
                          http::Response& response);

}  // namespace sivo::server
