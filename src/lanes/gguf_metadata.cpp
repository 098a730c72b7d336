#include "lanes/gguf_metadata.h"

#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <type_traits>

#include "core/log.h"
#include "core/text.h"
#include "lanes/chat_template_tools.h"

namespace sivo::lanes {
namespace {

constexpr uint64_t kMaxPairs = 1'000'000;
constexpr uint64_t kMaxString = 16'777'216;
constexpr uint64_t kMaxKeptArray = 4096;
constexpr uint64_t kSatMax = std::numeric_limits<uint64_t>::max();

uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kSatMax : r;
}
uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kSatMax : r;
}

// Sequential little-endian reads through one 1 MiB buffer.
class Reader {
 public:
  explicit Reader(const std::filesystem::path& path) : in_(path, std::ios::binary) {
    in_.rdbuf()->pubsetbuf(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
  }
  bool ok() const { return static_cast<bool>(in_); }
  bool bytes(void* out, size_t n) {
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    return static_cast<size_t>(in_.gcount()) == n;
  }
  template <class T>
  std::optional<T> num() {
    T v{};
    if (!bytes(&v, sizeof v)) return std::nullopt;
    return v;  // the host is little-endian (x86-64, arm64)
  }

 private:
  std::vector<char> buffer_ = std::vector<char>(1 << 20);
  std::ifstream in_;
};

std::optional<size_t> scalar_size(uint32_t type) {
  switch (type) {
    case 0:
    case 1:
    case 7:
      return 1;
    case 2:
    case 3:
      return 2;
    case 4:
    case 5:
    case 6:
      return 4;
    case 10:
    case 11:
    case 12:
      return 8;
    default:
      return std::nullopt;
  }
}

// Reads one T and widens it to int64 (a uint64 wraps as the cast does); a floating value is read
// past and counts as 0.
template <class T>
std::optional<int64_t> read_as_int64(Reader& r) {
  const auto v = r.num<T>();
  if (!v) return std::nullopt;
  if constexpr (std::is_floating_point_v<T>)
    return int64_t{0};
  else
    return static_cast<int64_t>(*v);
}

// The reader of each GGUF scalar type by its code: 0-5 the 8- to 32-bit integers, 6 float32, 7 bool,
// 10 and 11 the 64-bit integers, 12 float64; 8 (string) and 9 (array) are not scalars.
using ScalarReader = std::optional<int64_t> (*)(Reader&);
constexpr ScalarReader kScalarReaders[] = {read_as_int64<uint8_t>,
                                           read_as_int64<int8_t>,
                                           read_as_int64<uint16_t>,
                                           read_as_int64<int16_t>,
                                           read_as_int64<uint32_t>,
                                           read_as_int64<int32_t>,
                                           read_as_int64<float>,
                                           read_as_int64<uint8_t>,
                                           nullptr,
                                           nullptr,
                                           read_as_int64<uint64_t>,
                                           read_as_int64<int64_t>,
                                           read_as_int64<double>};

std::optional<int64_t> read_scalar(Reader& r, uint32_t type) {
  if (type >= std::size(kScalarReaders) || !kScalarReaders[type]) return std::nullopt;
  return kScalarReaders[type](r);
}

bool interesting(std::string_view key) {
  return key == "general.architecture" || key == kGgufChatTemplateKey || key.ends_with(".block_count") ||
         key.ends_with(".embedding_length") || key.ends_with(".full_attention_interval") ||
         key.find(".attention.") != std::string_view::npos;
}

}  // namespace

std::shared_ptr<const GgufKept> GgufMetadataCache::read(const std::filesystem::path& path) {
  std::error_code size_error, time_error;
  const uintmax_t size = std::filesystem::file_size(path, size_error);
  const std::filesystem::file_time_type modified = std::filesystem::last_write_time(path, time_error);
  if (size_error || time_error) return nullptr;
  const std::string key = path.string();
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it != entries_.end() && it->second.size == size && it->second.modified == modified) return it->second.kept;
  }
  std::optional<GgufKept> read = read_gguf_metadata(path);
  std::shared_ptr<const GgufKept> kept =
      read ? std::make_shared<const GgufKept>(std::move(*read)) : std::shared_ptr<const GgufKept>();
  // A node runs a handful of models: a cache grown past that many files starts again.
  constexpr size_t kMaxFiles = 16;
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kMaxFiles && !entries_.contains(key)) entries_.clear();
  entries_[key] = Entry{size, modified, kept};
  return kept;
}

