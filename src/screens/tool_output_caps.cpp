#include "screens/tool_output_caps.h"

#include <algorithm>

#include "tools/tool_registry.h"

namespace sivo::screens {
namespace {

bool continuation(std::string_view s, size_t at) {
  return at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80;
}

size_t boundary_at_or_before(std::string_view s, size_t at) {
  at = std::min(at, s.size());
  while (at > 0 && continuation(s, at)) --at;
  return at;
}

size_t boundary_at_or_after(std::string_view s, size_t at) {
  while (continuation(s, at)) ++at;
  return std::min(at, s.size());
}

size_t count_lines(std::string_view s) {
  if (s.empty()) return 0;
  const auto breaks = static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
  return s.back() == '\n' ? breaks : breaks + 1;
}

struct Cut {
  std::string_view head, tail;
  size_t total, head_lines, tail_lines, omitted;
};

Cut cut(std::string_view text, size_t head_end, size_t tail_start) {
  Cut c{text.substr(0, head_end), text.substr(tail_start), count_lines(text), 0, 0, 0};
  c.head_lines = count_lines(c.head);
  c.tail_lines = count_lines(c.tail);
  c.omitted = c.total > c.head_lines + c.tail_lines ? c.total - c.head_lines - c.tail_lines : 0;
  return c;
}

}  // namespace

std::string truncate_tool_output(std::string_view text, bool shell_output) {
  const size_t n = text.size();
  if (n <= kToolOutputCapBytes) return std::string(text);
  const size_t head_end = boundary_at_or_before(text, std::min<size_t>(n, shell_output ? 3000 : 5000));
  const size_t tail_len = std::min<size_t>(n - head_end, 2000);
  const Cut c = cut(text, head_end, boundary_at_or_after(text, n - tail_len));
  return std::string(c.head) + "\n\n[truncated, showing first " + std::to_string(c.head_lines) + " lines and last " +
         std::to_string(c.tail_lines) + " lines of " + std::to_string(c.total) + " total (" + std::to_string(n) +
         " bytes). " + std::to_string(c.omitted) + " lines omitted.]\n\n" + std::string(c.tail);
}

std::string clip_tool_output_by_limit(std::string_view tool, std::string_view text) {
  const uint64_t limit = tools::tool_max_output_chars(tool);
  const size_t n = text.size();
  if (n <= limit) return std::string(text);
  const size_t head_end = boundary_at_or_before(text, std::min<uint64_t>(n, limit * 2 / 3));
  const size_t tail_start = boundary_at_or_after(text, n < limit / 5 ? 0 : n - limit / 5);
  const Cut c = cut(text, head_end, std::max(tail_start, head_end));
  return std::string(c.head) + "\n\n[auto-truncated by tool limit (" + std::to_string(limit) +
         " chars): showing first " + std::to_string(c.head_lines) + " and last " + std::to_string(c.tail_lines) +
         " of " + std::to_string(c.total) + " lines. " + std::to_string(c.omitted) + " lines omitted.]\n\n" +
         std::string(c.tail);
}

}  // namespace sivo::screens
