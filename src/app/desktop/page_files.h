// The page-file table: every file of the web UI, compressed with Brotli when the program is built
// and compiled into it, so the window serves its pages without a UI folder on disk. Keys are the
// files' paths inside the UI folder with a leading "/", compared exactly.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace sivo::app::desktop {

struct PageFile {
  std::string_view key;         // "/index.html"
  std::string_view compressed;  // one Brotli stream
  size_t original_size = 0;     // the file's size before compression
};

// The whole table in key order (the build writes it; see tools/page_pack.cpp).
std::vector<PageFile> packed_page_files();

// Exact-key lookups over a table (the compiled one by default).
class PageFileTable {
 public:
  PageFileTable();
  explicit PageFileTable(std::vector<PageFile> files);

  const std::vector<PageFile>& files() const { return files_; }
  std::optional<PageFile> find(std::string_view key) const;
  // A request path resolved to a file: "" and "/" mean "/index.html"; then the path itself, the
  // path + ".html", the path + "/index.html", and "/index.html", the first key present winning.
  // Nothing only when the table has no "/index.html" either.
  std::optional<PageFile> resolve(std::string_view path) const;

 private:
  std::vector<PageFile> files_;  // sorted by key
};

// The file's bytes, decompressed whole; an error for a truncated or damaged stream, or one whose
// size differs from the recorded size.
Result<std::string> decompress_page_file(const PageFile& file);

// The content security policy of the app's own HTML pages: scripts only from the app origin (no
// inline scripts, no http or https hosts), connections to the app origin, the local server on
// 127.0.0.1 or localhost (http and ws, any port), and https and wss hosts.
std::string_view app_content_security_policy();

// The response headers of one page file: its content type, the two cross-origin headers, and for
// HTML the content security policy. Ordered by name.
std::map<std::string, std::string> page_file_headers(std::string_view key);

}  // namespace sivo::app::desktop
