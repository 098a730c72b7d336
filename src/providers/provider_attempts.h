// The provider attempts of an operator model call: a "provider/model" spec and its configured
// fallbacks tried in order through the configured providers, streamed for Anthropic (when on)
// with a plain call after a streamed failure, and the reply shaped for the operator.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/request_context.h"
#include "providers/call_runner.h"
#include "providers/model_provider.h"

namespace sivo::db {
class Database;
}

namespace sivo::providers {

struct ProviderAttemptsOutcome {
  std::optional<nlohmann::json> reply;        // the first reply, when a candidate answered
  std::string last_error;                     // the last failure text (empty when none was recorded)
  std::optional<std::string> provider_error;  // the same, for the operator call's final detail
};

// Tries the chain of `spec` (that model spec, then its fallbacks) with the body's messages and, when the
// body has tools, the extras {"tools", "tool_choice", "thinking_level"}. Blocking.
ProviderAttemptsOutcome run_provider_attempts(ProviderCallContext& ctx, db::Database& db,
                                              const RequestContext* rctx, std::string_view spec,
                                              const nlohmann::json& body);

}  // namespace sivo::providers
