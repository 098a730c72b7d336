// Security headers: protective headers on every answer that a handler, the fallback or the router
// produced (a script or style sheet of the UI only those a subresource is read by), relaxed framing
// for the areas whose pages the UI shows inside frames, no caching of the UI's code and pages, and
// HSTS when an HTTPS-terminating proxy passed the request on.
#pragma once

#include <string>
#include <string_view>

#include "http/message.h"

namespace sivo::server {

inline constexpr std::string_view kUiNoCache = "no-cache, max-age=0, must-revalidate";
inline constexpr std::string_view kHstsValue = "max-age=15768000; includeSubDomains";

// True for paths whose pages a model wrote and which run sandboxed in a unique origin: a job's
// previews (/swarm/preview/), deployed apps (/apps/) and artifact files.
bool is_model_page_path(std::string_view path);
// True for paths whose pages the UI frames: under /api/uploads/, /swarm/preview/, /api/artifacts/.
bool is_relaxed_framing_path(std::string_view path);
// The content-security-policy value for a path.
std::string content_security_policy(std::string_view path);
// True for "/", paths under "/vendor/" and "/i18n/" (the pages' texts, which change with them), and
// paths ending ".js", ".mjs", ".css" or ".html".
bool is_ui_code_path(std::string_view path);

// The headers the layer gives an answer on `path` (HSTS aside, which depends on the request):
// a cached answer built with them ahead is left as it is.
void add_security_headers(http::Headers& headers, std::string_view path, bool ui_subresource);

// Whether the request came through a proxy that took it over HTTPS (its x-forwarded-proto):
// its answer then carries HSTS.
bool forwarded_over_https(const http::Request& request);

// What the layer gives an answer on `path`: HSTS when the request came over HTTPS, then the
// headers of `add_security_headers`.
void finish_security_headers(http::Response& response, std::string_view path, bool over_https);

}  // namespace sivo::server
