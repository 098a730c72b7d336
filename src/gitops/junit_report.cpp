#include "gitops/junit_report.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/text.h"

namespace sivo::gitops {
namespace {

struct ParseError {
  std::string what;
};

std::string replace_backslashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_reference_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == '_' ||
         c == ':' || c == '.' || c == '-';
}

std::string_view local_name(std::string_view name) {
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// An attribute value with its character and predefined entity references decoded; nothing when a
// reference is unknown, unterminated or names no character.
std::optional<std::string> decode_value(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    if (raw[i] != '&') {
      out += raw[i++];
      continue;
    }
    const size_t semi = raw.find(';', i);
    if (semi == std::string_view::npos) return std::nullopt;
    const std::string_view ref = raw.substr(i + 1, semi - i - 1);
    if (ref == "lt")
      out += '<';
    else if (ref == "gt")
      out += '>';
    else if (ref == "amp")
      out += '&';
    else if (ref == "quot")
      out += '"';
    else if (ref == "apos")
      out += '\'';
    else if (ref.size() >= 2 && ref[0] == '#') {
      const bool hex = ref[1] == 'x';
      const std::string digits(ref.substr(hex ? 2 : 1));
      if (digits.empty() || digits.size() > 8) return std::nullopt;
      uint32_t cp = 0;
      for (char c : digits) {
        int v;
        if (c >= '0' && c <= '9')
          v = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
          v = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
          v = c - 'A' + 10;
        else
          return std::nullopt;
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
      }
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
      append_utf8(out, cp);
    } else {
      return std::nullopt;
    }
    i = semi + 1;
  }
  return out;
}

// The attributes of a testcase element that matter.
struct CaseAttributes {
  std::string classname, name;
  std::optional<std::string> file;
};

// Reads name="value" pairs; a pair that cannot be read is skipped up to the next white space.
CaseAttributes read_case_attributes(std::string_view s) {
  CaseAttributes out;
  size_t i = 0;
  auto skip_ws = [&] {
    while (i < s.size() && is_space(s[i])) ++i;
  };
  auto skip_to_next = [&] {
    while (i < s.size() && !is_space(s[i])) ++i;
  };
  while (true) {
    skip_ws();
    if (i >= s.size()) break;
    const size_t name_start = i;
    while (i < s.size() && !is_space(s[i]) && s[i] != '=') ++i;
    const std::string_view name = s.substr(name_start, i - name_start);
    skip_ws();
    if (name.empty() || i >= s.size() || s[i] != '=') {
      skip_to_next();
      continue;
    }
    ++i;
    skip_ws();
    if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) {
      skip_to_next();
      continue;
    }
    const char quote = s[i++];
    const size_t end = s.find(quote, i);
    if (end == std::string_view::npos) break;
    const std::string_view raw = s.substr(i, end - i);
    i = end + 1;
    const auto decoded = decode_value(raw);
    if (name == "classname")
      out.classname = decoded.value_or("");
    else if (name == "name")
      out.name = decoded.value_or("");
    else if (name == "file")
      out.file = decoded ? std::optional(replace_backslashes(*decoded)) : std::nullopt;
  }
  return out;
}

class ReportReader {
 public:
  ReportReader(std::string_view text, std::string_view test_file) : s_(text) {
    slash_path_ = replace_backslashes(std::string(test_file));
    std::string stem =
        slash_path_.ends_with(".py") ? slash_path_.substr(0, slash_path_.size() - 3) : slash_path_;
    module_ = stem;
    for (char& c : module_)
      if (c == '/') c = '.';
    if (s_.starts_with("\xEF\xBB\xBF")) s_.remove_prefix(3);
  }

  std::vector<JunitCaseResult> read() {
    while (pos_ < s_.size()) {
      if (s_[pos_] == '<')
        markup();
      else
        text();
    }
    return std::move(cases_);
  }

 private:
  [[noreturn]] void error(std::string what) const {
    throw ParseError{fmt::format("{} at byte {}", what, pos_)};
  }

  bool belongs(const CaseAttributes& a) const {
    return (a.file && *a.file == slash_path_) || a.classname == module_ ||
           a.classname.starts_with(module_ + ".");
  }

  void text() {
    const size_t end = std::min(s_.find('<', pos_), s_.size());
    for (size_t i = pos_; i < end; ++i) {
      if (s_[i] != '&') continue;
      size_t j = i + 1;
      while (j < end && is_reference_char(s_[j])) ++j;
      if (j == i + 1 || j >= end || s_[j] != ';') {
        pos_ = i;
        error("a bare '&' in text");
      }
    }
    pos_ = end;
  }

