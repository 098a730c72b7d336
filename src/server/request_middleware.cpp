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

// xoshiro256**: 256 bits of state, a period of 2^256 - 1. Each thread seeds its own once from the
// system source, so an id costs no system call and no lock shared between the io threads. The ids
// only tell requests apart in logs and answers; nothing trusts them as secrets.
class IdGenerator {
 public:
  IdGenerator() {
    do {
      fill_random(reinterpret_cast<unsigned char*>(state_.data()), sizeof state_);
    } while (state_[0] == 0 && state_[1] == 0 && state_[2] == 0 && state_[3] == 0);  // the one bad seed
  }

  uint64_t next() {
    const uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<uint64_t, 4> state_{};
};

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
  thread_local IdGenerator generator;
  std::array<unsigned char, 16> bytes{};
  for (size_t half = 0; half < 2; ++half) {
    const uint64_t word = generator.next();
    for (size_t i = 0; i < 8; ++i) bytes[half * 8 + i] = static_cast<unsigned char>(word >> (8 * i));
  }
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

bool should_log_request(std::string_view path, int status, uint64_t duration_ms, const RouteLookup& route) {
  if (status >= 400 || duration_ms >= kSlowRequestMs) return true;
  return logs_fast_success(path, route);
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

void finish_request_trace(RouteLatencyStats& stats, const Clock& clock, const RouteLookup& route,
                          RequestTrace trace, http::Response& response) {
  const auto elapsed = clock.steady_now() - trace.started;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const uint64_t duration_ms = ms < 0 ? 0 : static_cast<uint64_t>(ms);

  const bool logged = should_log_request(trace.path, response.status, duration_ms, route);
  stats.record(route_key(trace.method, trace.path), logged, response.status, duration_ms);
  if (logged)
    log::out(fmt::format("[Req] id={} {} {} {} {}ms", trace.id, trace.method, trace.path, response.status,
                         duration_ms));
  // The trace ends here, so the answer takes its id rather than a copy.
  response.headers.set("x-request-id", std::move(trace.id));
}

}  // namespace sivo::server
