#include "chat/state/pinned_identity.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"

namespace sivo::chat {

std::string PinnedIdentity::get(const std::function<std::string()>& compute) {
  std::lock_guard lock(mutex_);
  if (!text_) {
    text_ = compute ? compute() : std::string();
    log::out(
        fmt::format("[Chat] identity injection pinned for this process: {} chars", text::char_count(*text_)));
  }
  return *text_;
}

}  // namespace sivo::chat
