// The strict reader of the learning stores' records: one record is an object (members by name,
// others ignored) or an array (fields by position); a field of the wrong JSON type, out of its
// range, or a required field that is missing is an error text, and the caller drops the whole
// document. Floats are 32-bit and written in the shortest form that reads back to the same value.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace sivo::learning {

// The double whose shortest decimal form is the float's shortest form, so that writing it gives
// "0.8" for 0.8f rather than its exact binary value.
double float_for_json(float value);

// One JSON text read through the one parse entry, refused when a key is given twice in any
// object; the error says why.
Result<nlohmann::json> parse_record_text(std::string_view text);

class RecordReader {
 public:
  RecordReader(const nlohmann::json& value, std::string_view record);
  const std::optional<std::string>& error() const { return error_; }
  bool ok() const { return !error_; }
  void fail(std::string_view field, std::string_view wanted);

  // Each reads the next field; `required` makes a missing one an error. Absent leaves `out` as is.
  void text(const char* name, std::string& out, bool required = false);
  // A text or null (null and absent are nothing).
  void optional_text(const char* name, std::optional<std::string>& out);
  void flag(const char* name, bool& out, bool required = false);
  void f32(const char* name, float& out, bool required = false);
  void i64(const char* name, int64_t& out, bool required = false);
  template <class Unsigned>
  void count(const char* name, Unsigned& out, bool required = false) {
    const nlohmann::json* v = next(name, required);
    if (!v) return;
    if (v->is_number_unsigned() && v->get<uint64_t>() <= std::numeric_limits<Unsigned>::max())
      out = static_cast<Unsigned>(v->get<uint64_t>());
    else if (v->is_number_integer() && v->get<int64_t>() >= 0 &&
             static_cast<uint64_t>(v->get<int64_t>()) <= std::numeric_limits<Unsigned>::max())
      out = static_cast<Unsigned>(v->get<int64_t>());
    else
      fail(name, "a non-negative whole number in range");
  }
  // An optional unsigned count: null and absent are nothing.
  void optional_u64(const char* name, std::optional<uint64_t>& out);
  void texts(const char* name, std::vector<std::string>& out, bool required = false);
  // A list given or not: absent and null are nothing (the caller tells them apart from empty).
  void optional_texts(const char* name, std::optional<std::vector<std::string>>& out);
  // The next field's raw value (nullptr when absent; a missing required one is an error).
  const nlohmann::json* next(const char* name, bool required = false);
  // Takes over a nested reader's error, naming the field.
  void nested(const RecordReader& inner);
  // Takes over a nested reader's error as it stands (it already starts with the inner record's name).
  void adopt(const RecordReader& inner);

 private:
  const nlohmann::json& value_;
  std::string record_;
  size_t position_ = 0;
  std::optional<std::string> error_;
};

// Reads each element of a list field with `read` (which reports into its own reader).
template <class Item, class Read>
void read_list(RecordReader& r, const char* name, std::vector<Item>& out, Read read, bool required = false) {
  const nlohmann::json* v = r.next(name, required);
  if (!v) return;
  if (!v->is_array()) return r.fail(name, "an array");
  for (const nlohmann::json& element : *v) {
    RecordReader inner(element, name);
    Item item;
    read(inner, item);
    if (!inner.ok()) return r.nested(inner);
    out.push_back(std::move(item));
  }
}

}  // namespace sivo::learning
