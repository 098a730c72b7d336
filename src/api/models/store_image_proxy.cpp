#include "api/models/store_image_proxy.h"

#include <fmt/format.h>

#include "api/models/store_detail.h"
#include "core/http_reason.h"
#include "core/text.h"
#include "http/blocking_pool.h"
#include "http/query_params.h"

namespace sivo::api::models {
namespace {

constexpr size_t kMaxImageBytes = 10u << 20;

http::Response plain(int status, std::string text) { return http::Response::text(status, std::move(text)); }

}  // namespace

bool is_store_image_address(const HubOrigins& hub, std::string_view url) {
  const std::string l = text::ascii_lower(url);
  const std::string web = text::ascii_lower(hub.origin) + "/";
  const std::string cdn = std::string(kHubUploadCdnOrigin) + "/";
  return l.rfind(web, 0) == 0 || l.rfind(cdn, 0) == 0;
}

std::optional<std::string> raster_image_type(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xff\xd8\xff") return "image/jpeg";
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return "image/gif";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

boost::asio::awaitable<http::Response> proxy_store_image(http::Request& request, const ModelsDeps& deps) {
  const http::QueryParams query(request.query);
  const std::string url(text::trim(query.get("url").value_or("")));
  const HubOrigins hub = hub_origins_from_env();
  if (!is_store_image_address(hub, url)) co_return plain(400, "unsupported image host");
  std::shared_ptr<HttpClient> client = deps.lanes.http_client;
  auto fetch = [client, url] {
    HttpRequest r;
    r.url = url;
    r.headers.emplace_back("User-Agent", "Sivo/1.0");
    r.connect_timeout = std::chrono::milliseconds(10'000);
    r.total_timeout = std::chrono::seconds(10);
    r.no_proxy = is_loopback_url(url);
    r.max_body_bytes = kMaxImageBytes;
    return client->fetch(std::move(r));
  };
  http::BlockingPool* pool = deps.lanes.blocking_pool.load();
  std::expected<HttpResponse, HttpError> got = std::unexpected(HttpError{});
  if (pool) {
    auto fetching = http::run_blocking(*pool, fetch);
    got = co_await std::move(fetching);
  } else {
    got = fetch();
  }
  if (!got) {
    if (got.error().kind == HttpErrorKind::body_too_large) co_return plain(502, "image too large");
    co_return plain(502, "image fetch failed: " + got.error().message);
  }
  const int status = got->head.status;
  if (status < 200 || status > 299)
    co_return plain(502, fmt::format("image fetch failed: {} {}", status, http_reason_phrase(status)));
  const std::string declared = got->head.header("content-type").value_or("image/jpeg");
  if (declared.rfind("image/", 0) != 0) co_return plain(502, "not an image");
  // The bytes decide: a declared image that is not a raster one (an SVG, HTML) is refused.
  const std::optional<std::string> type = raster_image_type(got->body);
  if (!type) co_return plain(502, "not an image");
  http::Response out;
  out.status = 200;
  out.body = std::move(got->body);
  out.headers.set("Content-Type", *type);
  out.headers.set("Cache-Control", "public, max-age=3600");
  out.headers.set("X-Content-Type-Options", "nosniff");
  out.headers.set("Content-Security-Policy", "default-src 'none'; sandbox");
  co_return out;
}

}  // namespace sivo::api::models