std::optional<GgufKept> read_gguf_metadata(const std::filesystem::path& path) {
  Reader r(path);
  if (!r.ok()) return std::nullopt;
  char magic[4];
  if (!r.bytes(magic, 4) || std::memcmp(magic, "GGUF", 4) != 0) return std::nullopt;
  auto version = r.num<uint32_t>();
  if (!version || *version < 1 || *version > 3) return std::nullopt;
  const bool v1 = *version == 1;
  auto count = [&]() -> std::optional<uint64_t> {
    if (v1) {
      auto c = r.num<uint32_t>();
      return c ? std::optional<uint64_t>(*c) : std::nullopt;
    }
    return r.num<uint64_t>();
  };
  auto read_string = [&]() -> std::optional<std::string> {
    auto len = count();
    if (!len || *len > kMaxString) return std::nullopt;
    std::string s(static_cast<size_t>(*len), '\0');
    if (!r.bytes(s.data(), s.size())) return std::nullopt;
    return text::lossy_utf8(s);
  };
  if (!count()) return std::nullopt;  // tensor count, ignored
  auto kv_count = count();
  if (!kv_count || *kv_count > kMaxPairs) return std::nullopt;

  GgufKept kept;
  for (uint64_t i = 0; i < *kv_count; ++i) {
    auto key = read_string();
    if (!key) return std::nullopt;
    auto type = r.num<uint32_t>();
    if (!type) return std::nullopt;
    const bool keep = interesting(*key);
    if (*type == 8) {
      auto s = read_string();
      if (!s) return std::nullopt;
      if (keep) kept[*key] = *s;
    } else if (*type == 9) {
      auto elem = r.num<uint32_t>();
      auto n = count();
      if (!elem || !n) return std::nullopt;
      if (*elem == 9) return std::nullopt;
      if (*elem == 8) {
        for (uint64_t j = 0; j < *n; ++j)
          if (!read_string()) return std::nullopt;
        continue;
      }
      if (!scalar_size(*elem)) return std::nullopt;
      const bool keep_list = keep && *n <= kMaxKeptArray;
      std::vector<int64_t> values;
      for (uint64_t j = 0; j < *n; ++j) {
        auto v = read_scalar(r, *elem);
        if (!v) return std::nullopt;
        if (keep_list) values.push_back(*v);
      }
      if (keep_list) kept[*key] = std::move(values);
    } else {
      auto v = read_scalar(r, *type);
      if (!v) return std::nullopt;
      if (keep) kept[*key] = *v;
    }
  }
  return kept;
}

std::optional<uint64_t> gguf_get_int(const GgufKept& kept, std::string_view arch, std::string_view suffix) {
  auto it = kept.find(fmt::format("{}.{}", arch, suffix));
  if (it == kept.end()) return std::nullopt;
  if (const auto* v = std::get_if<int64_t>(&it->second); v && *v >= 0) return static_cast<uint64_t>(*v);
  return std::nullopt;
}

