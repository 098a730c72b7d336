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

#include "core/json.h"
#include "core/result.h"

namespace sivo::learning {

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
  // A nested record and a list of records, each read by `fields(reader, record)`.
  template <class Record, class Fields>
  void record(const char* name, Record& out, Fields fields, bool required = false);
  template <class Item, class Fields>
  void list(const char* name, std::vector<Item>& out, Fields fields, bool required = false);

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

template <class Record, class Fields>
void RecordReader::record(const char* name, Record& out, Fields fields, bool required) {
  const nlohmann::json* v = next(name, required);
  if (!v) return;
  RecordReader inner(*v, name);
  fields(inner, out);
  nested(inner);
}

template <class Item, class Fields>
void RecordReader::list(const char* name, std::vector<Item>& out, Fields fields, bool required) {
  read_list(*this, name, out, fields, required);
}

// The writer that mirrors the reader: the same calls, given a record's fields, build its JSON
// object in call order. So one list of fields, a function generic in its reader or writer, serves
// both directions and a field cannot be read under one name and written under another.
class RecordWriter {
 public:
  void text(const char* name, const std::string& v, bool = false) { out_[name] = v; }
  // Null when nothing, as the reader takes it.
  void optional_text(const char* name, const std::optional<std::string>& v) {
    out_[name] = v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  }
  void flag(const char* name, bool v, bool = false) { out_[name] = v; }
  void f32(const char* name, float v, bool = false) { out_[name] = float_for_json(v); }
  void i64(const char* name, int64_t v, bool = false) { out_[name] = v; }
  template <class Unsigned>
  void count(const char* name, Unsigned v, bool = false) {
    out_[name] = v;
  }
  void texts(const char* name, const std::vector<std::string>& v, bool = false) {
    out_[name] = nlohmann::ordered_json::array();
    for (const std::string& s : v) out_[name].push_back(s);
  }
  template <class Record, class Fields>
  void record(const char* name, const Record& v, Fields fields, bool = false) {
    out_[name] = write_record(v, fields);
  }
  template <class Item, class Fields>
  void list(const char* name, const std::vector<Item>& v, Fields fields, bool = false) {
    out_[name] = nlohmann::ordered_json::array();
    for (const Item& item : v) out_[name].push_back(write_record(item, fields));
  }

  template <class Record, class Fields>
  static nlohmann::ordered_json write_record(const Record& v, Fields fields) {
    RecordWriter w;
    fields(w, v);
    return std::move(w.out_);
  }

 private:
  nlohmann::ordered_json out_ = nlohmann::ordered_json::object();
};

}  // namespace sivo::learning
