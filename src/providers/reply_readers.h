// Reading provider answers: a response as text or JSON, a body excerpt for error messages, the
// reply text of a whole answer of each provider kind, and Ollama's native tool calls in the text
// tool-call form.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "providers/call_runner.h"

namespace sivo::providers {

// (failed, text): the diagnostic text when the response carries one; otherwise the body read to
// its end and decoded (invalid UTF-8 replaced). A read failure gives (true, its message).
std::pair<bool, std::string> read_provider_response_text(ProviderResponse& response);
// The diagnostic text or the body, parsed. Errors carry the reader's or parser's message.
Result<nlohmann::json> read_json_body(ProviderResponse& response);

// The trimmed text when it has at most 4000 characters ("[empty body]" when empty); otherwise
// its first 4000 characters and "...[truncated; N bytes total]".
std::string response_body_excerpt(std::string_view text);

// The reply text of a whole answer; the empty text for unknown shapes and kinds.
std::string extract_reply_text(std::string_view provider_type, const nlohmann::json& answer);

// Each named call of the message's "tool_calls" as "<tool_call>{args,name}</tool_call>\n",
// trimmed at the end.
std::string ollama_tool_calls_as_text(const nlohmann::json& message);

// The text of one streamed chunk of a provider kind; none when missing, not text or empty.
std::optional<std::string> extract_stream_delta_text(std::string_view provider_type,
                                                     const nlohmann::json& chunk);
// Where a streamed chunk of a provider kind holds its text, as a JSON pointer; null for kinds
// whose chunks carry none.
const char* stream_delta_pointer(std::string_view provider_type);

}  // namespace sivo::providers
