// Local request preparation for an operator call.
#include "operator/model/operator_local_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "context/cascade_compress.h"
#include "context/context_fit.h"
#include "context/context_ledger.h"
#include "context/context_mode.h"
#include "context/local_window.h"
#include "context/token_estimate.h"
#include "core/log.h"
#include "db/settings_store.h"
#include "lanes/engine_body.h"
#include "operator/model/operator_call_checks.h"
#include "operator/model/operator_model_select.h"
#include "providers/provider_wire.h"
#include "providers/thinking.h"
#include "tools/stream_tool_calls.h"

namespace sivo::operator_ {

using nlohmann::json;
using tools::build_native_tools;

namespace {

constexpr uint32_t kMinOperatorWindow = 8192;
constexpr uint32_t kRoomForReply = 4096;

std::optional<uint64_t> unsigned_value(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

std::optional<uint64_t> unsigned_at(const json& body, const char* pointer) {
  const json::json_pointer p(pointer);
  if (!body.is_object() || !body.contains(p)) return std::nullopt;
  return unsigned_value(body.at(p));
}

uint32_t to_u32(uint64_t v) {
  return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

// A clamp whose floor lies above the ceiling gives the ceiling.
uint32_t clamp_to_limit(uint32_t value, uint32_t floor, uint32_t limit) {
  return std::min(std::max(value, floor), limit);
}

std::string optional_text(std::optional<uint32_t> v) { return v ? fmt::format("Some({})", *v) : "None"; }

// The provider layer's classification of messages, in the planner's section kinds (the two
// number the kinds alike).
context::ContextSectionsFn operator_sections() {
  return [](const context::MessageList& messages) { return context::message_sections(messages); };
}

uint32_t content_tokens(std::string_view model, const context::MessageList& messages) {
  uint32_t sum = 0;
  for (const auto& m : messages) {
    if (m.is_object() && m.contains("content")) {
      sum = context::saturating_add(sum, context::estimate_content_tokens(model, m["content"]));
    }
  }
  return sum;
}

// Compacts when the plan is nearly full, then fits; the prompt estimate when anything changed.
std::optional<uint32_t> fit_operator_messages(std::string_view model, context::MessageList& messages,
                                              uint32_t num_ctx, uint32_t max_out,
                                              context::CascadeState* cascade) {
  context::ContextPlan plan = context::context_plan_for_window(num_ctx);
  plan.reply_reserve_tokens = std::min(num_ctx < 514 ? 256u : num_ctx / 2, max_out);
  plan.safety_margin = 0.1f;
  plan.used_tokens = context::estimate_prompt_tokens(model, messages);

  std::vector<context::TurnConstraint> pinned;
  std::optional<size_t> last_user;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (context::message_role(messages[i]) == "user") last_user = i;
  }
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::string role = context::message_role(messages[i]);
    if (role != "system" && !(role == "user" && last_user == i)) continue;
    std::string text = context::message_plain_text(messages[i]);
    if (text::trim(text).empty()) continue;
    pinned.push_back({std::move(text), role});
  }

  if (context::plan_needs_compaction(plan).first) {
    context::ContextBudget budget = to_context_budget(plan);
    if (!context::compact_conversation_semantically(model, messages, budget, nullptr, operator_sections())) {
      context::CascadeState unkept;
      context::compress_conversation(model, messages, budget, cascade ? *cascade : unkept);
    }
    plan.used_tokens = context::estimate_prompt_tokens(model, messages);
  }

  context::ContextBudget budget = to_context_budget(plan);
  const context::FitOutcome outcome = context::fit_context(model, messages, budget, nullptr, &pinned);
  if (std::holds_alternative<context::FitsOutcome>(outcome)) return std::nullopt;
  if (const auto* refused = std::get_if<context::CannotFitOutcome>(&outcome)) {
    log::out(fmt::format(
        "[OperatorContextFit] cannot fit: request_tokens={} limit={} num_ctx={} - nothing droppable is left",
        refused->prompt_tokens, refused->limit, num_ctx));
  }
  const uint32_t prompt = content_tokens(model, messages);
  log::out(fmt::format("[OperatorContextFit] trimmed oversized task to prompt_tokens={} num_ctx={}", prompt,
                       num_ctx));
  return prompt;
}

// The first sentence of a description (through its first ". "), or all of it.
std::string first_sentence(const std::string& text) {
  const size_t end = text.find(". ");
  return end == std::string::npos ? text : text.substr(0, end + 1);
}

// A tool on the OpenAI wire with its descriptions cut to what a small model reads: its own to the
// first sentence, its parameters' gone.
void shorten_wire_tool(json& tool) {
  json& fn = tool["function"];
  if (auto it = fn.find("description"); it != fn.end() && it->is_string())
    *it = first_sentence(it->get<std::string>());
  const json::json_pointer properties("/parameters/properties");
  if (!fn.contains(properties) || !fn.at(properties).is_object()) return;
  for (auto& property : fn.at(properties))
    if (property.is_object()) property.erase("description");
}

}  // namespace

uint32_t fit_tools_to_window(std::string_view model, json& body, uint32_t num_ctx) {
  uint32_t tokens = estimate_tool_field_tokens(model, body);
  const auto it = body.find("tools");
  if (it == body.end() || !it->is_array() || tokens <= num_ctx / 4) return tokens;
  const uint32_t before = tokens;
  // In the lane's own form, which the request is sent in anyway.
  *it = providers::openai_wire_tools(*it);
  for (auto& tool : *it) shorten_wire_tool(tool);
  tokens = estimate_tool_field_tokens(model, body);
  log::out(fmt::format("[OperatorContextFit] tools took {} of num_ctx={}: descriptions shortened, now {}",
                       before, num_ctx, tokens));
  if (tokens <= num_ctx / 4 || !model_is_small_by_name(model)) return tokens;
  json core = json::array();
  for (const auto& tool : *it)
    if (tools::is_core_operator_tool(tool)) core.push_back(tool);
  if (core.empty()) return tokens;
  const size_t offered = it->size();
  *it = std::move(core);
  tokens = estimate_tool_field_tokens(model, body);
  log::out(fmt::format("[OperatorContextFit] a small model's window: {} of its {} tools kept (the core ones), "
                       "now {} of num_ctx={}",
                       it->size(), offered, tokens, num_ctx));
  return tokens;
}

context::ContextSettings operator_call_context_settings(const std::optional<context::ContextSettings>& agent,
                                                        const json& body) {
  context::ContextSettings settings = agent.value_or(context::ContextSettings{"auto", std::nullopt});
  if (body.is_object()) {
    if (auto it = body.find("context_mode"); it != body.end() && it->is_string()) {
      settings.context_mode = it->get<std::string>();
    }
    if (auto it = body.find("context_window_override"); it != body.end()) {
      auto value = unsigned_value(*it);
      settings.context_window_override = value ? std::optional<uint32_t>(to_u32(*value)) : std::nullopt;
      if (settings.context_window_override &&
          context::normalize_context_mode(settings.context_mode) == "auto") {
        settings.context_mode = "manual";
      }
    }
  }
  settings.context_mode = context::normalize_context_mode(settings.context_mode);
  return settings;
}

uint32_t planned_operator_window(const context::ContextSettings& settings, uint32_t planned,
                                 uint32_t prompt_tokens, uint32_t limit) {
  if (settings.context_mode == "manual") {
    return clamp_to_limit(settings.context_window_override.value_or(planned), context::kMinContextWindow,
                          limit);
  }
  uint32_t base = 0;
  if (prompt_tokens <= 2500) {
    base = 2048;
  } else if (prompt_tokens <= 6000) {
    base = 4096;
  } else {
    base = clamp_to_limit(context::saturating_add(prompt_tokens, kRoomForReply), kMinOperatorWindow, limit);
  }
  return std::min(limit, std::max(planned, base));
}

uint32_t default_operator_window(bool ollama, std::optional<uint32_t> planned, uint32_t prompt_tokens,
                                 uint32_t limit) {
  uint32_t target = ollama ? context::saturating_add(prompt_tokens, kRoomForReply) : limit;
  if (planned) target = std::max(*planned, target);
  return clamp_to_limit(target, kMinOperatorWindow, limit);
}

PreparedLocalRequest prepare_local_operator_request(const OperatorLocalRequestServices& s,
                                                    std::string_view spec, std::string_view local_model,
                                                    bool ollama, const json& body, uint16_t lane_port) {
  PreparedLocalRequest out;
  static const OperatorLocalSources kPlainSources;
  const OperatorLocalSources& sources = s.sources ? *s.sources : kPlainSources;
  const std::vector<context::GpuMemory> gpus = sources.gpus();
  out.settings = operator_call_context_settings(sources.operator_context_settings(), body);
  const context::ContextSettings& settings = out.settings;

  json p = body.is_object() ? body : json::object();
  p.erase("_model_fallback_attempt");
  p["model"] = local_model;

  const bool think = p.contains("think") && p["think"].is_boolean() ? p["think"].get<bool>()
                                                                    : providers::reasoning_default(s.env);
  p["think"] = think;
  if (!p.contains(json::json_pointer("/chat_template_kwargs/enable_thinking")))
    providers::set_enable_thinking(p, think);

  const bool has_messages = p.contains("messages") && p["messages"].is_array();
  if (has_messages) {
    json& messages = p["messages"];
    if (think && !messages.empty() && context::message_role(messages[0]) == "system" &&
        messages[0].contains("content") && messages[0]["content"].is_string()) {
      const providers::ThinkingLevel level =
          resolve_thinking_level(body, s.db, s.request, "operator", s.scope, s.env);
      messages[0]["content"] = messages[0]["content"].get<std::string>() + "\n\n" +
                               std::string(providers::thinking_instruction(level));
    }
  }

  uint32_t prompt_tokens = 0;
  if (has_messages) {
    for (const auto& m : p["messages"]) {
      if (m.is_object() && m.contains("content") && m["content"].is_string()) {
        prompt_tokens = context::saturating_add(
            prompt_tokens,
            context::estimate_text_tokens(local_model, m["content"].get_ref<const std::string&>()));
      }
    }
  }

  if (!p.contains("options") || !p["options"].is_object()) p["options"] = json::object();

  std::optional<uint64_t> wanted_out = unsigned_at(p, "/max_tokens");
  if (!wanted_out) wanted_out = unsigned_at(p, "/options/num_predict");
  if (!wanted_out) wanted_out = unsigned_at(p, "/n_predict");
  const uint64_t raw_out =
      wanted_out
          ? *wanted_out
          : context::make_context_plan(local_model, gpus, prompt_tokens, settings).reply_reserve_tokens;
  const auto output_limit =
      static_cast<uint32_t>(std::clamp<uint64_t>(raw_out, kMinOutputTokens, kMaxOutputTokens));
  lanes::set_engine_max_tokens(p, output_limit);
  p["n_predict"] = output_limit;

  for (const char* key : {"temperature", "top_p"}) {
    if (!p.contains(key) && p["options"].contains(key)) p[key] = p["options"][key];
  }

  if (!ollama) {
    // A text-only request (tool choice "none") goes out without tools, so none is written in here
    // to take the window's room from its messages.
    const bool text_only = p.value("tool_choice", json()) == "none";
    if (!p.contains("tools") && !text_only) p["tools"] = build_native_tools(p, s.env, s.permitted);
    if (!p.contains("tool_choice")) p["tool_choice"] = "auto";
    if (!p.contains("parallel_tool_calls")) p["parallel_tool_calls"] = true;
  }

  out.max_out = to_u32(unsigned_at(p, "/max_tokens").value_or(1024));

  const uint32_t limit =
      context::model_context_limit(settings.context_window_override, local_model, context::kMaxContextWindow);
  const auto body_ctx = unsigned_at(p, "/options/num_ctx");
  const bool body_has_ctx = body_ctx && *body_ctx > 0;
  if (!body_has_ctx) {
    if (auto planned = context::planned_local_window(local_model, gpus, prompt_tokens, settings)) {
      p["options"]["num_ctx"] = planned_operator_window(settings, *planned, prompt_tokens, limit);
    }
  }

  uint32_t num_ctx = 0;
  if (auto value = unsigned_at(p, "/options/num_ctx"); value && *value > 0) {
    num_ctx = to_u32(*value);
  } else {
    num_ctx = default_operator_window(
        ollama, context::planned_local_window(local_model, gpus, prompt_tokens, settings), prompt_tokens,
        limit);
  }

  if (sources.has_lane_window()) {
    if (auto window = sources.lane_window(lane_port); !ollama && window && *window > 0 && *window < num_ctx) {
      num_ctx = *window;
    }
  }
  if (s.activity) s.activity->context_window.store(num_ctx, std::memory_order_relaxed);

  num_ctx = std::min(num_ctx, limit);
  if (ollama) {
    if (auto cap = providers::ollama_num_ctx_override(s.env)) num_ctx = std::min(num_ctx, *cap);
  }
  p["options"]["num_ctx"] = num_ctx;
  if (ollama) {
    if (auto predict = providers::ollama_num_predict_override(s.env)) p["options"]["num_predict"] = *predict;
  }

  // A llama-server lane's template writes the tools into the prompt: in a small window they are
  // shortened before the messages are fitted.
  if (!ollama) (void)fit_tools_to_window(local_model, p, num_ctx);
  if (has_messages) {
    // Compaction and fitting change the list in place, so it is written back either way.
    context::MessageList list = p["messages"].get<context::MessageList>();
    if (auto refit = fit_operator_messages(local_model, list, num_ctx, out.max_out, s.cascade))
      prompt_tokens = *refit;
    p["messages"] = std::move(list);
  }

  log::out(
      fmt::format("[OperatorTrace] requested_model={} local_model={} prompt_tokens={} context_mode={} "
                  "context_override={} "
                  "adaptive_num_ctx={}",
                  spec, local_model, prompt_tokens, settings.context_mode,
                  optional_text(settings.context_window_override),
                  optional_text(unsigned_at(p, "/options/num_ctx").transform(to_u32))));

  if (s.db) {
    // The last models are informative: a failed write does not stop the call.
    (void)db::upsert_setting(*s.db, nullptr, kOwnerAccountId, "operator_last_requested_model", spec);
    (void)db::upsert_setting(*s.db, nullptr, kOwnerAccountId, "operator_last_local_model", local_model);
  }

  out.body = std::move(p);
  out.prompt_tokens = prompt_tokens;
  out.num_ctx = num_ctx;
  return out;
}

}  // namespace sivo::operator_
