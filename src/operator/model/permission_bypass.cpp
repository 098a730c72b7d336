#include "operator/model/permission_bypass.h"

#include "core/env_table.h"

namespace sivo::operator_ {

std::chrono::seconds permission_bypass_window(const Env& env) {
  return env::seconds(env, "SIVO_PERMISSION_BYPASS_SECS");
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
