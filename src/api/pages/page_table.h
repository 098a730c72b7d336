// The page-file table: every file of the web UI, compressed with Brotli when the program is built
// and compiled into it (one embedding for the server's compiled-in pages and the desktop window's
// app origin), so the UI is served without a UI folder on disk. Keys are the files' paths inside
// the UI folder with a leading "/", compared exactly.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace sivo::api::pages {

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

// One compiled-in file of the web UI, decompressed on first use and kept for the life of the
// process; empty when the table has no such key.
std::string_view compiled_ui_file(std::string_view key);

}  // namespace sivo::api::pages
