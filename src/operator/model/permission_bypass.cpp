#include "operator/model/permission_bypass.h"

namespace sivo::operator_ {

std::chrono::seconds permission_bypass_window(const Env& env) {
  const auto value = env::whole_number(env, "SIVO_PERMISSION_BYPASS_SECS");
  if (!value || *value < 1 || *value > 300) return std::chrono::seconds(300);
  return std::chrono::seconds(*value);
}

uint64_t PermissionBypass::enable(TimePoint until) {
  std::lock_guard lock(mutex_);
  until_ = until;
  return ++generation_;
}

void PermissionBypass::disable() {
  std::lock_guard lock(mutex_);
  until_.reset();
  ++generation_;
}

bool PermissionBypass::active(TimePoint now) const {
  std::lock_guard lock(mutex_);
  return until_ && now < *until_;
}

bool PermissionBypass::expire(uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation != generation_ || !until_) return false;
  until_.reset();
  return true;
}

}  // namespace sivo::operator_
