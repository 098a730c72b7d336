// Pages compiled into the program: each page route, and every other file of the web UI on the
// paths no route serves, answers from the web UI folder's file of the same name when there is one
// and the folder can be trusted (an override, looked up again at most once per recheck interval)
// and from the compiled-in copy otherwise, with a strong entity tag so browsers revalidate instead
// of downloading again. The answer is sent from the cached bytes and headers, never copied.
// The service worker follows the same override rule but is never cached; two redirects complete
// the page set.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace sivo::api::pages {

struct PagesDeps;

// What identifies one version of an override file: a change of any of them is a new file.
struct FileStamp {
  int64_t modified_ns = 0;
  uint64_t size = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
  bool operator==(const FileStamp&) const = default;
};

// How long one look at the UI folder and an override file holds by default (the node reads
// SIVO_UI_RECHECK_MS): within it a page is answered from the cache without a system call. A
// changed file is served at most this long after.
inline constexpr std::chrono::milliseconds kUiRecheckInterval{1000};

// One page answer, kept until its file changes.
struct UiPageEntry {
  std::string entity_tag;
  std::shared_ptr<const std::string> body;
  std::optional<FileStamp> stamp;  // the override file's, when its metadata could be read
  http::Headers headers;           // of the 200 answer, built once with the entry
  // The body in a sealed in-memory file, sent from there without a copy; none for a small body
  // or when the file could not be made.
  std::shared_ptr<const http::SealedBytes> sealed;
  bool subresource = false;  // a script or style sheet (is_ui_subresource_type)
  // `headers` with those the layers add to every answer (server::add_layer_headers), frozen: the
  // 200 answer's head, shared by every answer and written from its ready lines.
  std::shared_ptr<const http::FrozenHeaders> answer_headers;
};

// The page cache: one entry per file name, each replaced when a look at the file finds another
// stamp. The lock is held only for a look-up or an insertion, never across a file read or the
// hashing.
class UiPageCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `clock` empty: the steady clock.
  explicit UiPageCache(std::chrono::milliseconds recheck = kUiRecheckInterval, Clock clock = {});
  // The entry of a file looked at less than the recheck interval ago; none otherwise. It is this
  // thread's copy of the cache's slot, taken again whenever something was inserted or looked at
  // since: the pointer holds until the thread's next call. An answer made from it takes neither
  // the cache's lock nor a count on the entry, both of which every io thread would otherwise
  // write on every request.
  const UiPageEntry* recent_here(std::string_view file_name) const;
  // The entry when its stamp is `stamp`, the look just made (which starts a new interval); none
  // otherwise.
  std::shared_ptr<const UiPageEntry> find(std::string_view file_name, const std::optional<FileStamp>& stamp);
  std::shared_ptr<const UiPageEntry> insert(const std::string& file_name, UiPageEntry entry);

 private:
  struct Slot {
    std::shared_ptr<const UiPageEntry> entry;
    std::chrono::steady_clock::time_point looked;
  };
  std::chrono::steady_clock::time_point now() const;

  const std::chrono::milliseconds recheck_;
  const Clock clock_;
  const uint64_t id_;  // tells this cache from every other in the threads' own copies
  mutable std::mutex mutex_;
  std::map<std::string, Slot, std::less<>> entries_;
  // Counts every insertion and every look, each made under the lock: a thread's copy taken at
  // the count still read holds what the cache holds.
  std::atomic<uint64_t> changes_{0};
};

// A page route's page: its file name, content type and compiled-in body.
struct UiPage {
  std::string_view file_name;
  std::string_view content_type;
  std::string_view compiled_in;
};

// The stamp of a file: nothing when its metadata cannot be read.
std::optional<FileStamp> read_file_stamp(const std::filesystem::path& path);

// "\"sivo-" + the first 8 bytes of SHA-256(file name, body) in hex + "-" + body length + "\"".
std::string ui_page_entity_tag(std::string_view file_name, std::string_view body);

// Whether a page of this content type is a script or a style sheet, which no one opens as a
// document: its answers leave off the headers only documents and workers read.
bool is_ui_subresource_type(std::string_view content_type);
// The headers of a page's 200 answer.
http::Headers ui_page_headers(std::string_view content_type, std::string_view entity_tag);

// The 200 or 304 answer for a cached page (304 when If-None-Match names its tag or "*").
http::Response build_ui_page_response(const UiPageEntry& entry, const http::Headers& request_headers);

// The answer for a cached page looked at less than the recheck interval ago, made without a
// system call or a wait; none otherwise (the page route's whole answer then decides).
std::optional<http::Response> recent_ui_page_answer(const http::Request& request, const PagesDeps& deps,
                                                   std::string_view file_name);
// The same for a GET or HEAD of a web UI file on a path no route serves (see serve_ui_file).
std::optional<http::Response> recent_ui_file_answer(const http::Request& request, const PagesDeps& deps);

// The whole answer of one page route.
boost::asio::awaitable<http::Response> serve_ui_page(const http::Request& request, const PagesDeps& deps,
                                                     const UiPage& page);

// A GET or HEAD of a path no route serves. A file of the web UI (a key of the page-file table; a
// path ending in "/" names its "index.html") is answered as a page route answers its page: from the
// UI folder's file of the same name when the folder can be trusted and holds one, else from the
// compiled-in copy. Any other path is served from the UI folder by the static-file rules, and only
// when the folder can be trusted; otherwise it is not found. Other methods: 405.
boost::asio::awaitable<http::Response> serve_ui_file(const http::Request& request, const PagesDeps& deps);

// GET /sw.js: the UI folder's worker script read afresh, else the compiled-in one; never cached.
boost::asio::awaitable<http::Response> serve_service_worker(const PagesDeps& deps,
                                                            std::string_view compiled_in);

// A 307 to a fixed location.
http::Response temporary_redirect(std::string location);

}  // namespace sivo::api::pages
