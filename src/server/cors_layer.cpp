#include "server/cors_layer.h"

#include <algorithm>

#include "core/text.h"
#include "server/header_text.h"

namespace sivo::server {
namespace {

// Whether the answer's frozen headers (a cached answer's, built with this layer's headers) hold
// its one vary header, naming the CORS request headers as vary_with_cors writes them: it then
// stays as it is.
bool frozen_holds_cors_vary(const http::Headers& headers) {
  const http::FrozenHeaders* frozen = headers.frozen();
  if (!frozen) return false;
  size_t held = 0;
  bool written = false;
  for (const auto& [name, value] : frozen->items) {
    if (!text::ascii_iequals(name, "vary")) continue;
    ++held;
    written = value.find(kCorsVary) != std::string::npos && trim_blanks(value).size() == value.size();
  }
  const bool own = std::any_of(headers.own_items().begin(), headers.own_items().end(),
                               [](const http::Headers::Item& item) { return text::ascii_iequals(item.first, "vary"); });
  return held == 1 && written && !own;
}

}  // namespace

void add_cors_headers(const std::optional<std::string>& allowed_origin, http::Response& response) {
  if (allowed_origin) response.headers.set("access-control-allow-origin", *allowed_origin);
  if (frozen_holds_cors_vary(response.headers)) return;
  response.headers.set("vary", vary_with_cors(response.headers));
}

std::string vary_with_cors(const http::Headers& headers) {
  // Whatever vary values the inner answer has (compression adds accept-encoding) stay, in one header.
  // Room for the usual one beside this layer's names, so the text is allocated once.
  std::string vary;
  vary.reserve(kCorsVary.size() + 32);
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

std::optional<std::string> allowed_cors_origin(const CorsPolicy& policy, const http::Request& request) {
  if (const auto origin = header_text(request.headers, "origin");
      origin && is_allowed_cors_origin(*origin, policy.allowed_origins()))
    return std::string(*origin);
  return std::nullopt;
}

http::Response cors_preflight_response(const std::optional<std::string>& allowed_origin) {
  http::Response preflight;
  preflight.status = 200;
  add_cors_headers(allowed_origin, preflight);
  preflight.headers.set("access-control-allow-methods", std::string(kCorsAllowMethods));
  preflight.headers.set("access-control-allow-headers", std::string(kCorsAllowHeaders));
  preflight.headers.set("access-control-max-age", std::string(kCorsMaxAge));
  return preflight;
}

}  // namespace sivo::server
