#include "db/stores/workspace_names.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/text.h"

namespace sivo::db {
namespace {

bool is_kept_name_char(unsigned char c) {
  return (c < 0x80 && std::isalnum(c)) || c == ' ' || c == '&' || c == '\'' || c == ',' || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

std::string clean_display_name(std::string_view name) {
  std::string kept;
  for (size_t i = 0; i < name.size();) {
    const unsigned char lead = static_cast<unsigned char>(name[i]);
    size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    len = std::min(len, name.size() - i);
    if (len == 1 && is_kept_name_char(lead)) {
      kept += static_cast<char>(lead);
    } else if (!kept.ends_with(' ')) {
      kept += ' ';
    }
    i += len;
  }
  std::string collapsed = text::collapse_white_space(kept);
  const auto strip = [](char c) { return c == ',' || c == '-' || c == '.' || c == ' '; };
  size_t first = 0;
  while (first < collapsed.size() && strip(collapsed[first])) ++first;
  size_t last = collapsed.size();
  while (last > first && strip(collapsed[last - 1])) --last;
  std::string out = collapsed.substr(first, last - first);
  // Only ASCII is left, so characters are bytes here.
  if (out.size() > kMaxDisplayNameChars) out.resize(kMaxDisplayNameChars);
  while (out.ends_with(' ')) out.pop_back();
  return out;
}

std::string work_family(std::string_view name) {
  std::string_view trimmed = text::trim(name);
  const size_t space = trimmed.rfind(' ');
  if (space != std::string_view::npos) {
    const std::string_view head = text::trim(trimmed.substr(0, space));
    const std::string_view tail = trimmed.substr(space + 1);
    int number = 0;
    const auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), number);
    const bool all_digits = !tail.empty() && tail.find_first_not_of("0123456789") == std::string_view::npos;
    if (all_digits && ec == std::errc() && end == tail.data() + tail.size() && number >= 2 && number <= 50 &&
        !head.empty())
      trimmed = head;
  }
  return text::to_lower(trimmed);
}

std::string workspace_status_words(std::string_view status) {
  const std::string s = text::to_lower(text::trim(status));
  if (s == "done" || s == "complete" || s == "completed") return "done";
  if (s == "partial" || s == "incomplete") return "partly done";
  if (s == "error" || s == "failed") return "failed";
  if (s == "cancelled" || s == "canceled") return "cancelled";
  if (s == "interrupted") return "interrupted";
  if (s == "needs-input" || s == "needs_input") return "waiting on an answer";
  if (s == "running") return "running";
  if (s.empty()) return "not known";
  return "in progress";
}

std::optional<std::string> extract_tag_text(std::string_view html, std::string_view tag) {
  // ASCII lower-casing keeps every byte offset, so positions found in the copy cut the original
  // on character boundaries.
  const std::string lower = text::ascii_lower(html);
  const std::string lower_tag = text::ascii_lower(tag);
  const size_t open = lower.find("<" + lower_tag);
  if (open == std::string::npos) return std::nullopt;
  const size_t open_end = lower.find('>', open);
  if (open_end == std::string::npos) return std::nullopt;
  const size_t close = lower.find("</" + lower_tag, open_end);
  if (close == std::string::npos) return std::nullopt;
  const std::string_view inner = html.substr(open_end + 1, close - open_end - 1);
  std::string without_tags;
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '<') {
      without_tags += inner[i];
      continue;
    }
    const size_t gt = inner.find('>', i);
    if (gt == std::string_view::npos) break;
    i = gt;
  }
  std::string out = text::collapse_white_space(without_tags);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace sivo::db
