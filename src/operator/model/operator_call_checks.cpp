// Operator call checks and the forced context fit.
#include "operator/model/operator_call_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "context/context_fit.h"
#include "context/local_window.h"
#include "core/log.h"
#include "core/text.h"
#include "tools/reply_tool_form.h"

namespace sivo::operator_ {

using nlohmann::json;
using tools::flatten_message_content;
using tools::normalize_reply_message;

namespace {

constexpr uint32_t kMaxSlack = 4096;

uint32_t sub0(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

}  // namespace

bool is_lane_interruption(const HttpError& error) {
  return error.is_timeout() || error.is_connect() || error.kind == HttpErrorKind::send_failed;
}

std::string_view transport_failure_phase(const HttpError& error) {
  if (error.is_timeout()) return "request timeout";
  if (error.is_connect()) return "connection failure";
  return "request transport failure";
}

std::optional<json> normalize_optional_reply(const std::optional<json>& message) {
  if (!message) return std::nullopt;
  return normalize_reply_message(*message);
}

bool message_content_empty(const json& message) {
  if (!message.is_object()) return true;
  auto it = message.find("content");
  if (it == message.end() || !it->is_string()) return true;
  return text::trim(it->get_ref<const std::string&>()).empty();
}

uint32_t estimate_tool_field_tokens(std::string_view model, const json& request) {
  uint32_t total = 0;
  if (!request.is_object()) return total;
  for (const char* key : {"tools", "tool_choice", "functions", "function_call", "response_format"}) {
    if (auto it = request.find(key); it != request.end()) {
      total = context::saturating_add(total, context::estimate_value_tokens(model, *it));
    }
  }
  return total;
}

context::ContextBudget to_context_budget(const context::ContextPlan& plan) {
  context::ContextBudget budget;
  budget.window = plan.window_tokens;
  budget.prompt_tokens = plan.used_tokens;
  budget.reply_room = plan.reply_reserve_tokens;
  budget.safety_fraction = plan.safety_margin;
  return budget;
}

bool force_fit_messages(std::string_view model, context::MessageList& messages, context::ContextPlan& plan) {
  uint32_t prompt = context::estimate_prompt_tokens(model, messages);
  plan.used_tokens = prompt;
  const uint32_t limit = context::content_token_budget(model, messages, to_context_budget(plan));
  if (limit == 0 || limit >= prompt) return false;

  uint32_t turns_tokens = 0;
  for (const auto& turn : context::group_turns(messages)) {
    turns_tokens = context::saturating_add(turns_tokens, context::sum_turn_tokens(model, messages, turn));
  }
  const uint32_t outside = sub0(prompt, turns_tokens);
  const uint32_t slack = std::min(sub0(limit, outside) / 2, kMaxSlack);
  const uint32_t target = sub0(limit, slack);
  const size_t dropped = context::trim_history_to_budget(model, messages, target);

  prompt = context::estimate_prompt_tokens(model, messages);
  plan.used_tokens = prompt;
  if (prompt > limit) {
    log::out(fmt::format(
        "[ContextFit] cannot fit: prompt_tokens={} limit={} window={} reply_room={} messages={} "
        "dropped_turns={} - only the system block and the live message remain, so nothing more can go",
        prompt, limit, plan.window_tokens, plan.reply_reserve_tokens, messages.size(), dropped));
  }
  return dropped > 0;
}

size_t normalize_lane_messages(json& messages) {
  size_t demoted = 0;
  bool first = true;
  for (auto& m : messages) {
    if (!m.is_object()) {
      first = false;
      continue;
    }
    if (auto c = m.find("content"); c != m.end()) {
      if (c->is_array() ||
          (c->is_string() && c->get_ref<const std::string&>().find("<|") != std::string::npos)) {
        *c = flatten_message_content(*c);
      }
    }
    if (!first && m.value("role", json()) == "system") {
      m["role"] = "user";
      if (m.contains("content") && m["content"].is_string()) {
        m["content"] = "[system note] " + m["content"].get<std::string>();
      }
      ++demoted;
    }
    first = false;
  }
  return demoted;
}

json without_private_keys(const json& body) {
  if (!body.is_object()) return body;
  json out = json::object();
  for (const auto& [key, value] : body.items())
    if (!key.starts_with("_")) out[key] = value;
  return out;
}

}  // namespace sivo::operator_
