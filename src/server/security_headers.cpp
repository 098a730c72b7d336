#include "server/security_headers.h"

#include <algorithm>
#include <array>
#include <optional>

#include "core/text.h"
#include "server/cors_layer.h"
#include "server/header_text.h"

namespace sivo::server {
namespace {

constexpr std::string_view kShowcasePathPrefix = "/showcase/";
// The open uploads folder, and its "media" folder that the media studio answers its files from.
constexpr std::array<std::string_view, 2> kUploadsPathPrefixes = {"/api/uploads/", "/uploads/media/"};

constexpr std::array<std::string_view, 3> kRelaxedFramingPrefixes = {"/api/uploads/", "/swarm/preview/",
                                                                     "/api/artifacts/"};

std::string framing_value(std::string_view path) {
  std::string value = "frame-ancestors 'self'";
  if (!is_relaxed_framing_path(path)) return value;
  // The desktop web view's http and https origins (the custom-scheme one cannot frame).
  value += ' ';
  value += kDesktopWebviewOrigins[1];
  value += ' ';
  value += kDesktopWebviewOrigins[2];
  value += " http://127.0.0.1:* http://localhost:*";
  return value;
}

bool is_uploads_path(std::string_view path) {
  for (const auto prefix : kUploadsPathPrefixes)
    if (path.starts_with(prefix)) return true;
  return false;
}

}  // namespace

bool is_model_page_path(std::string_view path) {
  if (path.starts_with("/swarm/preview/") || path.starts_with("/apps/")) return true;
  const bool job_path = path.starts_with("/api/swarm/jobs/") || path.starts_with("/swarm/jobs/");
  return job_path && path.find("/artifacts/") != std::string_view::npos;
}

bool is_relaxed_framing_path(std::string_view path) {
  for (const auto prefix : kRelaxedFramingPrefixes)
    if (path.starts_with(prefix)) return true;
  return false;
}

namespace {

std::string build_content_security_policy(std::string_view path) {
  // Showcase pages are finished work of the user's builds, not the program's own pages: they run in
  // a unique origin, so their scripts reach neither the program's storage nor its API as the user.
  // The uploads folder is open to anyone and holds pages a model wrote (the previews of builds):
  // its files run in a unique origin too, scripts allowed and nothing more.
  // A job's previews, deployed apps and artifact files are model-written pages as well.
  const std::string_view sandbox =
      path.starts_with(kShowcasePathPrefix)               ? "sandbox allow-scripts allow-forms allow-popups; "
      : is_uploads_path(path) || is_model_page_path(path) ? "sandbox allow-scripts; "
                                                          : "";
  return std::string(sandbox) +
         "connect-src 'self' blob: ws: wss: http://127.0.0.1:* http://localhost:* https://127.0.0.1:* "
         "https://localhost:*; " +
         framing_value(path) + "; object-src 'none'; base-uri 'self'; form-action 'self'";
}

// Whether a path takes the policy and framing most answers (every API route) take.
bool takes_common_policy(std::string_view path) {
  return !path.starts_with(kShowcasePathPrefix) && !is_relaxed_framing_path(path) && !is_uploads_path(path) &&
         !is_model_page_path(path);
}

}  // namespace

std::string content_security_policy(std::string_view path) {
  // The common policy is written once.
  static const std::string common = build_content_security_policy("/");
  if (takes_common_policy(path)) return common;
  return build_content_security_policy(path);
}

bool is_ui_code_path(std::string_view path) {
  return path == "/" || path.starts_with("/vendor/") || path.starts_with("/i18n/") || path.ends_with(".js") ||
         path.ends_with(".mjs") || path.ends_with(".css") || path.ends_with(".html");
}

namespace {

constexpr std::string_view kSecurityHeaderNames[] = {
    "x-content-type-options",       "x-frame-options",
    "referrer-policy",              "cross-origin-opener-policy",
    "cross-origin-embedder-policy", "cross-origin-resource-policy",
    "content-security-policy"};

void set_security_headers(http::Headers& h, std::string_view path);

// The security headers most answers take (a document or API answer on a path with no rules of
// its own), frozen once: such an answer starts with them instead of having each one set.
// The block lives as long as the process (it is never freed), and the answers hold it through a
// pointer that carries no count: a count shared by every io thread was written by each of them
// twice on every answer, and those writes went back and forth between their cores.
const std::shared_ptr<const http::FrozenHeaders>& common_security_headers() {
  static const std::shared_ptr<const http::FrozenHeaders> uncounted = [] {
    http::Headers h;
    set_security_headers(h, "/api");
    const auto* kept = new std::shared_ptr<const http::FrozenHeaders>(http::FrozenHeaders::make(h));
    return std::shared_ptr<const http::FrozenHeaders>(std::shared_ptr<const http::FrozenHeaders>(),
                                                      kept->get());
  }();
  return uncounted;
}

bool takes_common_security_headers(const http::Headers& h, std::string_view path, bool ui_subresource) {
  if (ui_subresource || h.frozen() || !takes_common_policy(path)) return false;
  for (const auto name : kSecurityHeaderNames)
    if (h.has(name)) return false;
  return true;
}

// Sets one header unless the answer's frozen headers (a cached file's, built with these layers)
// hold it once with this value and nothing after them names it: then not even the name's text is
// made. Any other answer is set as before, which puts the header after the others.
void set_header(http::Headers& h, std::string_view name, std::string_view value) {
  if (const http::FrozenHeaders* frozen = h.frozen()) {
    size_t held = 0;
    bool same = true;
    for (const auto& [key, text] : frozen->items) {
      if (!text::ascii_iequals(key, name)) continue;
      ++held;
      same = same && text == value;
    }
    const bool own = std::any_of(h.own_items().begin(), h.own_items().end(),
                                 [&](const http::Headers::Item& item) { return text::ascii_iequals(item.first, name); });
    if (held == 1 && same && !own) return;
  }
  h.set(std::string(name), std::string(value));
}

void set_security_headers(http::Headers& h, std::string_view path) {
  set_header(h, "x-content-type-options", "nosniff");
  if (is_relaxed_framing_path(path)) {
    h.remove("x-frame-options");
  } else {
    set_header(h, "x-frame-options", "SAMEORIGIN");
  }
  set_header(h, "referrer-policy", "no-referrer");
  set_header(h, "cross-origin-opener-policy", "same-origin");
  set_header(h, "cross-origin-embedder-policy", "credentialless");
  set_header(h, "cross-origin-resource-policy", "cross-origin");
  // A handler's own policy stays only when it starts by denying everything (bytes fetched from
  // elsewhere, served to be shown and never run): the server's policy would open it up. Any other
  // is replaced by the server's.
  const auto own_policy = h.get("content-security-policy");
  if (!own_policy || !own_policy->starts_with("default-src 'none'"))
    set_header(h, "content-security-policy", content_security_policy(path));
}

}  // namespace

void add_security_headers(http::Headers& h, std::string_view path, bool ui_subresource) {
  if (takes_common_security_headers(h, path, ui_subresource)) {
    h.start_with(common_security_headers());
  } else {
    set_security_headers(h, path);
  }
  if (is_ui_code_path(path) && !h.has("cache-control")) h.set("cache-control", std::string(kUiNoCache));
}

bool forwarded_over_https(const http::Request& request) {
  const auto proto = header_text(request.headers, "x-forwarded-proto");
  return proto && text::ascii_lower(trim_blanks(*proto)) == "https";
}

void finish_security_headers(http::Response& response, std::string_view path, bool over_https) {
  if (over_https) response.headers.set("strict-transport-security", std::string(kHstsValue));
  add_security_headers(response.headers, path, response.ui_subresource);
}

}  // namespace sivo::server
