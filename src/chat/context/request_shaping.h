// How a request to a local model is shaped: the reply's token allowance, whether the model may
// think first, which of the caller's sampling options reach the engine, and the quality guard
// added to a coding harness's repository-issue request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "chat/context/long_context_plan.h"
#include "chat/reply/compare_text.h"
#include "context/token_estimate.h"

namespace sivo::chat {

// The pre-think read's hints (all unknown without one).
struct ReplyHints {
  std::optional<bool> brief_reply;
  bool digital_work = false;  // work kind "digital_work" without a need for user facts first
  std::optional<bool> needs_deliberation;
};

// Whether a request text names a file path (a caller may give its own test).
using FilePathMention = std::function<bool(std::string_view text)>;

// A path prefix (c:/, c:\, d:/, /tmp/, /home/, /users/, ./, ~/, any letter case), or a word of at
// least 4 bytes (split at white space and at each character of an unspaced script, stripped of
// edge characters that are not ASCII letters or digits) ending in a source or data file extension.
bool mentions_file_path(std::string_view text);


// complex 4096, else strict 256, else short (< 19 words) with a small prompt (< 2048) 384, else a
// 16384+ prompt 2048, else 2048 or 1024 (deliberation not needed); then at most the reserve and at
// least 128.
uint32_t reply_max_tokens(std::string_view user_text, uint32_t prompt_tokens, uint32_t reply_reserve,
                          const ReplyHints& hints, const FilePathMention& names_file_path = mentions_file_path);

// False without permission to think or below 385 tokens; else when the request has no output
// contract and more than 15 words.
bool should_think_for_direct_answer(bool thinking_allowed, std::string_view user_text, uint32_t max_tokens);

// Copies the caller's "max_tokens" (or "max_completion_tokens") and sampling options into the
// engine body, defaults "max_tokens" to 4096 and turns streaming off. Nothing for a non-object body.
void apply_request_sampling_options(const nlohmann::json& request, nlohmann::json& body);

// The guard text, 413 characters.
std::string_view coding_agent_quality_guard_text();

// The guard added to the latest user message of a coding harness's repository-issue request that
// carries a diff, once; the injection counts in `injected_chars` (see inject_into_last_user_message).
context::MessageList add_coding_agent_quality_guard(const context::MessageList& messages,
                                                    std::atomic<uint64_t>& injected_chars);

}  // namespace sivo::chat
