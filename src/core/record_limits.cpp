#include "core/record_limits.h"

#include <fmt/format.h>

#include "core/env_table.h"
#include "core/json.h"

namespace sivo {

RecordLimits record_limits(const Env& env) {
  return RecordLimits{
      .records = static_cast<size_t>(env::integer(env, "SIVO_ACCOUNT_RECORDS_MAX")),
      .autonomy_projects = static_cast<size_t>(env::integer(env, "SIVO_AUTONOMY_PROJECTS_MAX")),
      .record_bytes = static_cast<size_t>(env::integer(env, "SIVO_RECORD_MAX_BYTES")),
      .integration_settings_bytes =
          static_cast<size_t>(env::integer(env, "SIVO_INTEGRATION_SETTINGS_MAX_BYTES"))};
}

std::optional<nlohmann::json> count_refusal(size_t kept, size_t cap, std::string_view what) {
  if (kept < cap) return std::nullopt;
  return nlohmann::json{
      {"error", fmt::format("Too many {}: at most {} are kept; remove some first.", what, cap)},
      {"limit", cap},
      {"ok", false},
      {"limit_exceeded", "count"}};
}

std::optional<nlohmann::json> size_refusal(size_t bytes, size_t cap, std::string_view what) {
  if (bytes <= cap) return std::nullopt;
  return nlohmann::json{
      {"error", fmt::format("The {} is too large: at most {} bytes, not {}.", what, cap, bytes)},
      {"limit", cap},
      {"ok", false},
      {"limit_exceeded", "size"}};
}

std::optional<nlohmann::json> record_size_refusal(const nlohmann::json& record, size_t cap,
                                                  std::string_view what) {
  return size_refusal(dump_json(record).size(), cap, what);
}

}  // namespace sivo
