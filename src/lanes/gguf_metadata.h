// The KV-cache geometry of a model from the metadata section of its GGUF file (architecture,
// layers, attention head counts, key/value widths), as bytes per token of a q8_0 K/V pair; a
// coarse bucket by model name and size when the file gives no usable geometry; and the model's chat
// template. Only the metadata is read, never tensor information or data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sivo::lanes {

using GgufValue = std::variant<int64_t, std::string, std::vector<int64_t>>;
using GgufKept = std::map<std::string, GgufValue, std::less<>>;

// The interesting key/value pairs of the file's metadata; nothing when the header or any pair
// cannot be read (short file, bad magic or version, too many pairs, oversized string, unknown
// type code, nested array).
std::optional<GgufKept> read_gguf_metadata(const std::filesystem::path& path);
// The kept metadata of model files, each read once for as long as the file stays as it was: a
// file whose size or modification time changed is read again. A model's metadata runs to its whole
// vocabulary, so a read takes milliseconds; a chat turn asks for the main lane's several times
// before its answer. Safe from any thread; the parse runs outside the lock.
class GgufMetadataCache {
 public:
  // The file's kept metadata; none when it cannot be read (read_gguf_metadata).
  std::shared_ptr<const GgufKept> read(const std::filesystem::path& path);

 private:
  struct Entry {
    uintmax_t size = 0;
    std::filesystem::file_time_type modified;
    std::shared_ptr<const GgufKept> kept;
  };
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The value of "{arch}.{suffix}" when it is an integer >= 0.
std::optional<uint64_t> gguf_get_int(const GgufKept& kept, std::string_view arch, std::string_view suffix);
// The q8_0-pair KV bytes per token from kept metadata; nothing without a usable geometry. Fills
// `layers`, `k` and `v` for the log line.
std::optional<uint64_t> kv_bytes_from_metadata(const GgufKept& kept, uint64_t* layers = nullptr,
                                               uint64_t* k = nullptr, uint64_t* v = nullptr);
// The width of one attention head's key and value vectors: "{arch}.attention.key_length" and
// "value_length", else embedding_length / head_count. Nothing without a usable figure.
struct HeadSizes {
  uint64_t key = 0;
  uint64_t value = 0;
};
std::optional<HeadSizes> head_sizes_from_metadata(const GgufKept& kept);
std::optional<HeadSizes> read_model_head_sizes(const std::filesystem::path& path);
uint64_t kv_bytes_bucket(std::string_view model_name, uint64_t size_mib);
// Never fails: the geometry from the file (logged), else the bucket.
uint64_t estimate_kv_bytes_per_token(const std::filesystem::path& path, std::string_view model_name,
                                     uint64_t size_mib);

}  // namespace sivo::lanes
