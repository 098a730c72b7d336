#include "learning/record_reader.h"

#include <cmath>

#include "core/json.h"
#include "core/json_duplicate_key.h"

namespace sivo::learning {

using nlohmann::json;

Result<json> parse_record_text(std::string_view text) {
  if (auto twice = first_duplicate_key(text)) return sivo::fail("the field " + *twice + " is given twice");
  return parse_json(text);
}

RecordReader::RecordReader(const json& value, std::string_view record) : value_(value), record_(record) {
  if (!value.is_object() && !value.is_array()) error_ = record_ + " must be an object or an array";
}

void RecordReader::fail(std::string_view field, std::string_view wanted) {
  if (!error_) error_ = record_ + "." + std::string(field) + " must be " + std::string(wanted);
}

void RecordReader::nested(const RecordReader& inner) {
  if (!error_ && inner.error_) error_ = record_ + ": " + *inner.error_;
}

void RecordReader::adopt(const RecordReader& inner) {
  if (!error_ && inner.error_) error_ = inner.error_;
}

const json* RecordReader::next(const char* name, bool required) {
  const size_t index = position_++;
  if (error_) return nullptr;
  const json* found = nullptr;
  if (value_.is_object()) {
    const auto it = value_.find(name);
    if (it != value_.end()) found = &*it;
  } else if (index < value_.size()) {
    found = &value_[index];
  }
  if (!found && required) error_ = record_ + "." + name + " is required";
  return found;
}

void RecordReader::text(const char* name, std::string& out, bool required) {
  const json* v = next(name, required);
  if (!v) return;
  if (!v->is_string()) return fail(name, "a string");
  out = v->get<std::string>();
}

void RecordReader::optional_text(const char* name, std::optional<std::string>& out) {
  const json* v = next(name);
  if (!v || v->is_null()) return;
  if (!v->is_string()) return fail(name, "a string or null");
  out = v->get<std::string>();
}

void RecordReader::flag(const char* name, bool& out, bool required) {
  const json* v = next(name, required);
  if (!v) return;
  if (!v->is_boolean()) return fail(name, "true or false");
  out = v->get<bool>();
}

void RecordReader::f32(const char* name, float& out, bool required) {
  const json* v = next(name, required);
  if (!v) return;
  if (!v->is_number()) return fail(name, "a number");
  const double d = v->get<double>();
  if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
    return fail(name, "a 32-bit number");
  out = static_cast<float>(d);
}

void RecordReader::i64(const char* name, int64_t& out, bool required) {
  const json* v = next(name, required);
  if (!v) return;
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
    out = static_cast<int64_t>(v->get<uint64_t>());
  else if (v->is_number_integer() && !v->is_number_unsigned())
    out = v->get<int64_t>();
  else
    fail(name, "a whole number in range");
}

void RecordReader::optional_u64(const char* name, std::optional<uint64_t>& out) {
  const json* v = next(name);
  if (!v || v->is_null()) return;
  uint64_t value = 0;
  if (v->is_number_unsigned())
    value = v->get<uint64_t>();
  else if (v->is_number_integer() && v->get<int64_t>() >= 0)
    value = static_cast<uint64_t>(v->get<int64_t>());
  else
    return fail(name, "a non-negative whole number");
  out = value;
}

void RecordReader::texts(const char* name, std::vector<std::string>& out, bool required) {
  const json* v = next(name, required);
  if (!v) return;
  if (!v->is_array()) return fail(name, "an array of strings");
  std::vector<std::string> read;
  for (const json& item : *v) {
    if (!item.is_string()) return fail(name, "an array of strings");
    read.push_back(item.get<std::string>());
  }
  out = std::move(read);
}

void RecordReader::optional_texts(const char* name, std::optional<std::vector<std::string>>& out) {
  const json* v = next(name);
  if (!v || v->is_null()) return;
  if (!v->is_array()) return fail(name, "an array of strings or null");
  std::vector<std::string> read;
  for (const json& item : *v) {
    if (!item.is_string()) return fail(name, "an array of strings");
    read.push_back(item.get<std::string>());
  }
  out = std::move(read);
}

}  // namespace sivo::learning
