// Clipping of tool and command output for the main chat.
#include "core/chat_clip.h"

#include "core/redact.h"
#include "core/text.h"

namespace sivo::redact {
namespace {

bool has_chat_marker(std::string_view line) {
  const std::string lower = text::ascii_lower(line);
  for (std::string_view marker : kChatLineMarkers)
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

}  // namespace

std::string clip_output_for_chat(std::string_view text) {
  const std::vector<std::string_view> lines = text::split_lines(text);
  std::string out;
  for (size_t i = 0; i < lines.size() && i < kChatMaxLines; ++i) {
    if (i > 0) out.push_back('\n');
    if (has_chat_marker(lines[i]))
      out.append(kRedactedLine);
    else
      out.append(text::utf8_prefix_chars(lines[i], kChatMaxLineChars));
  }
  if (lines.size() > kChatMaxLines || text::char_count(text) > kChatNoteAfterChars) out.append(kChatClipNote);
  return text::utf8_prefix_chars(out, kChatMaxChars);
}

}  // namespace sivo::redact
