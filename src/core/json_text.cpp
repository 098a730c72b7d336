#include "core/json_text.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/json.h"

namespace sivo {
namespace {

// Printable ASCII other than the quote and the backslash is written as it stands; anything else
// (control characters, UTF-8 sequences, invalid bytes) goes through the one serialiser.
// Without an early exit the loop has no branch per character: keys and values are short, and a
// report writes many of them.
bool plain_ascii(std::string_view s) {
  bool other = false;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    other |= (u < 0x20) | (u >= 0x7F) | (c == '"') | (c == '\\');
  }
  return !other;
}

void append_string(std::string& out, std::string_view s) {
  if (plain_ascii(s)) {
    const size_t at = out.size();
    out.resize(at + s.size() + 2);
    char* into = out.data() + at;
    into[0] = '"';
    s.copy(into + 1, s.size());
    into[s.size() + 1] = '"';
    return;
  }
  out += dump_json(nlohmann::json(std::string(s)));
}

}  // namespace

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
  append_string(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonText& JsonText::string(std::string_view value) {
  separate();
  append_string(out_, value);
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
