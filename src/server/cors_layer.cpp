#include "server/cors_layer.h"

#include <algorithm>

#include "core/text.h"
#include "server/header_text.h"

namespace sivo::server {
namespace {

void add_cors_headers(std::optional<std::string_view> allowed_origin, http::Response& response) {
  if (allowed_origin) response.headers.set("access-control-allow-origin", std::string(*allowed_origin));
  response.headers.set("vary", vary_with_cors(response.headers));
}

}  // namespace

std::string vary_with_cors(const http::Headers& headers) {
  // Whatever vary values the inner answer has (compression adds accept-encoding) stay, in one header.
  std::string vary;
  headers.visit([&](const std::string& name, const std::string& value) {
    if (text::ascii_iequals(name, "vary") && !trim_blanks(value).empty()) {
      vary += trim_blanks(value);
      vary += ", ";
    }
  });
  // An answer that already names them (a cached answer built with this layer's headers) keeps its value.
  if (vary.find(kCorsVary) != std::string::npos) {
    vary.resize(vary.size() - 2);
    return vary;
  }
  vary += kCorsVary;
  return vary;
}

CorsPolicy::CorsPolicy(uint16_t port, bool desktop_shell, const std::vector<std::string>& trusted) {
  if (desktop_shell)
    for (const auto origin : kDesktopWebviewOrigins) origins_.emplace_back(origin);
  origins_.push_back("http://localhost:" + std::to_string(port));
  origins_.push_back("http://127.0.0.1:" + std::to_string(port));
  for (const auto& origin : trusted) origins_.push_back(origin);
}

bool is_allowed_cors_origin(std::string_view origin, const std::vector<std::string>& allowed) {
  return std::find(allowed.begin(), allowed.end(), origin) != allowed.end();
}

boost::asio::awaitable<http::Response> cors_layer(const CorsPolicy& policy, http::Request& request,
                                                  const http::Handler& next) {
  std::optional<std::string> allowed_origin;
  if (const auto origin = header_text(request.headers, "origin");
      origin && is_allowed_cors_origin(*origin, policy.allowed_origins()))
    allowed_origin = std::string(*origin);

  if (request.method == "OPTIONS") {
    http::Response preflight;
    preflight.status = 200;
    add_cors_headers(allowed_origin, preflight);
    preflight.headers.set("access-control-allow-methods", std::string(kCorsAllowMethods));
    preflight.headers.set("access-control-allow-headers", std::string(kCorsAllowHeaders));
    preflight.headers.set("access-control-max-age", std::string(kCorsMaxAge));
    co_return preflight;
  }
  http::Response response = co_await next(request);
  add_cors_headers(allowed_origin, response);
  co_return response;
}

}  // namespace sivo::server