std::optional<uint64_t> kv_bytes_from_metadata(const GgufKept& kept, uint64_t* layers_out, uint64_t* k_out,
                                               uint64_t* v_out) {
  if (kept.empty()) return std::nullopt;
  auto arch_it = kept.find("general.architecture");
  if (arch_it == kept.end()) return std::nullopt;
  const auto* arch_p = std::get_if<std::string>(&arch_it->second);
  if (!arch_p) return std::nullopt;
  const std::string& arch = *arch_p;
  auto n_layer = gguf_get_int(kept, arch, "block_count");
  if (!n_layer) return std::nullopt;
  const uint64_t blocks = std::min<uint64_t>(*n_layer, 4096);
  const uint64_t head_count = gguf_get_int(kept, arch, "attention.head_count").value_or(0);
  const uint64_t embedding = gguf_get_int(kept, arch, "embedding_length").value_or(0);
  const uint64_t head_dim = head_count == 0 ? 0 : embedding / head_count;
  const uint64_t k = gguf_get_int(kept, arch, "attention.key_length").value_or(head_dim);
  const uint64_t v = gguf_get_int(kept, arch, "attention.value_length").value_or(head_dim);
  if (k == 0 || v == 0) return std::nullopt;
  uint64_t K = 0, V = 0, layers = 0;
  auto kv_it = kept.find(arch + ".attention.head_count_kv");
  if (kv_it != kept.end() && std::holds_alternative<std::vector<int64_t>>(kv_it->second)) {
    std::optional<uint64_t> first_k;
    for (int64_t e : std::get<std::vector<int64_t>>(kv_it->second)) {
      if (e <= 0) continue;
      const uint64_t ke = sat_mul(static_cast<uint64_t>(e), k);
      if (first_k && *first_k != ke) return std::nullopt;
      first_k = ke;
      K = ke;
      V = sat_mul(static_cast<uint64_t>(e), v);
      ++layers;
    }
    if (layers == 0) return std::nullopt;
  } else {
    const uint64_t kv_heads = gguf_get_int(kept, arch, "attention.head_count_kv").value_or(head_count);
    if (kv_heads == 0) return std::nullopt;
    uint64_t interval = gguf_get_int(kept, arch, "full_attention_interval").value_or(1);
    if (interval == 0) interval = 1;
    layers = std::max<uint64_t>(blocks / interval, 1);
    K = sat_mul(kv_heads, k);
    V = sat_mul(kv_heads, v);
  }
  const uint64_t per_layer = sat_add(sat_mul((K + 31) / 32, 34), sat_mul((V + 31) / 32, 34));
  const uint64_t bytes = sat_mul(layers, per_layer);
  if (bytes == 0) return std::nullopt;
  if (layers_out) *layers_out = layers;
  if (k_out) *k_out = K;
  if (v_out) *v_out = V;
  return bytes;
}

std::optional<HeadSizes> head_sizes_from_metadata(const GgufKept& kept) {
  auto arch_it = kept.find("general.architecture");
  if (arch_it == kept.end()) return std::nullopt;
  const auto* arch = std::get_if<std::string>(&arch_it->second);
  if (!arch) return std::nullopt;
  const uint64_t head_count = gguf_get_int(kept, *arch, "attention.head_count").value_or(0);
  const uint64_t embedding = gguf_get_int(kept, *arch, "embedding_length").value_or(0);
  const uint64_t head_dim = head_count == 0 ? 0 : embedding / head_count;
  HeadSizes h;
  h.key = gguf_get_int(kept, *arch, "attention.key_length").value_or(head_dim);
  h.value = gguf_get_int(kept, *arch, "attention.value_length").value_or(head_dim);
  if (h.key == 0 || h.value == 0) return std::nullopt;
  return h;
}

std::optional<HeadSizes> read_model_head_sizes(const std::filesystem::path& path) {
  auto kept = read_gguf_metadata(path);
  return kept ? head_sizes_from_metadata(*kept) : std::nullopt;
}

uint64_t kv_bytes_bucket(std::string_view model_name, uint64_t size_mib) {
  const std::string lower = text::ascii_lower(model_name);
  if (lower.find("gpt-oss") != std::string::npos) {
    if (size_mib > 49999 || lower.find("120b") != std::string::npos) return 19040;
  } else if (size_mib > 49999) {
    return 32768;
  }
  if (size_mib > 19999) return 24576;
  if (size_mib < 10000) return 17408;
  return 16384;
}

uint64_t estimate_kv_bytes_per_token(const std::filesystem::path& path, std::string_view model_name,
                                     uint64_t size_mib) {
  const uint64_t bucket = kv_bytes_bucket(model_name, size_mib);
  auto kept = read_gguf_metadata(path);
  if (!kept) return bucket;
  uint64_t layers = 0, K = 0, V = 0;
  auto bytes = kv_bytes_from_metadata(*kept, &layers, &K, &V);
  if (!bytes) return bucket;
  log::out(fmt::format(
      "[Sivo] KV geometry from GGUF: {} attention layers, k={} v={} per token => {} B/token at q8_0 pair "
      "(bucket would have said {})",
      layers, K, V, *bytes, bucket));
  return *bytes;
}

}  // namespace sivo::lanes
