// Think blocks and chat-template control tokens removed from a complete text.
#include "chat/reply/think_blocks.h"

#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::chat {
namespace {

constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

// A token name is what stands between "<|" and "|>": no white space and no other token inside.
bool is_token_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c == '<' || c == ' ' || c == '\n' || c == '\t' || c == '\r') return false;
  }
  return true;
}

}  // namespace

std::string strip_think_blocks(std::string_view text) {
  if (text.find(kOpen) == std::string_view::npos) {
    const size_t last_close = text.rfind(kClose);
    if (last_close != std::string_view::npos)
      return std::string(text::trim_start(text.substr(last_close + kClose.size())));
  }
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t open = text.find(kOpen, pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    const size_t close = text.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) break;
    pos = close + kClose.size();
  }
  return out;
}

std::string strip_special_tokens(std::string_view text) {
  std::string s(text);
  size_t search = 0;
  while (true) {
    const size_t open = s.find("<|", search);
    if (open == std::string::npos) break;
    const size_t close = s.find("|>", open + 2);
    if (close == std::string::npos) break;
    const std::string name = s.substr(open + 2, close - open - 2);
    if (!is_token_name(name)) {
      search = open + 2;
      continue;
    }
    const size_t token_end = close + 2;
    size_t remove_end = token_end;
    if (name.ends_with("_start")) {
      const std::string end_marker = "<|" + name.substr(0, name.size() - 6) + "_end|>";
      if (const size_t at = s.find(end_marker, token_end); at != std::string::npos)
        remove_end = at + end_marker.size();
    } else if (!name.starts_with("/")) {
      const std::string end_marker = "<|/" + name + "|>";
      if (const size_t at = s.find(end_marker, token_end); at != std::string::npos)
        remove_end = at + end_marker.size();
    }
    s.erase(open, remove_end - open);
    search = open;
  }
  text::squeeze_blank_lines(s);
  return std::string(text::trim(s));
}

}  // namespace sivo::chat
