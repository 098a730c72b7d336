#include "server/static_files.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <system_error>

#include "core/confined_path.h"
#include "core/text.h"
#include "http/percent_decode.h"
#include "server/byte_range.h"
#include "server/mime_types.h"

namespace sivo::server {
namespace fs = std::filesystem;
namespace {

http::Response empty(int status) {
  http::Response r;
  r.status = status;
  return r;
}

// --- HTTP dates (IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT") ----------------------------

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string http_date(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<int64_t> parse_http_date(std::string_view s) {
  s = text::trim(s);
  // "Sun, 06 Nov 1994 08:49:37 GMT": fixed positions.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s.substr(25) != " GMT") return std::nullopt;
  auto num = [&](size_t pos, size_t len) -> std::optional<int> {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data() + pos, s.data() + pos + len, v);
    if (ec != std::errc() || p != s.data() + pos + len) return std::nullopt;
    return v;
  };
  std::tm tm{};
  auto day = num(5, 2), year = num(12, 4), h = num(17, 2), mi = num(20, 2), sec = num(23, 2);
  if (!day || !year || !h || !mi || !sec || s[16] != ' ' || s[19] != ':' || s[22] != ':') return std::nullopt;
  int month = -1;
  for (int i = 0; i < 12; ++i)
    if (s.substr(8, 3) == kMonths[i]) month = i;
  if (month < 0) return std::nullopt;
  tm.tm_mday = *day;
  tm.tm_mon = month;
  tm.tm_year = *year - 1900;
  tm.tm_hour = *h;
  tm.tm_min = *mi;
  tm.tm_sec = *sec;
  return static_cast<int64_t>(timegm(&tm));
}

// The folder's path with "/" added, as a Location a browser reads as a path on this site: a
// value starting with "//" (or "/\\", which browsers read the same) names another host, so the
// leading slashes collapse into one and backslashes are sent percent-encoded (they name the same
// folder when decoded).
std::string folder_redirect_path(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string out = "/";
  for (char c : path) {
    if (c == '\\')
      out += "%5C";
    else
      out += c;
  }
  out += '/';
  return out;
}

}  // namespace

std::optional<fs::path> confined_path(const fs::path& root, std::string_view url_path) {
  auto decoded = http::percent_decode_utf8(url_path);
  if (!decoded) return std::nullopt;
  // A URL path is absolute on the site: its leading slashes name the root folder itself.
  std::string_view relative = *decoded;
  while (relative.starts_with('/')) relative.remove_prefix(1);
  auto target = confine_path(root, relative);
  if (!target) return std::nullopt;
  return std::move(*target);
}

http::Response serve_static_file(const fs::path& root, const http::Request& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    http::Response r = empty(405);
    r.headers.set("allow", "GET,HEAD");
    return r;
  }
  auto target = confined_path(root, request.path);
  if (!target) return empty(404);

  std::error_code ec;
  if (fs::is_directory(*target, ec)) {
    if (!request.path.ends_with('/')) {
      http::Response r = empty(307);
      std::string location = folder_redirect_path(request.path);
      if (!request.query.empty()) location += "?" + request.query;
      r.headers.set("location", std::move(location));
      return r;
    }
    // The index file passes the same confinement test: it may itself be a symlink.
    target = confined_path(root, request.path + "index.html");
    if (!target) return empty(404);
  }
  if (!fs::is_regular_file(*target, ec)) return empty(404);
  const uint64_t size = fs::file_size(*target, ec);
  if (ec) return empty(404);
  const auto mtime = fs::last_write_time(*target, ec);
  if (ec) return empty(404);
  const int64_t modified = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                               .count();

  http::Response r;
  r.headers.set("content-type", std::string(mime_type_for_path(*target)));
  r.headers.set("last-modified", http_date(modified));
  r.headers.set("accept-ranges", "bytes");

  if (auto since = request.headers.get("if-unmodified-since")) {
    if (auto t = parse_http_date(*since); t && modified > *t) {
      r.status = 412;
      return r;
    }
  }
  if (auto since = request.headers.get("if-modified-since")) {
    if (auto t = parse_http_date(*since); t && modified <= *t) {
      r.status = 304;
      return r;
    }
  }

  http::FileBody body{*target, 0, size};
  if (auto range_header = request.headers.get("range")) {
    const ByteRange range = parse_byte_range(*range_header, size);
    if (range.kind == RangeKind::unsatisfiable) {
      r.status = 416;
      r.headers.set("content-range", fmt::format("bytes */{}", size));
      return r;
    }
    if (range.kind == RangeKind::one) {
      r.status = 206;
      r.headers.set("content-range", fmt::format("bytes {}-{}/{}", range.first, range.last, size));
      body.offset = range.first;
      body.length = range.length();
    }
  }
  r.file = std::move(body);
  return r;
}

}  // namespace sivo::server
