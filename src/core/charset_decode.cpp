#include "core/charset_decode.h"

#include <unicode/ucnv.h>

#include <array>
#include <memory>
#include <vector>

#include "core/text.h"

namespace sivo {
namespace {

enum class Decoder { utf8, utf16le, utf16be, windows1252, other };

// The labels the Encoding Standard folds onto the decoders written out here; any other label is
// handed to ICU, which knows the remaining legacy encodings under their standard names.
Decoder decoder_for(const std::string& label) {
  static constexpr std::array kUtf8 = {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8",
                                       "x-unicode20utf8"};
  static constexpr std::array kWindows1252 = {
      "ansi_x3.4-1968", "ascii",        "cp1252",   "cp819",      "csisolatin1",     "ibm819", "iso-8859-1",
      "iso-ir-100",     "iso8859-1",    "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1",     "latin1",
      "us-ascii",       "windows-1252", "x-cp1252"};
  static constexpr std::array kUtf16le = {"csunicode",   "iso-10646-ucs-2", "ucs-2",   "unicode",
                                          "unicodefeff", "utf-16",          "utf-16le"};
  for (const char* name : kUtf8) {
    if (label == name) return Decoder::utf8;
  }
  for (const char* name : kWindows1252) {
    if (label == name) return Decoder::windows1252;
  }
  for (const char* name : kUtf16le) {
    if (label == name) return Decoder::utf16le;
  }
  if (label == "unicodefffe" || label == "utf-16be") return Decoder::utf16be;
  return Decoder::other;
}

std::string decode_windows1252(std::string_view bytes) {
  // 0x80-0x9F are the printable additions of windows-1252; the rest is Latin-1.
  static constexpr std::array<char16_t, 32> kHigh = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char byte : bytes) {
    if (byte >= 0x80 && byte <= 0x9F) {
      text::append_utf8(out, kHigh[byte - 0x80]);
    } else {
      text::append_utf8(out, byte);
    }
  }
  return out;
}

std::string decode_utf16(std::string_view bytes, bool little_endian) {
  std::string out;
  size_t i = 0;
  auto unit_at = [&](size_t at) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[at]);
    const auto b = static_cast<unsigned char>(bytes[at + 1]);
    return little_endian ? char16_t(a | (b << 8)) : char16_t((a << 8) | b);
  };
  while (i + 1 < bytes.size()) {
    const char16_t unit = unit_at(i);
    i += 2;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        const char16_t low = unit_at(i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 2;
          text::append_utf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
          continue;
        }
      }
      text::append_utf8(out, 0xFFFD);
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      text::append_utf8(out, 0xFFFD);
    } else {
      text::append_utf8(out, unit);
    }
  }
  if (i < bytes.size()) text::append_utf8(out, 0xFFFD);  // a lone trailing byte
  return out;
}

std::string decode_with_icu(std::string_view bytes, const std::string& label) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, void (*)(UConverter*)> converter(ucnv_open(label.c_str(), &status), ucnv_close);
  if (U_FAILURE(status) || !converter) return text::lossy_utf8(bytes);
  std::vector<UChar> units(bytes.size() * 2 + 16);
  status = U_ZERO_ERROR;
  const int32_t length = ucnv_toUChars(converter.get(), units.data(), int32_t(units.size()), bytes.data(),
                                       int32_t(bytes.size()), &status);
  if (U_FAILURE(status)) return text::lossy_utf8(bytes);
  std::string utf16_little;
  utf16_little.reserve(size_t(length) * 2);
  for (int32_t k = 0; k < length; ++k) {
    utf16_little.push_back(char(units[k] & 0xFF));
    utf16_little.push_back(char(units[k] >> 8));
  }
  return decode_utf16(utf16_little, true);
}

}  // namespace

std::string charset_parameter(std::string_view content_type) {
  size_t at = 0;
  while ((at = content_type.find(';', at)) != std::string_view::npos) {
    ++at;
    std::string_view rest = text::trim(content_type.substr(at));
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos) continue;
    if (text::ascii_lower(text::trim(rest.substr(0, eq))) != "charset") continue;
    std::string_view value = text::trim(rest.substr(eq + 1));
    value = value.substr(0, value.find(';'));
    value = text::trim(value);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

std::string decode_charset_text(std::string_view bytes, std::string_view label) {
  // A byte-order mark wins over the declared label.
  if (bytes.starts_with("\xEF\xBB\xBF")) return text::lossy_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), true);
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), false);
  const std::string name = text::ascii_lower(text::trim(label));
  switch (decoder_for(name)) {
    case Decoder::utf8:
      return text::lossy_utf8(bytes);
    case Decoder::windows1252:
      return decode_windows1252(bytes);
    case Decoder::utf16le:
      return decode_utf16(bytes, true);
    case Decoder::utf16be:
      return decode_utf16(bytes, false);
    case Decoder::other:
      break;
  }
  // Only labels of the standard's other legacy encodings go to ICU; "replacement" and unknown
  // labels decode as UTF-8.
  static constexpr std::array kLegacy = {
      "iso-8859-2",   "iso-8859-3",   "iso-8859-4",   "iso-8859-5",   "iso-8859-6",   "iso-8859-7",
      "iso-8859-8",   "iso-8859-10",  "iso-8859-13",  "iso-8859-14",  "iso-8859-15",  "iso-8859-16",
      "koi8-r",       "koi8-u",       "windows-1250", "windows-1251", "windows-1253", "windows-1254",
      "windows-1255", "windows-1256", "windows-1257", "windows-1258", "shift_jis",    "euc-jp",
      "iso-2022-jp",  "euc-kr",       "gbk",          "gb18030",      "big5",         "ibm866",
      "macintosh",    "windows-874"};
  for (const char* known : kLegacy) {
    if (name == known) return decode_with_icu(bytes, name);
  }
  return text::lossy_utf8(bytes);
}

}  // namespace sivo
