#include "chat/turn/local_lane_call.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "chat/context/request_shaping.h"
#include "chat/local/local_answer.h"
#include "chat/reply/node_texts.h"
#include "context/history_halving.h"
#include "core/text.h"
#include "lanes/engine_body.h"
#include "lanes/kv_slot_persistence.h"
#include "lanes/ollama_port_list.h"
#include "providers/thinking.h"

namespace sivo::chat {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr std::array<std::string_view, 4> kThinkingProgressLines = {
    "Let me think about this for a second.",
    "Oh, I see the shape of it. Thinking it through.",
    "Tricky tricky. I’ll reason this out.",
    "Give me a moment; this one needs a proper pass.",
};

std::string optional_port_text(std::optional<uint16_t> port) {
  return port ? std::to_string(*port) : std::string("None");
}

// A JSON value copied into an ordered value, member order as the plain value has it.
ordered to_ordered(const json& value) { return ordered::parse(value.dump()); }

}  // namespace

bool prefers_ollama(std::string_view model, std::string_view engine_kind, std::string_view model_reference) {
  if (model.ends_with(".gguf")) return false;
  if (engine_kind == "ollama") return true;
  if (model_reference.find('/') != std::string_view::npos) return false;
  return model.find(':') != std::string_view::npos;
}

bool family_has_thinking_switch(std::string_view model) {
  const std::string lower = text::ascii_lower(model);
  for (std::string_view prefix : {"qwen3", "qwen2.5", "phi4", "phi-4"})
    if (lower.starts_with(prefix)) return true;
  for (std::string_view part : {"deepseek-r1", "deepseek_r1", "nemotron"})
    if (lower.find(part) != std::string::npos) return true;
  return false;
}

bool thinking_setting_allows(const std::optional<std::string>& setting) {
  if (!setting) return true;
  const std::string_view value = text::trim(*setting);
  return value != "0" && value != "false";
}

bool thinking_switched_on(bool thinking_allowed, bool deep_think, uint32_t max_tokens) {
  return thinking_allowed && deep_think && max_tokens >= kThinkingMinReplyTokens;
}

LaneCandidates plan_lane_candidates(const CandidateInputs& in) {
  LaneCandidates out;
  if (in.prefer_ollama) {
    out.lanes.assign(lanes::kOllamaPorts.begin(), lanes::kOllamaPorts.end());
    if (in.preferred_port) {
      auto it = std::find(out.lanes.begin(), out.lanes.end(), *in.preferred_port);
      if (it != out.lanes.end()) out.lanes.erase(it);
      out.lanes.insert(out.lanes.begin(), *in.preferred_port);
    }
  } else {
    out.lanes.push_back(in.main_lane_port);
  }
  if (out.lanes.empty()) {
    out.best = kEmptyLaneListBest;
  } else if (in.names_model) {
    out.best = out.lanes.front();
  } else if (count_words(in.message) < 3) {
    out.best = out.lanes.back();
  } else if (in.needs_deliberation) {
    out.best = out.lanes.front();
  } else {
    out.best = out.lanes[out.lanes.size() / 2];
  }
  out.candidates.push_back(out.best);
  for (uint16_t port : out.lanes)
    if (std::find(out.candidates.begin(), out.candidates.end(), port) == out.candidates.end())
      out.candidates.push_back(port);
  if (in.short_chat) {
    out.candidates.clear();
  } else if (in.short_turn && in.prefer_ollama && in.preferred_port) {
    out.candidates.resize(1);
  }
  return out;
}

std::string port_trace_line(bool prefer_ollama, std::optional<uint16_t> preferred, uint16_t best,
                            const std::vector<uint16_t>& alive) {
  return fmt::format("[PortTrace] prefer_ollama={} preferred={} best={} alive=[{}]", prefer_ollama,
                     optional_port_text(preferred), best, fmt::join(alive, ", "));
}

uint64_t local_call_time_limit_secs(uint64_t larger_context_tokens, bool prefer_ollama, bool short_turn) {
  uint64_t secs = 300;
  if (larger_context_tokens > 524287)
    secs = 1800;
  else if (larger_context_tokens > 262143)
    secs = 900;
  else if (larger_context_tokens >= 131072)
    secs = 600;
  if (prefer_ollama && short_turn) secs = std::clamp<uint64_t>(secs, 8, 18);
  return secs;
}

std::string_view thinking_progress_message(std::string_view message) {
  unsigned sum = 0;
  for (char c : message) sum += static_cast<unsigned char>(c);
  return kThinkingProgressLines[sum % 4];
}

bool is_short_turn(std::string_view message, bool web_wanted, bool guarded, bool has_research_context) {
  return text::char_count(message) <= kShortTurnChars && !web_wanted && !guarded && !has_research_context;
}

std::vector<json> local_stream_messages(const StreamBodyInputs& in) {
  std::vector<json> messages(in.messages->begin(), in.messages->end());
  const bool leads_with_system = !messages.empty() && messages.front().is_object() &&
                                 context::message_role_text(messages.front()) == "system";
  if (in.call->main_lane && !leads_with_system) {
    messages.insert(messages.begin(), json{{"role", "system"}, {"content", std::string(in.system_prompt)}});
  } else if (leads_with_system && !in.system_prompt.empty()) {
    // The facts the turn recalled close its system text: they stay on after the prompt that
    // takes the text's place.
    std::string prompt(in.system_prompt);
    const json& old = messages.front()["content"];
    const size_t facts = old.is_string() ? old.get_ref<const std::string&>().find(kKnownFactsHead) : std::string::npos;
    if (facts != std::string::npos && prompt.find(kKnownFactsHead) == std::string::npos)
      prompt += "\n\n" + old.get_ref<const std::string&>().substr(facts);
    messages.front()["content"] = std::move(prompt);
  }
  return messages;
}

nlohmann::ordered_json local_stream_body(const StreamBodyInputs& in) {
  const LocalLaneCall& call = *in.call;
  json messages = json::array();
  for (json& m : local_stream_messages(in)) messages.push_back(std::move(m));

  ordered body = lanes::engine_chat_body_ordered({.model = call.model,
                                                  .messages = std::move(messages),
                                                  .stream = true,
                                                  .temperature = call.temperature,
                                                  .max_tokens = call.max_tokens});
  if (call.main_lane) {
    json extra = json::object();
    enable_prompt_cache(extra);
    lanes::pin_kv_slot(extra, in.conversation_id, in.slot_count);
    providers::apply_thinking_controls(extra, call.thinking_on, in.thinking_budget);
    body["return_progress"] = true;
    body["cache_prompt"] = extra["cache_prompt"];
    if (extra.contains("id_slot")) body["id_slot"] = extra["id_slot"];
    body["chat_template_kwargs"] = to_ordered(extra["chat_template_kwargs"]);
    body["thinking_budget_tokens"] = extra["thinking_budget_tokens"];
  } else {
    if (call.thinking_on && call.family_has_switch) body["think"] = true;
    if (call.thinking_on) body["options"] = ordered{{"num_predict", 4096}};
  }
  return body;
}

}  // namespace sivo::chat
