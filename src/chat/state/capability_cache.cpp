#include "chat/state/capability_cache.h"

namespace sivo::chat {

std::optional<std::optional<std::string>> CapabilityCache::lookup(int64_t now_secs) const {
  std::lock_guard lock(mutex_);
  if (time_ == 0) return std::nullopt;
  const int64_t age = now_secs > time_ ? now_secs - time_ : 0;
  if (age > kFreshSecs) return std::nullopt;
  return section_;
}

void CapabilityCache::store(int64_t now_secs, std::optional<std::string> section) {
  std::lock_guard lock(mutex_);
  time_ = now_secs;
  section_ = std::move(section);
}

}  // namespace sivo::chat