  void skip_past(std::string_view closing, const char* what) {
    const size_t end = s_.find(closing, pos_);
    if (end == std::string_view::npos) error(fmt::format("the input ends inside {}", what));
    pos_ = end + closing.size();
  }

  void markup() {
    const std::string_view rest = s_.substr(pos_);
    if (rest.starts_with("<!--")) {
      pos_ += 4;
      return skip_past("-->", "a comment");
    }
    if (rest.starts_with("<![CDATA[")) {
      pos_ += 9;
      return skip_past("]]>", "a CDATA section");
    }
    if (rest.starts_with("<?")) {
      pos_ += 2;
      return skip_past("?>", "a processing instruction");
    }
    if (rest.starts_with("<!")) return doctype();
    if (rest.starts_with("</")) return end_tag();
    start_tag();
  }

  void doctype() {
    int depth = 0;
    char quote = 0;
    for (size_t i = pos_ + 2; i < s_.size(); ++i) {
      const char c = s_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++depth;
      } else if (c == ']') {
        --depth;
      } else if (c == '>' && depth <= 0) {
        pos_ = i + 1;
        return;
      }
    }
    error("the input ends inside a document type declaration");
  }

  void end_tag() {
    const size_t close = s_.find('>', pos_);
    if (close == std::string_view::npos) error("the input ends inside an end tag");
    const std::string_view name = text::trim(s_.substr(pos_ + 2, close - pos_ - 2));
    if (open_.empty()) error(fmt::format("end tag </{}> without an open element", name));
    if (open_.back() != name) error(fmt::format("end tag </{}> does not close <{}>", name, open_.back()));
    open_.pop_back();
    pos_ = close + 1;
    if (local_name(name) == "testcase") {
      if (in_case_ && matched_) cases_.push_back({pending_, !failed_});
      if (in_case_ && matched_) pending_.clear();
      in_case_ = matched_ = failed_ = false;
    }
  }

  void start_tag() {
    size_t i = pos_ + 1;
    while (i < s_.size() && !is_space(s_[i]) && s_[i] != '/' && s_[i] != '>') ++i;
    const std::string_view name = s_.substr(pos_ + 1, i - pos_ - 1);
    if (i >= s_.size()) error("the input ends inside a tag");
    if (name.empty()) error("a tag without a name");
    char quote = 0;
    size_t close = std::string_view::npos;
    for (size_t j = i; j < s_.size(); ++j) {
      const char c = s_[j];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        close = j;
        break;
      } else if (c == '<') {
        pos_ = j;
        error("'<' inside a tag");
      }
    }
    if (close == std::string_view::npos) error("the input ends inside a tag");
    const bool empty_element = s_[close - 1] == '/';
    const std::string_view attrs = s_.substr(i, close - i - (empty_element ? 1 : 0));
    pos_ = close + 1;
    const std::string_view local = local_name(name);
    if (local == "testcase") {
      const CaseAttributes a = read_case_attributes(attrs);
      const bool in = belongs(a);
      if (empty_element) {
        if (in) cases_.push_back({a.classname + "::" + a.name, true});
      } else {
        matched_ = in;
        pending_ = a.classname + "::" + a.name;
        in_case_ = true;
        failed_ = false;
      }
    } else if ((local == "failure" || local == "error" || local == "skipped") && in_case_) {
      failed_ = true;
    }
    if (!empty_element) open_.emplace_back(name);
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string slash_path_, module_;
  std::vector<std::string> open_;
  std::vector<JunitCaseResult> cases_;
  bool in_case_ = false, matched_ = false, failed_ = false;
  std::string pending_;
};

}  // namespace

Result<std::vector<JunitCaseResult>> read_junit_report_text(std::string_view text,
                                                            std::string_view test_file) {
  try {
    return ReportReader(text, test_file).read();
  } catch (const ParseError& e) {
    return fail("junit report parse error: " + e.what);
  }
}

Result<std::vector<JunitCaseResult>> read_junit_report(const std::filesystem::path& report_path,
                                                       std::string_view test_file) {
  auto unreadable = [](const std::string& why) {
    return fail("junit report unreadable (" + why +
                ") - pytest did not finish writing it (os._exit / crash?)");
  };
  std::ifstream in(report_path, std::ios::binary);
  if (!in) return unreadable(fmt::format("{}: {}", report_path.string(), std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return unreadable(fmt::format("{}: read failed", report_path.string()));
  const std::string text = ss.str();
  if (!text::is_valid_utf8(text)) return unreadable("stream did not contain valid UTF-8");
  return read_junit_report_text(text, test_file);
}

}  // namespace sivo::gitops
