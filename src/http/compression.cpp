// Encoding choice, compression predicates and the four codecs.
#include "http/compression.h"

#include <brotli/encode.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>

#include "core/log.h"
#include "core/text.h"

namespace sivo::http {
namespace {

// Moderate levels: responses are compressed on the request path, where speed matters more than
// the last few per cent.
constexpr int kZlibLevel = 6;
constexpr int kBrotliQuality = 4;
constexpr int kZstdLevel = 3;

// The characters of a media type that the prefixes below are held against: more than the longest
// of them.
constexpr size_t kFoldedTypeChars = 32;

// In order of preference among equal qualities.
constexpr std::array<Encoding, 4> kPreference = {Encoding::br, Encoding::zstd, Encoding::gzip,
                                                 Encoding::deflate};

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A quality value: "0" to "1" with up to three decimals, in thousandths. Nothing when malformed.
std::optional<int> parse_quality(std::string_view q) {
  if (q.empty() || q.size() > 5) return std::nullopt;
  if (q[0] != '0' && q[0] != '1') return std::nullopt;
  int value = (q[0] - '0') * 1000;
  if (q.size() > 1) {
    if (q[1] != '.') return std::nullopt;
    int scale = 100;
    for (size_t i = 2; i < q.size(); ++i, scale /= 10) {
      if (q[i] < '0' || q[i] > '9') return std::nullopt;
      value += (q[i] - '0') * scale;
    }
  }
  if (value > 1000) return std::nullopt;
  return value;
}

struct Preferences {
  std::array<std::optional<int>, 4> named;  // by Encoding
  std::optional<int> identity;
  std::optional<int> any;
};

std::optional<Encoding> encoding_from_token(std::string_view token) {
  const std::string lower = text::ascii_lower(token);
  if (lower == "gzip" || lower == "x-gzip") return Encoding::gzip;
  if (lower == "deflate") return Encoding::deflate;
  if (lower == "br") return Encoding::br;
  if (lower == "zstd") return Encoding::zstd;
  return std::nullopt;
}

Preferences parse_accept_encoding(std::string_view header) {
  Preferences prefs;
  while (!header.empty()) {
    const size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);

    std::string_view token = trim_ascii(item.substr(0, item.find(';')));
    if (token.empty()) continue;
    std::optional<int> quality = 1000;
    for (size_t semi = item.find(';'); semi != std::string_view::npos;) {
      const size_t next = item.find(';', semi + 1);
      std::string_view param = trim_ascii(item.substr(semi + 1, next - semi - 1));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') &&
          trim_ascii(param.substr(1)).starts_with('=')) {
        param = trim_ascii(trim_ascii(param.substr(1)).substr(1));
        quality = parse_quality(param);
      }
      semi = next;
    }
    if (!quality) continue;  // a malformed weight makes the entry meaningless; skip it

    if (token == "*") {
      prefs.any = quality;
    } else if (text::ascii_lower(token) == "identity") {
      prefs.identity = quality;
    } else if (auto encoding = encoding_from_token(token)) {
      auto& slot = prefs.named[static_cast<size_t>(*encoding)];
      slot = slot ? std::max(*slot, *quality) : *quality;
    }
  }
  return prefs;
}

// Whether `text` holds `word` in any ASCII case; unlike a search of its lowered copy, it makes no text.
bool contains_ci(std::string_view text, std::string_view word) {
  for (size_t at = 0; at + word.size() <= text.size(); ++at)
    if (text::ascii_iequals(text.substr(at, word.size()), word)) return true;
  return false;
}

Result<std::string> zlib_compress(std::string_view data, int window_bits) {
  z_stream stream{};
  if (deflateInit2(&stream, kZlibLevel, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail("zlib init failed");
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) return fail("zlib compression failed");
  return out;
}

Result<std::string> brotli_compress(std::string_view data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) return fail("brotli input too large");
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(kBrotliQuality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return fail("brotli compression failed");
  out.resize(size);
  return out;
}

Result<std::string> zstd_compress(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), kZstdLevel);
  if (ZSTD_isError(size)) return fail(std::string("zstd compression failed: ") + ZSTD_getErrorName(size));
  out.resize(size);
  return out;
}

class OpenFile {
 public:
  explicit OpenFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads a file body's range whole; nothing when it cannot be read as promised.
std::optional<std::string> read_range(int fd, const FileBody& file) {
  std::string data(file.length, '\0');
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t got =
        ::pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(file.offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  if (done != data.size()) return std::nullopt;
  return data;
}

// The name of an open file's whole content: its path, size, modification time (to the
// nanosecond) and inode with its device. Nothing for a range of the file.
std::string file_variant_key(int fd, const FileBody& file) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return {};
  if (file.offset != 0 || file.length != static_cast<uint64_t>(info.st_size)) return {};
  return fmt::format("file:{}:{}:{}.{}:{}:{}", file.path.string(), info.st_size, info.st_mtim.tv_sec,
                     info.st_mtim.tv_nsec, info.st_dev, info.st_ino);
}

// The name of a body that carries a strong entity tag: the tag names exactly these bytes (of this
// content type). Nothing for a weak tag or none.
std::string body_variant_key(const Response& response) {
  const auto tag = response.headers.get("etag");
  if (!tag || !tag->starts_with('"')) return {};
  return fmt::format("etag:{}:{}", *tag, response.headers.get("content-type").value_or(""));
}

// Puts the compressed bytes in place of the body and marks the coding; the cache's copy is sent
// as it is, without copying it into the answer.
void use_compressed(Response& response, Encoding encoding, std::shared_ptr<const std::string> bytes) {
  response.file.reset();
  response.body.clear();
  response.shared_body = std::move(bytes);
  response.sealed_body.reset();
  response.headers.set("content-encoding", std::string(encoding_name(encoding)));
  response.headers.remove("content-length");
  response.headers.remove("accept-ranges");
}

}  // namespace

