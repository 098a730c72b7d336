#include "core/json_text.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/json.h"

namespace sivo {
namespace {

// Printable ASCII other than the quote and the backslash is written as it stands; anything else
// (control characters, UTF-8 sequences, invalid bytes) goes through the one serialiser.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// The high bit of each byte of `w` that is zero (and possibly of bytes above one that is): enough
// to tell whether there is any.
constexpr uint64_t zero_bytes(uint64_t w) { return (w - kOnes) & ~w & kHighs; }

}  // namespace

// Eight bytes at a time: a byte below 0x20 or from 0x7F up, a quote or a backslash sets a high bit.
// A report writes some hundred keys and values; this is most of the cost of writing them.
bool json_plain_ascii(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const uint64_t special = ((w - kOnes * 0x20) & ~w) | w | zero_bytes(w ^ (kOnes * 0x7F)) |
                             zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\'));
    if (special & kHighs) return false;
  }
  for (; i < s.size(); ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    if (u < 0x20 || u >= 0x7F || u == '"' || u == '\\') return false;
  }
  return true;
}

void append_json_string(std::string& out, std::string_view s) {
  if (json_plain_ascii(s)) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  out += dump_json(nlohmann::json(std::string(s)));
}

void JsonText::separate() {
  if (after_key_)
    after_key_ = false;
  else if (need_comma_)
    out_ += ',';
}

JsonText& JsonText::open(char bracket) {
  separate();
  out_ += bracket;
  need_comma_ = false;
  return *this;
}

JsonText& JsonText::close(char bracket) {
  out_ += bracket;
  need_comma_ = true;
  return *this;
}

JsonText& JsonText::key(std::string_view name) {
  separate();
  append_json_string(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonText& JsonText::string(std::string_view value) {
  separate();
  append_json_string(out_, value);
  need_comma_ = true;
  return *this;
}

JsonText& JsonText::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  need_comma_ = true;
  return *this;
}

JsonText& JsonText::null() {
  separate();
  out_ += "null";
  need_comma_ = true;
  return *this;
}

JsonText& JsonText::number(double value) {
  separate();
  // The serialiser's own shortest round-trip form (and null for what JSON cannot hold).
  out_ += dump_json(nlohmann::json(value));
  need_comma_ = true;
  return *this;
}

template <class Integer>
JsonText& JsonText::integer(Integer value) {
  separate();
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
  need_comma_ = true;
  return *this;
}

JsonText& JsonText::signed_number(int64_t value) { return integer(value); }

JsonText& JsonText::unsigned_number(uint64_t value) { return integer(value); }

JsonText& JsonText::raw(std::string_view json_text) {
  separate();
  out_ += json_text;
  need_comma_ = true;
  return *this;
}

}  // namespace sivo
