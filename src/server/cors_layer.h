// CORS, the first layer inside the origin checks: names the web origins whose scripts may read
// the server's answers, answers every OPTIONS request itself, and adds its headers to every
// answer, refusals of the inner layers included.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace sivo::server {

// The origins under which the desktop shell's web view loads the UI: its custom-scheme origin,
// then its http and https origins. Fixed texts that the desktop shell must use.
inline constexpr std::array<std::string_view, 3> kDesktopWebviewOrigins = {
    "sivo://localhost", "http://sivo.localhost", "https://sivo.localhost"};

inline constexpr std::string_view kCorsAllowMethods = "GET,POST,PUT,PATCH,DELETE,OPTIONS";
inline constexpr std::string_view kCorsAllowHeaders =
    "authorization,content-type,accept,origin,x-sivo-local-key";
inline constexpr std::string_view kCorsVary =
    "origin, access-control-request-method, access-control-request-headers";
inline constexpr std::string_view kCorsMaxAge = "86400";

// The allowed origins, captured once for the bound port.
class CorsPolicy {
 public:
  // `desktop_shell`: the desktop window started this server, so its web view's origins belong to
  // it. A server without the window (the headless node) does not admit them: no page of ours is
  // served from there, and another program's web view could claim them.
  // `trusted`: further origins the owner trusts in settings (a UI development server, say); no
  // origin of another port is trusted by default, since any program on this machine may serve it.
  explicit CorsPolicy(uint16_t port, bool desktop_shell = false,
                      const std::vector<std::string>& trusted = {});
  // The allowed origins: the desktop web view's three (with the window only), localhost and
  // 127.0.0.1 on the bound port, then the trusted ones.
  const std::vector<std::string>& allowed_origins() const { return origins_; }

 private:
  std::vector<std::string> origins_;
};

// Exact, case-sensitive comparison with the allowed origins; no trimming.
bool is_allowed_cors_origin(std::string_view origin, const std::vector<std::string>& allowed);

// The vary value the layer gives an answer with these headers: their own vary values, then the
// request headers CORS answers by.
std::string vary_with_cors(const http::Headers& headers);

// The request's Origin when the policy allows it: the answer names it in allow-origin.
std::optional<std::string> allowed_cors_origin(const CorsPolicy& policy, const http::Request& request);

// The layer's own answer to every OPTIONS request: 200 with an empty body, the allowed methods,
// headers and max-age, and the headers of `add_cors_headers`.
http::Response cors_preflight_response(const std::optional<std::string>& allowed_origin);

// What the layer adds to every other answer: allow-origin for an allowed origin, and vary.
void add_cors_headers(const std::optional<std::string>& allowed_origin, http::Response& response);

}  // namespace sivo::server
