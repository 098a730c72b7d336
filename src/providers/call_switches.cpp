// Model-call environment switches.
#include "providers/call_switches.h"

#include <algorithm>

#include "core/env_table.h"
#include "core/text.h"

namespace sivo::providers {

std::chrono::seconds llm_request_timeout(const Env& env) {
  return env::seconds(env, "SIVO_LLM_REQUEST_TIMEOUT_SECS");
}

bool operator_debug_enabled(const Env& env) { return env::on(env, "SIVO_OPERATOR_DEBUG"); }

std::chrono::seconds provider_read_timeout(const Env& env) {
  if (auto n = env::whole_number(env, "SIVO_MODEL_READ_TIMEOUT_SECS"); n && *n > 0) {
    const auto floor = static_cast<uint64_t>(env::integer(env, "SIVO_MODEL_READ_TIMEOUT_FLOOR_SECS"));
    return std::chrono::seconds(std::max<uint64_t>(*n, floor));
  }
  return std::max(std::chrono::seconds(600), llm_request_timeout(env));
}

HttpClientSettings provider_http_client_config(const Env& env) {
  return HttpClientSettings{.connect_timeout = kProviderConnectTimeout,
                            .read_timeout = provider_read_timeout(env)};
}

}  // namespace sivo::providers
