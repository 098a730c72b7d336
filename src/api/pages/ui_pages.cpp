#include "api/pages/ui_pages.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>

#include "api/pages/page_table.h"
#include "api/pages/pages_deps.h"
#include "api/pages/ui_folder_trust.h"
#include "core/text.h"
#include "core/time.h"
#include "core/whole_file.h"
#include "http/percent_decode.h"
#include "server/auth/crypto_kit.h"
#include "server/blocking_work.h"
#include "server/layered_router.h"
#include "server/mime_types.h"
#include "server/static_files.h"

namespace sivo::api::pages {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kScriptType = "application/javascript; charset=utf-8";

std::string cache_policy(std::string_view content_type) {
  return content_type.starts_with("text/html") ? "no-cache, must-revalidate"
                                               : "no-cache, max-age=0, must-revalidate";
}

// Whether an If-None-Match value names the tag (exactly, weak forms do not count) or is "*".
bool names_entity_tag(std::string_view value, std::string_view tag) {
  size_t start = 0;
  while (start <= value.size()) {
    const size_t comma = value.find(',', start);
    const std::string_view item = text::trim(
        value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (item == tag || item == "*") return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// The override folder of a request: the UI folder when it can be trusted, else none.
std::optional<std::filesystem::path> ui_override_path(const PagesDeps& deps, std::string_view file_name) {
  if (!is_trusted_ui_folder(deps.folders.ui_folder)) return std::nullopt;
  return deps.folders.ui_folder / std::string(file_name);
}

// The 200 answer's headers with those every layer adds to it, built once: the answer passes
// the layers without a change to them.
std::shared_ptr<const http::FrozenHeaders> frozen_answer_headers(const UiPageEntry& entry,
                                                                 std::string_view file_name) {
  http::Response probe;
  probe.headers = entry.headers;
  probe.shared_body = entry.body;
  probe.ui_subresource = entry.subresource;
  server::add_layer_headers(probe, "/" + std::string(file_name));
  return http::FrozenHeaders::make(probe.headers);
}

// The page's answer made afresh from the override file (or the compiled-in copy when it cannot be
// read) and kept in the cache (steps 4 and 5). Runs on the blocking pool.
std::shared_ptr<const UiPageEntry> fresh_page_entry(const PagesDeps& deps, const UiPage& page,
                                                    const std::optional<std::filesystem::path>& path,
                                                    const std::optional<FileStamp>& stamp) {
  std::optional<std::string> bytes = path ? read_whole_file(*path) : std::nullopt;
  UiPageEntry entry;
  entry.body = std::make_shared<const std::string>(bytes ? std::move(*bytes) : std::string(page.compiled_in));
  entry.entity_tag = ui_page_entity_tag(page.file_name, *entry.body);
  entry.stamp = stamp;
  entry.headers = ui_page_headers(page.content_type, entry.entity_tag);
  entry.subresource = is_ui_subresource_type(page.content_type);
  if (entry.body->size() >= http::kSealedBodyMinBytes) entry.sealed = http::SealedBytes::make(entry.body);
  entry.answer_headers = frozen_answer_headers(entry, page.file_name);
  return deps.page_cache->insert(std::string(page.file_name), std::move(entry));
}

// The page-file table's entry of the web UI file a request path names: its key without the
// leading "/" is its file name in the UI folder, and a path ending in "/" names its "index.html".
// A path without a percent sign is its own decoded form, so it is looked up as it stands.
// Nothing for a path the table lacks.
std::optional<PageFile> ui_page_file(std::string_view url_path) {
  static const PageFileTable table;
  std::string decoded;
  if (url_path.find('%') != std::string_view::npos) {
    auto text = http::percent_decode_utf8(url_path);
    if (!text) return std::nullopt;
    decoded = std::move(*text);
  } else if (url_path.ends_with('/')) {
    decoded = url_path;
  } else {
    return table.find(url_path);
  }
  if (decoded.ends_with('/')) decoded += "index.html";
  return table.find(decoded);
}

// The file of the web UI that a request path names, as a page. Nothing for a path the table lacks.
std::optional<UiPage> compiled_ui_page(std::string_view url_path) {
  const auto file = ui_page_file(url_path);
  if (!file) return std::nullopt;
  return UiPage{.file_name = file->key.substr(1),
                .content_type = server::mime_type_for_name(file->key),
                .compiled_in = compiled_ui_file(file->key)};
}

}  // namespace

namespace {

std::atomic<uint64_t> ui_page_cache_count{0};

// A thread's copy of one cache slot, taken under the cache's lock at a count of its changes.
struct RecentCopy {
  uint64_t cache_id = 0;  // 0: unused
  uint64_t changes = 0;
  std::string file_name;
  std::shared_ptr<const UiPageEntry> entry;
  std::chrono::steady_clock::time_point looked;
};

// A few files per thread: a page load asks for its script and style sheets in turn.
struct RecentCopies {
  std::array<RecentCopy, 8> copies;
  size_t next = 0;
};

}  // namespace

UiPageCache::UiPageCache(std::chrono::milliseconds recheck, Clock clock)
    : recheck_(recheck), clock_(std::move(clock)), id_(++ui_page_cache_count) {}

const UiPageEntry* UiPageCache::recent_here(std::string_view file_name) const {
  if (recheck_.count() <= 0) return nullptr;
  thread_local RecentCopies held;
  const auto at = now();
  const uint64_t changes = changes_.load(std::memory_order_acquire);
  RecentCopy* copy = nullptr;
  for (auto& candidate : held.copies)
    if (candidate.cache_id == id_ && candidate.file_name == file_name) copy = &candidate;
  if (!copy || copy->changes != changes) {
    if (!copy) {
      copy = &held.copies[held.next];
      held.next = (held.next + 1) % held.copies.size();
      copy->cache_id = id_;
      copy->file_name = file_name;
    }
    std::lock_guard lock(mutex_);
    copy->changes = changes_.load(std::memory_order_relaxed);
    const auto it = entries_.find(file_name);
    copy->entry = it == entries_.end() ? nullptr : it->second.entry;
    copy->looked = it == entries_.end() ? at : it->second.looked;
  }
  if (!copy->entry || at - copy->looked >= recheck_) return nullptr;
  return copy->entry.get();
}

std::chrono::steady_clock::time_point UiPageCache::now() const {
  return clock_ ? clock_() : SystemClock::instance().steady_now();
}

std::shared_ptr<const UiPageEntry> UiPageCache::find(std::string_view file_name,
                                                     const std::optional<FileStamp>& stamp) {
  const auto at = now();
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(file_name);
  if (it == entries_.end() || it->second.entry->stamp != stamp) return nullptr;
  it->second.looked = at;
  changes_.fetch_add(1, std::memory_order_release);
  return it->second.entry;
}

std::shared_ptr<const UiPageEntry> UiPageCache::insert(const std::string& file_name, UiPageEntry entry) {
  auto shared = std::make_shared<const UiPageEntry>(std::move(entry));
  const auto at = now();
  std::lock_guard lock(mutex_);
  entries_[file_name] = Slot{shared, at};
  changes_.fetch_add(1, std::memory_order_release);
  return shared;
}

std::optional<FileStamp> read_file_stamp(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileStamp{
      .modified_ns = static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
      .size = static_cast<uint64_t>(info.st_size),
      .inode = static_cast<uint64_t>(info.st_ino),
      .device = static_cast<uint64_t>(info.st_dev)};
}

std::string ui_page_entity_tag(std::string_view file_name, std::string_view body) {
  const std::string digest = server::auth::sha256({file_name, body});
  std::string tag = "\"sivo-";
  for (size_t i = 0; i < 8; ++i) {
    const auto byte = static_cast<unsigned char>(digest[i]);
    tag += kHexDigits[byte >> 4];
    tag += kHexDigits[byte & 0x0f];
  }
  tag += fmt::format("-{}\"", body.size());
  return tag;
}

bool is_ui_subresource_type(std::string_view content_type) {
  return content_type.starts_with("text/javascript") || content_type.starts_with("application/javascript") ||
         content_type.starts_with("text/css");
}

http::Headers ui_page_headers(std::string_view content_type, std::string_view entity_tag) {
  http::Headers h;
  h.set("content-type", std::string(content_type));
  h.set("cache-control", cache_policy(content_type));
  h.set("etag", std::string(entity_tag));
  if (!is_ui_subresource_type(content_type)) {
    h.set("cross-origin-opener-policy", "same-origin");
    h.set("cross-origin-embedder-policy", "credentialless");
  }
  return h;
}

http::Response build_ui_page_response(const UiPageEntry& entry, const http::Headers& request_headers) {
  http::Response r;
  r.ui_subresource = entry.subresource;
  const auto if_none_match = request_headers.get("if-none-match");
  if (if_none_match && names_entity_tag(*if_none_match, entry.entity_tag)) {
    r.status = 304;
    r.headers = entry.headers;
    r.headers.remove("content-type");
    return r;
  }
  r.headers = entry.answer_headers ? http::Headers(entry.answer_headers) : entry.headers;
  r.shared_body = entry.body;
  r.sealed_body = entry.sealed;
  return r;
}

std::optional<http::Response> recent_ui_page_answer(const http::Request& request, const PagesDeps& deps,
                                                   std::string_view file_name) {
  const UiPageEntry* entry = deps.page_cache->recent_here(file_name);
  if (!entry) return std::nullopt;
  return build_ui_page_response(*entry, request.headers);
}

std::optional<http::Response> recent_ui_file_answer(const http::Request& request, const PagesDeps& deps) {
  if (request.method != "GET" && request.method != "HEAD") return std::nullopt;
  const auto file = ui_page_file(request.path);
  if (!file) return std::nullopt;
  return recent_ui_page_answer(request, deps, file->key.substr(1));
}

boost::asio::awaitable<http::Response> serve_ui_page(const http::Request& request, const PagesDeps& deps,
                                                     const UiPage& page) {
  // Within the recheck interval of the last look the cached answer stands without a system call.
  // The look itself is two stat calls on local files, cheap enough for the request's thread; only
  // reading a changed file goes to the blocking pool.
  if (auto recent = recent_ui_page_answer(request, deps, page.file_name)) co_return std::move(*recent);
  const auto path = ui_override_path(deps, page.file_name);
  const std::optional<FileStamp> stamp = path ? read_file_stamp(*path) : std::nullopt;
  std::shared_ptr<const UiPageEntry> entry = deps.page_cache->find(page.file_name, stamp);
  if (!entry) {
    auto work = [&deps, &page, &path, &stamp] { return fresh_page_entry(deps, page, path, stamp); };
    entry = co_await server::run_blocking_work(deps.blocking_pool, std::move(work));
  }
  co_return build_ui_page_response(*entry, request.headers);
}

boost::asio::awaitable<http::Response> serve_ui_file(const http::Request& request, const PagesDeps& deps) {
  if (request.method != "GET" && request.method != "HEAD") {
    http::Response r;
    r.status = 405;
    r.headers.set("allow", "GET,HEAD");
    co_return r;
  }
  if (const auto page = compiled_ui_page(request.path))
    co_return co_await serve_ui_page(request, deps, *page);
  if (is_trusted_ui_folder(deps.folders.ui_folder))
    co_return server::serve_static_file(deps.folders.ui_folder, request);
  co_return http::Response{.status = 404};
}

boost::asio::awaitable<http::Response> serve_service_worker(const PagesDeps& deps,
                                                            std::string_view compiled_in) {
  auto work = [&deps]() -> std::optional<std::string> {
    const auto path = ui_override_path(deps, "sw.js");
    return path ? read_whole_file(*path) : std::nullopt;
  };
  std::optional<std::string> script = co_await server::run_blocking_work(deps.blocking_pool, std::move(work));
  http::Response r;
  r.headers.set("content-type", std::string(kScriptType));
  r.headers.set("service-worker-allowed", "/");
  r.headers.set("cache-control", "no-store, no-cache, max-age=0, must-revalidate");
  r.headers.set("clear-site-data", "\"cache\"");
  r.body = script ? std::move(*script) : std::string(compiled_in);
  co_return r;
}

http::Response temporary_redirect(std::string location) {
  http::Response r;
  r.status = 307;
  r.headers.set("location", std::move(location));
  return r;
}

}  // namespace sivo::api::pages
