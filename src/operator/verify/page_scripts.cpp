#include "operator/verify/page_scripts.h"

#include <algorithm>
#include <array>

#include "core/text.h"

namespace sivo::operator_::verify {
namespace {

constexpr std::string_view kOpen = "<script";
constexpr std::string_view kClose = "</script>";

// The white space of markup: space, tab, line feed, form feed, carriage return.
bool is_markup_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_markup_space(std::string_view s) {
  while (!s.empty() && is_markup_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_markup_space(s.back())) s.remove_suffix(1);
  return s;
}

// The MIME names a browser runs as a classic script; a name with parameters is none of them.
constexpr std::array<std::string_view, 16> kJavaScriptTypes = {
    "application/ecmascript", "application/javascript", "application/x-ecmascript",
    "application/x-javascript", "text/ecmascript", "text/javascript", "text/javascript1.0",
    "text/javascript1.1", "text/javascript1.2", "text/javascript1.3", "text/javascript1.4",
    "text/javascript1.5", "text/jscript", "text/livescript", "text/x-ecmascript", "text/x-javascript",
};

enum class ScriptKind { classic, module, data };

ScriptKind kind_of(std::string_view open_tag) {
  const auto type = script_tag_attribute(open_tag, "type");
  if (!type) return ScriptKind::classic;
  const std::string value = text::ascii_lower(trim_markup_space(*type));
  if (value.empty() || std::ranges::find(kJavaScriptTypes, value) != kJavaScriptTypes.end())
    return ScriptKind::classic;
  return value == "module" ? ScriptKind::module : ScriptKind::data;
}

}  // namespace

std::optional<std::string> script_tag_attribute(std::string_view open_tag, std::string_view name) {
  // The attributes start after the element name and end before the closing ">".
  std::string_view tag = open_tag;
  if (tag.size() >= kOpen.size() && text::ascii_lower(tag.substr(0, kOpen.size())) == kOpen)
    tag.remove_prefix(kOpen.size());
  if (!tag.empty() && tag.back() == '>') tag.remove_suffix(1);
  size_t i = 0;
  while (i < tag.size()) {
    while (i < tag.size() && (is_markup_space(tag[i]) || tag[i] == '/')) ++i;
    if (i >= tag.size()) break;
    const size_t name_start = i++;  // a leading "=" is part of the name
    while (i < tag.size() && !is_markup_space(tag[i]) && tag[i] != '/' && tag[i] != '=') ++i;
    const std::string found = text::ascii_lower(tag.substr(name_start, i - name_start));
    size_t j = i;
    while (j < tag.size() && is_markup_space(tag[j])) ++j;
    std::string_view value;
    if (j < tag.size() && tag[j] == '=') {
      ++j;
      while (j < tag.size() && is_markup_space(tag[j])) ++j;
      if (j < tag.size() && (tag[j] == '"' || tag[j] == '\'')) {
        const size_t close = tag.find(tag[j], j + 1);
        value = tag.substr(j + 1, close == std::string_view::npos ? std::string_view::npos : close - j - 1);
        i = close == std::string_view::npos ? tag.size() : close + 1;
      } else {
        size_t end = j;
        while (end < tag.size() && !is_markup_space(tag[end])) ++end;
        value = tag.substr(j, end - j);
        i = end;
      }
    }
    if (found == name) return std::string(value);
  }
  return std::nullopt;
}

std::vector<PageScriptElement> read_page_scripts(std::string_view page, ScriptElements which) {
  const std::string lower = text::ascii_lower(page);
  std::vector<PageScriptElement> out;
  size_t pos = 0;
  size_t line = 1, line_counted_to = 0;
  while (true) {
    const size_t open = lower.find(kOpen, pos);
    if (open == std::string::npos) break;
    const size_t after = open + kOpen.size();
    if (after >= lower.size()) break;
    if (const char c = lower[after]; !is_markup_space(c) && c != '>' && c != '/') {
      pos = after;  // "<scripts", "<script-x": another element
      continue;
    }
    const size_t gt = lower.find('>', after);
    if (gt == std::string::npos) break;
    const size_t close = lower.find(kClose, gt + 1);
    if (close == std::string::npos) break;
    pos = close + kClose.size();
    PageScriptElement element;
    element.open_tag = page.substr(open, gt + 1 - open);
    const ScriptKind kind = kind_of(element.open_tag);
    if (kind == ScriptKind::data) continue;
    element.body = page.substr(gt + 1, close - gt - 1);
    element.external = script_tag_attribute(element.open_tag, "src").has_value();
    if (which == ScriptElements::inline_code && (element.external || text::trim(element.body).empty()))
      continue;
    element.tag_start = open;
    element.body_start = gt + 1;
    element.body_end = close;
    element.element_end = pos;
    line += static_cast<size_t>(std::count(page.begin() + static_cast<ptrdiff_t>(line_counted_to),
                                           page.begin() + static_cast<ptrdiff_t>(gt + 1), '\n'));
    line_counted_to = gt + 1;
    element.line = line;
    element.module = kind == ScriptKind::module;
    out.push_back(element);
  }
  return out;
}

size_t closing_bracket_end(std::string_view code, size_t from, char open, char close, bool skip_comments) {
  constexpr size_t npos = std::string_view::npos;
  const size_t first = code.find(open, from);
  if (first == npos) return npos;
  int depth = 0;
  for (size_t i = first; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"' || c == '\'' || c == '`') {
      for (++i; i < code.size() && code[i] != c; ++i)
        if (code[i] == '\\') ++i;
      continue;
    }
    if (skip_comments && c == '/' && i + 1 < code.size() && code[i + 1] == '/') {
      i = code.find('\n', i);
      if (i == npos) return npos;
      continue;
    }
    if (skip_comments && c == '/' && i + 1 < code.size() && code[i + 1] == '*') {
      i = code.find("*/", i + 2);
      if (i == npos) return npos;
      ++i;
      continue;
    }
    if (c == open) ++depth;
    if (c == close && --depth == 0) return i + 1;
  }
  return npos;
}

}  // namespace sivo::operator_::verify
