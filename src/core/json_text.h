// JsonText: writes compact JSON text straight into one string, for hot answers whose shape is
// fixed and where building a value tree first costs more than the answer. append_json_string is
// its string writer on its own, for text assembled from constant runs (the health report).
// The text is byte for byte what dump_json writes for the same document, provided the caller
// writes each object's keys in ascending byte order (the order nlohmann::json keeps).
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace sivo {

// Appends `s` as a JSON string (quoted and escaped) exactly as JsonText::string writes it.
void append_json_string(std::string& out, std::string_view s);
// Whether `s` is written as it stands between the quotes: printable ASCII other than the quote
// and the backslash.
bool json_plain_ascii(std::string_view s);

class JsonText {
 public:
  explicit JsonText(size_t reserve_bytes = 0) { out_.reserve(reserve_bytes); }

  JsonText& begin_object() { return open('{'); }
  JsonText& end_object() { return close('}'); }
  JsonText& begin_array() { return open('['); }
  JsonText& end_array() { return close(']'); }
  // The key of the next member; the value follows with one of the calls below.
  JsonText& key(std::string_view name);

  JsonText& string(std::string_view value);
  JsonText& boolean(bool value);
  JsonText& null();
  JsonText& number(double value);
  template <std::integral T>
  requires(!std::same_as<T, bool>) JsonText& number(T value) {
    if constexpr (std::is_signed_v<T>)
      return signed_number(static_cast<int64_t>(value));
    else
      return unsigned_number(static_cast<uint64_t>(value));
  }
  // A complete JSON text (for example a dumped sub-document) as the next value.
  JsonText& raw(std::string_view json_text);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  JsonText& open(char bracket);
  JsonText& close(char bracket);
  template <class Integer>
  JsonText& integer(Integer value);
  JsonText& signed_number(int64_t value);
  JsonText& unsigned_number(uint64_t value);

  std::string out_;
  bool need_comma_ = false;  // the last thing written was a value or a closing bracket
  bool after_key_ = false;   // a key was written and waits for its value
};

}  // namespace sivo
