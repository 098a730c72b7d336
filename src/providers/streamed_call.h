// Streamed provider replies: the Anthropic streamed call with its watchdogs and prefill retries,
// and the reader that pulls text deltas out of a streamed answer of any provider kind
// (server-sent events for OpenAI-compatible, Anthropic and Google, NDJSON for Ollama).
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/result.h"
#include "providers/call_runner.h"

namespace sivo::providers {

// SIVO_STREAM_FIRST_BYTE_SECS: whole seconds, 180 or more, else 240.
std::chrono::seconds stream_first_byte_limit(const Env& env);
// SIVO_STREAM_IDLE_SECS: whole seconds, 30 or more, else 180.
std::chrono::seconds stream_idle_limit(const Env& env);

// The whole assistant message {"role", "content", "content_blocks", "model", "stop_reason"}, or
// an error text. Blocking. Uses the default budget (3 attempts shared with call_provider's own).
Result<nlohmann::json> call_provider_streamed(ProviderCallContext& ctx, const ModelProvider& provider,
                                              std::string_view model, const nlohmann::json& messages,
                                              const nlohmann::json* extra);

// Reads a streamed 200..299 answer to its end, handing each non-empty text delta to `on_delta`.
// Stops at "data: [DONE]" or Ollama's "done": true. Lines that are not JSON are skipped. The
// error is the transport failure that ended the stream.
Status read_stream_deltas(ProviderResponse& response, std::string_view provider_type,
                          const std::function<void(std::string_view)>& on_delta);

}  // namespace sivo::providers
