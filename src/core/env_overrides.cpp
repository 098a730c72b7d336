#include "core/env_overrides.h"

namespace sivo {

void EnvOverrides::set(std::string name, std::string value) {
  std::lock_guard lock(mutex_);
  values_[std::move(name)] = std::move(value);
}

std::optional<std::string> EnvOverrides::get(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> LayeredEnv::read(std::string_view name) const {
  if (auto value = overrides_.get(name)) return value;
  // The name was checked against the table by get(); the base reads it as it is.
  return base_.get_named_by_user(name);
}

}  // namespace sivo
