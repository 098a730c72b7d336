// JSON probe: reads a few values at fixed JSON pointer paths out of a JSON text without building a
// document. Streamed model replies carry one small JSON object per token; building a full
// nlohmann document for each costs far more than the network read, so the hot path checks the
// text and copies out only the values it needs.
//
// The probe vouches for a result only where it is sure to agree with nlohmann::json::parse
// followed by pointer lookups: anything it does not handle exactly (malformed text, numbers with
// large exponents or very many digits, deep nesting, a key repeated on a probed path) makes
// read() return false, and the caller parses in full instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sivo {

// What the document holds at one probed path.
struct ProbedValue {
  enum class Kind { absent, string, true_value, false_value, other };
  Kind kind = Kind::absent;
  std::string text;  // the decoded string for Kind::string; its buffer is reused between reads
};

class JsonProbe {
 public:
  // Paths in JSON pointer form ("/choices/0/delta/content"), each with at least one token; a
  // token made of digits also selects that element of an array, as pointer lookups do. At most
  // 32 paths.
  explicit JsonProbe(const std::vector<std::string_view>& pointers);

  // True when `text` is one JSON value that nlohmann::json::parse accepts, and every path was
  // read; false when the probe cannot tell (the values are then unspecified).
  bool read(std::string_view text);

  bool root_is_object() const { return root_is_object_; }
  const ProbedValue& value(size_t path_index) const { return values_[path_index]; }

 private:
  class Scanner;

  std::vector<std::vector<std::string>> paths_;
  std::vector<std::vector<size_t>> indices_;  // per token: the array index it names, or none
  std::vector<ProbedValue> values_;
  bool root_is_object_ = false;
  std::string key_scratch_;
};

}  // namespace sivo
