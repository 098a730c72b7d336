#include "background/self_extension_ticks.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace sivo::background {

std::optional<std::string> self_extension_tick_line(const nlohmann::json& outcome) {
  if (!outcome.is_object() || outcome.value("ran", false) != true) return std::nullopt;
  const nlohmann::json attempt = outcome.value("attempt", nlohmann::json::object());
  if (!attempt.is_object()) return std::nullopt;
  const std::string how = attempt.value("built", false) ? std::string("built") : attempt.value("reason", std::string());
  return fmt::format("[self_extension] tick: {} - {}", attempt.value("slug", std::string()), how);
}

}  // namespace sivo::background
