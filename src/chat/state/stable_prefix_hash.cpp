#include "chat/state/stable_prefix_hash.h"

#include <mutex>

namespace sivo::chat {

bool StablePrefixHash::note(const std::optional<std::string>& hash) {
  if (!hash) return false;
  std::unique_lock lock(mutex_);
  const bool unchanged = last_.has_value() && *last_ == *hash;
  last_ = *hash;
  return unchanged;
}

std::optional<std::string> StablePrefixHash::last() const {
  std::shared_lock lock(mutex_);
  return last_;
}

void StablePrefixHash::reset() {
  std::unique_lock lock(mutex_);
  last_.reset();
}

}  // namespace sivo::chat
