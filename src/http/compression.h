// Response compression: the innermost layer's work. Picks gzip, deflate, br or zstd from the
// request's accept-encoding by quality value and compresses bodies worth compressing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "http/message.h"

namespace sivo::http {

enum class Encoding { gzip, deflate, br, zstd };

// The content-coding token ("gzip", "deflate", "br", "zstd").
std::string_view encoding_name(Encoding encoding);

// Bodies smaller than this are sent as they are.
inline constexpr uint64_t kMinCompressBytes = 32;
// A file body up to this size is read and compressed; a larger one is sent uncompressed, since
// it would have to be held in memory whole (big files served here are downloads, mostly
// compressed formats already).
inline constexpr uint64_t kMaxCompressFileBytes = 4 * 1024 * 1024;

// The encoding to use for an accept-encoding value: the supported coding with the highest
// quality above 0 ("*" stands for codings not named); on equal quality br, zstd, gzip, deflate
// in that order. Nothing when none is acceptable or "identity" is preferred over all of them.
std::optional<Encoding> choose_encoding(std::string_view accept_encoding);

// Whether the response may be compressed at all: no content-encoding yet, no partial content,
// a body not smaller than 32 bytes, and a content type not beginning "application/grpc",
// "image/" (except "image/svg+xml") or "text/event-stream".
bool is_compressible(const Response& response);

Result<std::string> compress_bytes(Encoding encoding, std::string_view data);

// Bytes the variant cache holds at most; past it the cache starts empty again.
inline constexpr size_t kCompressedVariantCacheBytes = 64 * 1024 * 1024;

// Compressed forms of bodies that do not change under their name: a whole file named by its path,
// size, modification time and inode, or a body named by its strong entity tag. A file that
// changes gets a new name, so an entry is never served for content it was not made from.
class CompressedVariantCache {
 public:
  explicit CompressedVariantCache(size_t max_bytes = kCompressedVariantCacheBytes) : max_bytes_(max_bytes) {}
  std::shared_ptr<const std::string> find(const std::string& key, Encoding encoding) const;
  void insert(const std::string& key, Encoding encoding, std::shared_ptr<const std::string> bytes);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, Encoding>, std::shared_ptr<const std::string>> entries_;
  size_t bytes_ = 0;
  size_t max_bytes_;
};

// Adds accept-encoding to the answer's vary header (unless it is there or vary is "*"): what the
// compression step gives every answer it may compress.
void add_vary_accept_encoding(Headers& headers);
// Compresses the response in place when it is compressible and the request accepts a coding;
// sets content-encoding and adds accept-encoding to vary, and drops accept-ranges (byte ranges
// of the compressed form are not offered). A compressible response always gets the vary entry,
// since its form depends on that header. A failure leaves the response uncompressed. With a
// cache, a whole-file body or a body with a strong entity tag is compressed once per content and
// encoding.
void compress_response(const Request& request, Response& response, CompressedVariantCache* cache = nullptr);

}  // namespace sivo::http
