// Environment switches of model calls: the per-request time-out of local model requests, the
// operator debug switch and the time-outs of the HTTP client for provider calls.
#pragma once

#include <chrono>

#include "core/env.h"
#include "core/http_client.h"

namespace sivo::providers {

// SIVO_LLM_REQUEST_TIMEOUT_SECS: trimmed whole seconds clamped to 60..3600; 600 otherwise.
std::chrono::seconds llm_request_timeout(const Env& env);
// SIVO_OPERATOR_DEBUG: on for "1", "true", "yes", "on" or "debug" (trimmed, lower-cased).
bool operator_debug_enabled(const Env& env);
// SIVO_MODEL_READ_TIMEOUT_SECS when it is a whole number above 0 (values under the floor give the
// floor: 60 s, or SIVO_MODEL_READ_TIMEOUT_FLOOR_SECS, 1..60, which tests shorten); otherwise the
// larger of 600 s and llm_request_timeout.
std::chrono::seconds provider_read_timeout(const Env& env);

// Connect time-out of provider calls.
inline constexpr std::chrono::seconds kProviderConnectTimeout{15};

// The settings of the node's HTTP client for model providers: the connect time-out and the read
// time-out above. The node builds its client with them once, at start.
HttpClientSettings provider_http_client_config(const Env& env);

}  // namespace sivo::providers
