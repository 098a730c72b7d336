// The integration settings as the routes answer and store them: every credential value masked as
// "[REDACTED]" in an answer, at any depth (inside nested objects and inside the `mcp_config`
// document held as text), and a posted "[REDACTED]" kept as the stored value, so an answer posted
// back unchanged changes no credential.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace sivo::api::integrations_routes {

inline constexpr std::string_view kMask = "[REDACTED]";

// A key whose lower-cased name holds "token", "password", "secret", "api_key" or "apikey".
bool is_secret_key(std::string_view key);

// The value with every non-empty text under a secret key masked, at every depth; the text of
// `mcp_config` is masked as the JSON document it holds.
nlohmann::json mask_secrets(const nlohmann::json& value);

// `posted` laid over `stored` (top-level keys of the post replace the stored ones), where a
// masked text under a secret key, at any depth, keeps the stored value at the same place.
nlohmann::json merge_posted_settings(const nlohmann::json& stored, const nlohmann::json& posted);

}  // namespace sivo::api::integrations_routes
