#include "api/pages/release_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <fmt/format.h>
#include <optional>

#include "api/pages/pages_deps.h"
#include "api/pages/ui_folder_trust.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "server/blocking_work.h"
#include "server/byte_range.h"

namespace sivo::api::pages {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoStore = "no-cache, no-store, max-age=0, must-revalidate";

// Visible ASCII and blanks only: anything else in a Range value means no range is asked for.
bool is_plain_visible_text(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c >= 0x7f) return false;
  return true;
}

// The size of a regular file; nothing when it is missing or not a regular file.
std::optional<uint64_t> regular_file_size(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(info.st_size);
}

// A file name put between double quotes in a header: quotes and backslashes are escaped.
std::string quoted_file_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

http::Response generated_version_manifest() {
  return http::Response::json(
      200, fmt::format("{{\"downloads\":{{\"android\":\"/sivora-debug.apk\",\"android_signed\":\"/sivora.apk\","
                       "\"linux\":\"/sivora-desktop-linux-x86_64\",\"linux_deb\":\"/sivora-desktop-linux-x86_64.deb\","
                       "\"windows\":\"/sivora-desktop-windows-x86_64.exe\"}},\"version\":\"{}\"}}",
                       kReleaseVersion));
}

struct ExtensionFile {
  fs::path path;
  std::string bytes;
};

// The .vsix with the latest modification time (a time that cannot be read counts as the epoch;
// on a tie the one listed last), read whole.
std::optional<ExtensionFile> newest_extension_package(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  fs::file_time_type best_time{};
  for (const auto& entry : it) {
    const fs::path& path = entry.path();
    if (path.extension() != ".vsix") continue;
    std::error_code time_ec;
    fs::file_time_type modified = fs::last_write_time(path, time_ec);
    if (time_ec) modified = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    if (!best || modified >= best_time) {
      best = path;
      best_time = modified;
    }
  }
  if (!best) return std::nullopt;
  auto bytes = read_whole_file(*best);
  if (!bytes) return std::nullopt;
  return ExtensionFile{*best, std::move(*bytes)};
}

}  // namespace

boost::asio::awaitable<http::Response> serve_release_file(const http::Request& request, const PagesDeps& deps,
                                                          std::string_view file_name,
                                                          std::string_view content_type) {
  const fs::path path = deps.folders.ui_folder / std::string(file_name);
  auto look = [&deps, &path]() -> std::optional<uint64_t> {
    if (!is_trusted_ui_folder(deps.folders.ui_folder)) return std::nullopt;
    return regular_file_size(path);
  };
  const std::optional<uint64_t> found = co_await server::run_blocking_work(deps.blocking_pool, std::move(look));
  if (!found) co_return http::Response::text(404, std::string(file_name) + " not found");
  const uint64_t size = *found;

  server::ByteRange range;
  if (const auto value = request.headers.get("range"); value && is_plain_visible_text(*value))
    range = server::parse_byte_range(*value, size);
  if (range.kind == server::RangeKind::unsatisfiable) {
    http::Response r;
    r.status = 416;
    r.headers.set("content-range", fmt::format("bytes */{}", size));
    co_return r;
  }

  http::Response r;
  r.status = range.kind == server::RangeKind::one ? 206 : 200;
  r.headers.set("content-type", std::string(content_type));
  r.headers.set("content-disposition", "attachment; filename=" + quoted_file_name(file_name));
  r.headers.set("accept-ranges", "bytes");
  r.headers.set("cache-control", std::string(kNoStore));
  // Without a range the whole file goes, however small: an empty file is 0 bytes from 0.
  http::FileBody body{path, 0, size};
  if (range.kind == server::RangeKind::one) {
    r.headers.set("content-range", fmt::format("bytes {}-{}/{}", range.first, range.last, size));
    body.offset = range.first;
    body.length = range.length();
  }
  r.file = std::move(body);
  co_return r;
}

boost::asio::awaitable<http::Response> serve_version_manifest(const PagesDeps& deps) {
  auto read = [&deps]() -> std::optional<std::string> {
    if (!is_trusted_ui_folder(deps.folders.ui_folder)) return std::nullopt;
    auto text = read_whole_file(deps.folders.ui_folder / "version.json");
    if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
    return text;
  };
  std::optional<std::string> manifest = co_await server::run_blocking_work(deps.blocking_pool, std::move(read));
  if (!manifest) co_return generated_version_manifest();
  co_return http::Response::json(200, std::move(*manifest));
}

boost::asio::awaitable<http::Response> serve_editor_extension(const PagesDeps& deps) {
  auto find = [&deps]() -> std::optional<ExtensionFile> {
    if (deps.folders.app_source_folder.empty()) return std::nullopt;
    return newest_extension_package(deps.folders.app_source_folder / ".." / "vscode-extension");
  };
  std::optional<ExtensionFile> package = co_await server::run_blocking_work(deps.blocking_pool, std::move(find));
  if (!package) co_return http::Response::text(404, "VS Code extension not found");
  std::string name = package->path.filename().string();
  if (name.empty()) name = "sivo-ai.vsix";
  http::Response r;
  r.headers.set("content-type", "application/octet-stream");
  r.headers.set("content-disposition", "attachment; filename=" + quoted_file_name(name));
  r.body = std::move(package->bytes);
  co_return r;
}

}  // namespace sivo::api::pages
