#include "app/desktop/page_files.h"

#include <brotli/decode.h>

#include <algorithm>

#include "server/mime_types.h"

namespace sivo::app::desktop {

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

std::string_view app_content_security_policy() {
  return "default-src 'self'; "
         "script-src 'self'; "
         "style-src 'self' 'unsafe-inline' https:; "
         "style-src-elem 'self' 'unsafe-inline' https:; "
         "style-src-attr 'unsafe-inline'; "
         "font-src 'self' https: data:; "
         "img-src 'self' data: blob: http://127.0.0.1:* http://localhost:* https:; "
         "media-src 'self' blob: http://127.0.0.1:* http://localhost:* https:; "
         "connect-src 'self' http://127.0.0.1:* http://localhost:* ws://127.0.0.1:* ws://localhost:* https: wss:";
}

std::map<std::string, std::string> page_file_headers(std::string_view key) {
  std::map<std::string, std::string> headers;
  const std::string_view type = server::mime_type_for_path(std::string(key));
  headers["Content-Type"] = std::string(type);
  headers["Cross-Origin-Embedder-Policy"] = "credentialless";
  headers["Cross-Origin-Opener-Policy"] = "same-origin";
  if (type.starts_with("text/html")) headers["Content-Security-Policy"] = std::string(app_content_security_policy());
  return headers;
}

}  // namespace sivo::app::desktop
