// ProviderCallScope: the values that a task carries into every model call it makes (the run's
// enforced model, the operator job's thinking level, the provider-call depth). They are passed
// explicitly with the call, never kept per thread: tasks move between threads.
#pragma once

#include <optional>
#include <string>

#include "core/text.h"

namespace sivo::providers {

struct ProviderCallScope {
  // The model that the current operator run enforces (empty: none).
  std::string enforced_model;
  // The thinking level that a server-side operator job set for its run (empty: none).
  std::string thinking_level;
  // Calls nested in one task share the enclosing call's outbound permit: at 1 or more a call
  // takes none.
  int provider_call_depth = 0;
};

// The enforced model, trimmed; none when absent or blank.
inline std::optional<std::string> enforced_operator_model(const ProviderCallScope& scope) {
  auto t = text::trim(scope.enforced_model);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace sivo::providers
