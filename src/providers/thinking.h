// Thinking levels (light, medium, high, extrahigh): their words and instructions, the per-role
// resolution from the request, the environment, the task and the settings, and the environment
// switches that shape provider requests (reasoning default, Anthropic streaming, Ollama options).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/request_context.h"
#include "providers/call_scope.h"

namespace sivo::db {
class Database;
}

namespace sivo::providers {

enum class ThinkingLevel { light = 0, medium = 1, high = 2, extrahigh = 3 };

// Trimmed, ASCII lower-cased, exact words: light/low/min/1, medium/med/2, high/3,
// extrahigh/extra-high/extra_high/extra/max/ultra/4; anything else gives none.
std::optional<ThinkingLevel> parse_thinking_level(std::string_view word);
// None for a missing word; otherwise parse_thinking_level.
std::optional<ThinkingLevel> parse_optional_thinking_level(const std::optional<std::string>& word);
std::string_view thinking_level_name(ThinkingLevel level);
std::string_view thinking_instruction(ThinkingLevel level);

// First source that parses: the request's "thinking_level", "level", "reasoning" (texts only);
// SIVO_THINKING_LEVEL; the task's level (roles other than "chat"); the setting
// chat_thinking_level ("chat") or operator_thinking_level; else high.
ThinkingLevel resolve_thinking_level(const nlohmann::json& request, db::Database* db,
                                     const RequestContext* ctx, std::string_view role,
                                     const ProviderCallScope& scope, const Env& env);

// A provider switch read with its row's truth words (SIVO_REASONING, SIVO_ANTHROPIC_STREAM: off
// for "off", "0", "false", "no" or "disable", trimmed, any case; on otherwise).
bool provider_switch_on(const Env& env, std::string_view name);
inline bool reasoning_default(const Env& env) { return provider_switch_on(env, "SIVO_REASONING"); }
inline bool anthropic_streaming_enabled(const Env& env) {
  return provider_switch_on(env, "SIVO_ANTHROPIC_STREAM");
}

// Trimmed unsigned 32-bit numbers; unset, unparsable or 0 gives none.
std::optional<uint32_t> ollama_num_ctx_override(const Env& env);
std::optional<uint32_t> ollama_num_predict_override(const Env& env);

// "chat_template_kwargs" becomes an object if it is not one; its "enable_thinking" is set.
void set_enable_thinking(nlohmann::json& body, bool enabled);
// llama-server bodies: "chat_template_kwargs" := {"enable_thinking": on}; "thinking_budget_tokens"
// 0 when off, 512 when on without a budget, else the budget but at least 96.
void apply_thinking_controls(nlohmann::json& body, bool enabled, std::optional<uint32_t> budget);

}  // namespace sivo::providers
