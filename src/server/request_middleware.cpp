#include "server/request_middleware.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "core/log.h"
#include "server/header_text.h"
#include "server/route_policy.h"

namespace sivo::server {
namespace {

constexpr size_t kMaxRequestIdChars = 64;
constexpr uint64_t kSlowRequestMs = 1000;

void fill_random(unsigned char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::getrandom(data + done, size - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error("the system random source failed");
    done += static_cast<size_t>(got);
  }
}

}  // namespace

std::optional<std::string> accepted_request_id(const http::Headers& headers) {
  const auto value = present_header(headers, "x-request-id");
  if (!value || value->size() > kMaxRequestIdChars) return std::nullopt;
  for (const char c : *value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(*value);
}

std::string new_request_id() {
  std::array<unsigned char, 16> bytes{};
  fill_random(bytes.data(), bytes.size());
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string id(36, '-');
  size_t at = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // the hyphen already there
    id[at++] = kHex[bytes[i] >> 4];
    id[at++] = kHex[bytes[i] & 0x0F];
  }
  return id;
}

bool should_log_request(std::string_view path, int status, uint64_t duration_ms) {
  if (status >= 400 || duration_ms >= kSlowRequestMs) return true;
  return logs_fast_success(path);
}

RequestTrace begin_request_trace(const Clock& clock, http::Request& request) {
  std::optional<std::string> accepted = accepted_request_id(request.headers);
  RequestTrace trace{.id = accepted ? std::move(*accepted) : new_request_id(),
                     .method = request.method,
                     .path = request.path,
                     .started = {}};
  request.headers.set("x-request-id", trace.id);
  request.context.request_id = trace.id;
  trace.started = clock.steady_now();
  return trace;
}

void finish_request_trace(RouteLatencyStats& stats, const Clock& clock, RequestTrace trace,
                          http::Response& response) {
  const auto elapsed = clock.steady_now() - trace.started;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const uint64_t duration_ms = ms < 0 ? 0 : static_cast<uint64_t>(ms);

  const bool logged = should_log_request(trace.path, response.status, duration_ms);
  stats.record(route_key(trace.method, trace.path), logged, response.status, duration_ms);
  if (logged)
    log::out(fmt::format("[Req] id={} {} {} {} {}ms", trace.id, trace.method, trace.path, response.status,
                         duration_ms));
  // The trace ends here, so the answer takes its id rather than a copy.
  response.headers.set("x-request-id", std::move(trace.id));
}

}  // namespace sivo::server
