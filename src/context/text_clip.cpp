// Text clipping for previews and handoffs.
#include "context/text_clip.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/one_line_summary.h"
#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::context {

std::string clip_text(std::string_view text, size_t n) {
  const std::string_view t = text::trim(text);
  if (text::char_count(t) <= n) return std::string(t);
  return text::utf8_prefix_chars(t, n) + "...";
}

std::string clip_text_collapsed(std::string_view text, size_t n) {
  return text::one_line_summary(text, text::OneLineRules{.limit = n, .ellipsis_within_limit = false});
}

std::string clip_middle(std::string_view text, size_t max) {
  const size_t chars = text::char_count(text);
  if (chars <= max) return std::string(text);
  const std::string marker = fmt::format(
      "\n\n[context omitted: middle of this message was trimmed to fit the active backend context; "
      "original_chars={}, kept_chars={}]\n\n",
      chars, max);
  const size_t marker_chars = text::char_count(marker);
  const size_t room = std::max<size_t>(max > marker_chars ? max - marker_chars : 0, 128);
  const auto head = static_cast<size_t>(std::llround(static_cast<double>(room) * 0.62));
  const size_t tail = room - head;
  std::string out = text::utf8_prefix_chars(text, head);
  out += marker;
  // The last `tail` characters: skip chars - tail from the start.
  const std::string lead = text::utf8_prefix_chars(text, chars > tail ? chars - tail : 0);
  out += text.substr(lead.size());
  return out;
}

}  // namespace sivo::context
