// The owner's permissions bypass: for a bounded window the tool executor's rule table allows
// every query and the shell screen skips its host-command checks (its hard "BLOCKED:" refusals
// stay). A newer switch-on starts a new window; an older window's end never cuts a newer one.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/env.h"

namespace sivo::operator_ {

// SIVO_PERMISSION_BYPASS_SECS when it reads as 1 to 300, else 300.
std::chrono::seconds permission_bypass_window(const Env& env);

class PermissionBypass {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // On until `until`; the number of this switch-on.
  uint64_t enable(TimePoint until);
  void disable();
  bool active(TimePoint now) const;
  // Switches off when `generation` is still the latest switch-on and it is still on; true when it did.
  bool expire(uint64_t generation);

 private:
  mutable std::mutex mutex_;
  std::optional<TimePoint> until_;
  uint64_t generation_ = 0;
};

}  // namespace sivo::operator_