std::string_view encoding_name(Encoding encoding) {
  switch (encoding) {
    case Encoding::gzip:
      return "gzip";
    case Encoding::deflate:
      return "deflate";
    case Encoding::br:
      return "br";
    case Encoding::zstd:
      return "zstd";
  }
  return "identity";
}

std::optional<Encoding> choose_encoding(std::string_view accept_encoding) {
  const Preferences prefs = parse_accept_encoding(accept_encoding);
  std::optional<Encoding> best;
  int best_quality = 0;
  for (Encoding encoding : kPreference) {
    const auto& named = prefs.named[static_cast<size_t>(encoding)];
    const int quality = named ? *named : prefs.any.value_or(0);
    if (quality > best_quality) {
      best = encoding;
      best_quality = quality;
    }
  }
  if (!best) return std::nullopt;
  // An explicitly stronger wish for the plain form wins; a tie goes to compression.
  if (prefs.identity && *prefs.identity > best_quality) return std::nullopt;
  return best;
}

bool is_compressible(const Response& response) {
  if (response.headers.has("content-encoding")) return false;
  if (response.status == 206 || response.headers.has("content-range")) return false;
  const uint64_t size = response.file ? response.file->length : response.body_bytes().size();
  if (size < kMinCompressBytes) return false;
  const std::string_view type = response.headers.get("content-type").value_or("");
  // The type's first characters folded once to lower case, as every prefix is written: each
  // prefix is then a plain comparison.
  std::array<char, kFoldedTypeChars> folded{};
  const size_t length = std::min(type.size(), folded.size());
  for (size_t i = 0; i < length; ++i)
    folded[i] = type[i] >= 'A' && type[i] <= 'Z' ? static_cast<char>(type[i] - 'A' + 'a') : type[i];
  const std::string_view lower(folded.data(), length);
  if (lower.starts_with("application/grpc") || lower.starts_with("text/event-stream")) return false;
  if (lower.starts_with("image/") && !lower.starts_with("image/svg+xml")) return false;
  return true;
}

Result<std::string> compress_bytes(Encoding encoding, std::string_view data) {
  switch (encoding) {
    case Encoding::gzip:
      return zlib_compress(data, 15 + 16);
    case Encoding::deflate:
      return zlib_compress(data, 15);  // the "deflate" coding is the zlib format
    case Encoding::br:
      return brotli_compress(data);
    case Encoding::zstd:
      return zstd_compress(data);
  }
  return fail("unknown encoding");
}

std::shared_ptr<const std::string> CompressedVariantCache::find(const std::string& key,
                                                                Encoding encoding) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find({key, encoding});
  return it == entries_.end() ? nullptr : it->second;
}

void CompressedVariantCache::insert(const std::string& key, Encoding encoding,
                                    std::shared_ptr<const std::string> bytes) {
  if (!bytes || bytes->size() > max_bytes_) return;
  std::lock_guard lock(mutex_);
  auto& slot = entries_[{key, encoding}];
  if (slot) bytes_ -= slot->size();
  bytes_ += bytes->size();
  slot = std::move(bytes);
  if (bytes_ > max_bytes_) {
    // Entries of files that changed are never asked for again; starting over drops them too.
    auto kept = std::move(slot);
    entries_.clear();
    bytes_ = kept->size();
    entries_[{key, encoding}] = std::move(kept);
  }
}

size_t CompressedVariantCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void add_vary_accept_encoding(Headers& headers) {
  const auto vary = headers.get("vary");
  if (!vary) {
    headers.set("vary", "accept-encoding");
    return;
  }
  if (contains_ci(*vary, "accept-encoding") || trim_ascii(*vary) == "*") return;
  headers.set("vary", std::string(*vary) + ", accept-encoding");
}

void compress_response(const Request& request, Response& response, CompressedVariantCache* cache) {
  if (!is_compressible(response)) return;
  add_vary_accept_encoding(response.headers);

  std::string accepted;
  for (const auto& [name, value] : request.headers.items())
    if (text::ascii_iequals(name, "accept-encoding")) {
      if (!accepted.empty()) accepted += ',';
      accepted += value;
    }
  const auto encoding = choose_encoding(accepted);
  if (!encoding) return;

  std::string plain;
  std::string key = cache ? body_variant_key(response) : std::string();
  if (response.file) {
    if (response.file->length > kMaxCompressFileBytes) return;
    const OpenFile file(response.file->path);
    if (file.fd() < 0) return;  // leave it to the transport, which answers for an unreadable file
    key = cache ? file_variant_key(file.fd(), *response.file) : std::string();
    if (!key.empty()) {
      if (auto hit = cache->find(key, *encoding)) {
        use_compressed(response, *encoding, std::move(hit));
        return;
      }
    }
    auto data = read_range(file.fd(), *response.file);
    if (!data) return;
    plain = std::move(*data);
  } else if (!key.empty()) {
    if (auto hit = cache->find(key, *encoding)) {
      use_compressed(response, *encoding, std::move(hit));
      return;
    }
  }
  auto compressed =
      compress_bytes(*encoding, response.file ? std::string_view(plain) : response.body_bytes());
  if (!compressed) {
    log::err("[Sivo Server] response compression failed: " + compressed.error().message);
    return;
  }
  auto bytes = std::make_shared<const std::string>(std::move(*compressed));
  if (!key.empty()) cache->insert(key, *encoding, bytes);
  use_compressed(response, *encoding, std::move(bytes));
}

}  // namespace sivo::http
