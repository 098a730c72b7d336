// Thinking levels, their resolution per role and the provider request switches.
#include "providers/thinking.h"

#include <nlohmann/json.hpp>

#include "core/env_table.h"
#include "core/text.h"
#include "db/settings_store.h"

namespace sivo::providers {

using nlohmann::json;

std::optional<ThinkingLevel> parse_thinking_level(std::string_view word) {
  auto w = text::ascii_lower(text::trim(word));
  if (w == "light" || w == "low" || w == "min" || w == "1") return ThinkingLevel::light;
  if (w == "medium" || w == "med" || w == "2") return ThinkingLevel::medium;
  if (w == "high" || w == "3") return ThinkingLevel::high;
  if (w == "extrahigh" || w == "extra-high" || w == "extra_high" || w == "extra" || w == "max" ||
      w == "ultra" || w == "4") {
    return ThinkingLevel::extrahigh;
  }
  return std::nullopt;
}

std::optional<ThinkingLevel> parse_optional_thinking_level(const std::optional<std::string>& word) {
  return word ? parse_thinking_level(*word) : std::nullopt;
}

std::string_view thinking_level_name(ThinkingLevel level) {
  switch (level) {
    case ThinkingLevel::light:
      return "light";
    case ThinkingLevel::medium:
      return "medium";
    case ThinkingLevel::high:
      return "high";
    case ThinkingLevel::extrahigh:
      return "extrahigh";
  }
  return "high";
}

std::string_view thinking_instruction(ThinkingLevel level) {
  switch (level) {
    case ThinkingLevel::light:
      return "Think briefly: a few lines of reasoning, then answer.";
    case ThinkingLevel::medium:
      return "Think it through before answering; keep your reasoning focused.";
    case ThinkingLevel::high:
      return "Reason carefully and step by step before answering; check your work.";
    case ThinkingLevel::extrahigh:
      return "Reason exhaustively: enumerate the cases, consider edge cases, self-check, then answer.";
  }
  return "";
}

ThinkingLevel resolve_thinking_level(const json& request, db::Database* db, const RequestContext* ctx,
                                     std::string_view role, const ProviderCallScope& scope, const Env& env) {
  if (request.is_object()) {
    for (const char* key : {"thinking_level", "level", "reasoning"}) {
      auto it = request.find(key);
      if (it != request.end() && it->is_string()) {
        if (auto level = parse_thinking_level(it->get_ref<const std::string&>())) return *level;
      }
    }
  }
  if (auto value = env.get("SIVO_THINKING_LEVEL")) {
    if (auto level = parse_thinking_level(*value)) return *level;
  }
  if (role != "chat" && !text::trim(scope.thinking_level).empty()) {
    if (auto level = parse_thinking_level(scope.thinking_level)) return *level;
  }
  if (db) {
    auto key = role == "chat" ? "chat_thinking_level" : "operator_thinking_level";
    if (auto stored = db::get_setting(*db, ctx, kOwnerAccountId, key)) {
      if (auto level = parse_thinking_level(*stored)) return *level;
    }
  }
  return ThinkingLevel::high;
}

bool provider_switch_on(const Env& env, std::string_view name) { return env::on(env, name); }

namespace {

std::optional<uint32_t> positive_u32(const Env& env, std::string_view name) {
  const std::optional<uint64_t> n = env::whole_number(env, name);
  if (!n || *n == 0 || *n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

}  // namespace

std::optional<uint32_t> ollama_num_ctx_override(const Env& env) {
  return positive_u32(env, "SIVO_OLLAMA_NUM_CTX");
}
std::optional<uint32_t> ollama_num_predict_override(const Env& env) {
  return positive_u32(env, "SIVO_OLLAMA_NUM_PREDICT");
}

void set_enable_thinking(json& body, bool enabled) {
  if (!body.is_object()) return;
  auto& kwargs = body["chat_template_kwargs"];
  if (!kwargs.is_object()) kwargs = json::object();
  kwargs["enable_thinking"] = enabled;
}

void apply_thinking_controls(json& body, bool enabled, std::optional<uint32_t> budget) {
  if (!body.is_object()) return;
  body["chat_template_kwargs"] = json{{"enable_thinking", enabled}};
  if (!enabled) {
    body["thinking_budget_tokens"] = 0;
  } else if (!budget) {
    body["thinking_budget_tokens"] = 512;
  } else {
    body["thinking_budget_tokens"] = std::max<uint32_t>(*budget, 96);
  }
}

}  // namespace sivo::providers
