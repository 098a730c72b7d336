#include "api/pages/page_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace sivo::api::pages {

PageFileTable::PageFileTable() : PageFileTable(packed_page_files()) {}

PageFileTable::PageFileTable(std::vector<PageFile> files) : files_(std::move(files)) {
  std::sort(files_.begin(), files_.end(), [](const PageFile& a, const PageFile& b) { return a.key < b.key; });
}

std::optional<PageFile> PageFileTable::find(std::string_view key) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), key,
                             [](const PageFile& file, std::string_view k) { return file.key < k; });
  if (it == files_.end() || it->key != key) return std::nullopt;
  return *it;
}

std::optional<PageFile> PageFileTable::resolve(std::string_view path) const {
  if (path.empty() || path == "/") return find("/index.html");
  const std::string wanted(path);
  for (const std::string& key : {wanted, wanted + ".html", wanted + "/index.html"})
    if (auto file = find(key)) return file;
  return find("/index.html");
}

Result<std::string> decompress_page_file(const PageFile& file) {
  std::string out(file.original_size, '\0');
  size_t size = out.size();
  // An empty file still has its (tiny) stream; the decoder wants a buffer to write into.
  uint8_t spare = 0;
  uint8_t* target = out.empty() ? &spare : reinterpret_cast<uint8_t*>(out.data());
  const auto status = BrotliDecoderDecompress(file.compressed.size(),
                                              reinterpret_cast<const uint8_t*>(file.compressed.data()), &size, target);
  if (status != BROTLI_DECODER_RESULT_SUCCESS || size != file.original_size)
    return fail("page file " + std::string(file.key) + " does not decompress");
  return out;
}

std::string_view compiled_ui_file(std::string_view key) {
  static std::mutex mutex;
  // Node-based: a string handed out keeps its address while others are added.
  static std::map<std::string, std::string, std::less<>> decompressed;
  const std::lock_guard lock(mutex);
  if (auto it = decompressed.find(key); it != decompressed.end()) return it->second;
  static const PageFileTable table;
  const auto file = table.find(key);
  if (!file) return {};
  auto bytes = decompress_page_file(*file);
  if (!bytes) return {};
  return decompressed.emplace(std::string(key), std::move(*bytes)).first->second;
}

}  // namespace sivo::api::pages
