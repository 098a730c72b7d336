// Text helpers: UTF-8 decoding, character counts and cuts, case, line splitting and the quoted
// form used in log lines.
#include "core/text.h"

#include <fmt/format.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/utypes.h>

#include <cstdint>

#include "core/text_scan.h"

namespace sivo::text {
namespace {

// One step of decoding: a well-formed scalar value, or a maximal ill-formed subpart.
struct Step {
  char32_t cp;  // U+FFFD when !ok
  size_t len;   // bytes consumed, at least 1
  bool ok;
};

// Decodes at s[i] following the well-formed byte sequences of the Unicode standard (Table 3-7):
// the second byte's range depends on the lead byte, which rules out overlong forms, surrogates
// and values above U+10FFFF. On failure the bytes that could still have begun a valid sequence
// are consumed together, so each ill-formed subpart counts once.
Step decode(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return {0xFFFD, k, false};
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return {0xFFFD, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len, true};
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Byte length of the first `n` characters of `s` (all of it when shorter).
size_t prefix_bytes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t chars = 0; chars < n && i < s.size(); ++chars) i += decode(s, i).len;
  return i;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const Step st = decode(s, begin);
    if (!st.ok || !is_unicode_space(st.cp)) break;
    begin += st.len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the previous sequence.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const Step st = decode(s, start);
    if (!st.ok || start + st.len != end || !is_unicode_space(st.cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string to_lower(std::string_view s) {
  if (is_ascii(s)) return ascii_lower(s);
  const std::string valid = lossy_utf8(s);
  std::string out;
  out.reserve(valid.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // The root locale ("") gives the language-neutral mappings, so the result does not depend on
  // the machine's locale (no Turkish dotless i surprises).
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())), sink,
                            nullptr, status);
  if (U_FAILURE(status)) return valid;  // only on allocation failure; better unchanged than empty
  return out;
}

std::string to_upper(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  const std::string valid = lossy_utf8(s);
  std::string out;
  out.reserve(valid.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToUpper("", 0, icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())), sink,
                            nullptr, status);
  if (U_FAILURE(status)) return valid;
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Step st = decode(s, i);
    if (!st.ok) return false;
    i += st.len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  // Streamed replies pass every line through here: valid stretches are copied whole rather than
  // a character at a time.
  std::string out;
  out.reserve(bytes.size());
  size_t run = 0;  // start of the valid bytes not copied yet
  for (size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Step st = decode(bytes, i);
    if (!st.ok) {
      out.append(bytes.substr(run, i - run));
      append_utf8(out, 0xFFFD);
      run = i + st.len;
    }
    i += st.len;
  }
  out.append(bytes.substr(run));
  return out;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += decode(s, i).len;
  return n;
}

std::string utf8_prefix_chars(std::string_view s, size_t n) {
  return std::string(s.substr(0, prefix_bytes(s, n)));
}

std::string utf8_safe_cut_bytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  size_t i = 0;
  while (i < s.size()) {
    const size_t len = decode(s, i).len;
    if (i + len > max_bytes) break;
    i += len;
  }
  return std::string(s.substr(0, i));
}

std::string truncate_chars_marked(std::string_view s, size_t max_chars) {
  const size_t keep = prefix_bytes(s, max_chars);
  if (keep == s.size()) return std::string(s);
  const size_t left_out = char_count(s.substr(keep));
  return fmt::format("{}\u2026[truncated {} chars]", s.substr(0, keep), left_out);
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    const size_t next = end == std::string_view::npos ? s.size() : end + 1;
    if (end == std::string_view::npos) end = s.size();
    std::string_view line = s.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = next;
  }
  return lines;
}

std::string quoted_escaped(std::string_view s) {
  const std::string valid = lossy_utf8(s);
  std::string out;
  out.reserve(valid.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < valid.size();) {
    const Step st = decode(valid, i);
    const char32_t c = st.cp;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        else
          out.append(valid, i, st.len);
    }
    i += st.len;
  }
  out.push_back('"');
  return out;
}

std::string collapse_white_space(std::string_view s) {
  std::string out;
  bool pending_space = false;
  for (size_t i = 0; i < s.size();) {
    const Step st = decode(s, i);
    if (st.ok && is_unicode_space(st.cp)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(s.substr(i, st.len));
    }
    i += st.len;
  }
  return out;
}

}  // namespace sivo::text
