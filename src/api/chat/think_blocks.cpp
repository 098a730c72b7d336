#include "api/chat/think_blocks.h"

namespace sivo::api::chat {

std::string strip_think_blocks(std::string_view text) {
  constexpr std::string_view kOpen = "<think>";
  constexpr std::string_view kClose = "</think>";
  if (text.find(kOpen) == std::string_view::npos) {
    const size_t close = text.rfind(kClose);
    if (close == std::string_view::npos) return std::string(text);
    std::string_view rest = text.substr(close + kClose.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' ||
                             rest.front() == '\r' || rest.front() == '\f' || rest.front() == '\v'))
      rest.remove_prefix(1);
    return std::string(rest);
  }
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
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

}  // namespace sivo::api::chat
