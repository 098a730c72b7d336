// Environment variables set while the process runs (the discovery address that the discovery
// set-up stores), kept by their owner instead of in the process environment, which setenv would
// race with readers; and the environment as seen through them.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"

namespace sivo {

class EnvOverrides {
 public:
  void set(std::string name, std::string value);
  std::optional<std::string> get(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> values_;
};

// An overridden variable reads its run-time value, any other the base environment's.
class LayeredEnv final : public Env {
 public:
  LayeredEnv(const Env& base, const EnvOverrides& overrides) : base_(base), overrides_(overrides) {}

 protected:
  std::optional<std::string> read(std::string_view name) const override;
  // An unlisted name is the base environment's fault to report: a test's throws.
  void unlisted(std::string_view name) const override { (void)base_.get(name); }

 private:
  const Env& base_;
  const EnvOverrides& overrides_;
};

}  // namespace sivo
