// Whole-turn trimming of a message list to its window.
#include "context/context_fit.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "core/log.h"
#include "core/text.h"

namespace sivo::context {
namespace {

using nlohmann::json;

uint32_t sub0(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

std::optional<size_t> last_user_position(const MessageList& messages) {
  for (size_t i = messages.size(); i-- > 0;) {
    if (message_role(messages[i]) == "user") return i;
  }
  return std::nullopt;
}

bool has_field(const json& m, const char* key) { return m.is_object() && m.contains(key); }

// The string ids of a caller's `tool_calls` elements.
std::vector<std::string> call_ids(const json& caller) {
  std::vector<std::string> ids;
  const auto it = caller.find("tool_calls");
  if (it == caller.end() || !it->is_array()) return ids;
  for (const auto& call : *it) {
    if (call.is_object()) {
      if (const auto id = call.find("id"); id != call.end() && id->is_string())
        ids.push_back(id->get<std::string>());
    }
  }
  return ids;
}

bool caller_has_call_id(const json& caller, const json& call_id) {
  const auto it = caller.find("tool_calls");
  if (it == caller.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(), [&](const json& call) {
    return call.is_object() && call.contains("id") && call["id"] == call_id;
  });
}

}  // namespace

std::string cannot_fit_message(uint32_t prompt_tokens, uint32_t limit, const ContextBudget& budget,
                               size_t messages, size_t dropped_turns) {
  return fmt::format(
      "[ContextFit] cannot fit: prompt_tokens={} limit={} window={} reply_room={} messages={} "
      "dropped_turns={} - only "
      "the system block, the turn's constraints and the live message remain, so nothing more can go",
      prompt_tokens, limit, budget.window, budget.reply_room, messages, dropped_turns);
}

std::vector<std::vector<size_t>> group_turns(const MessageList& messages) {
  std::vector<std::vector<size_t>> turns;
  const auto live = last_user_position(messages);
  if (!live) return turns;
  for (size_t i = 0; i < *live; ++i) {
    const std::string role = message_role(messages[i]);
    if (role == "system") continue;
    if (role == "user" || turns.empty()) {
      turns.push_back({i});
    } else {
      turns.back().push_back(i);
    }
  }
  return turns;
}

std::vector<size_t> related_tool_messages(const MessageList& messages, size_t p) {
  if (p >= messages.size()) return {};
  const json& m = messages[p];
  size_t caller;
  if (message_role(m) == "tool" && !has_field(m, "tool_calls")) {
    const bool has_id = m.contains("tool_call_id");
    std::optional<size_t> found;
    for (size_t j = p; j-- > 0;) {
      const json& c = messages[j];
      if (has_field(c, "tool_calls")) {
        if (!has_id || caller_has_call_id(c, m["tool_call_id"])) found = j;
        break;
      }
      if (message_role(c) != "tool") break;
    }
    if (!found) return {p};
    caller = *found;
  } else if (!has_field(m, "tool_calls")) {
    return {p};
  } else {
    caller = p;
  }
  std::vector<size_t> out{caller};
  const std::vector<std::string> ids = call_ids(messages[caller]);
  for (size_t j = caller + 1; j < messages.size() && message_role(messages[j]) == "tool"; ++j) {
    const json& t = messages[j];
    const auto id = t.find("tool_call_id");
    const bool answers =
        id == t.end() || ids.empty() ||
        (id->is_string() && std::find(ids.begin(), ids.end(), id->get<std::string>()) != ids.end());
    if (answers) out.push_back(j);
  }
  return out;
}

namespace {

std::vector<uint32_t> message_estimates(std::string_view model, const MessageList& messages) {
  std::vector<uint32_t> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(estimate_message_tokens(model, m));
  return out;
}

uint32_t sum_of(const std::vector<uint32_t>& tokens) {
  uint32_t sum = 0;
  for (uint32_t t : tokens) sum = saturating_add(sum, t);
  return sum;
}

// (window - reply room) - margin, where only the estimated (not measured) part of the prompt
// carries the safety margin, and at most as much of it as the window can hold: a prompt far
// above the window must not push its own limit to 0.
uint32_t limit_for(const MessageList& messages, uint32_t estimate, const ContextBudget& budget,
                   const MeasuredBlockCache* blocks) {
  uint32_t measured = 0;
  for (const auto& m : messages) {
    if (!blocks || !message_has_text_content(m)) continue;
    if (const auto block = blocks->lookup_prefix(m["content"].get_ref<const std::string&>())) {
      measured = saturating_add(measured, block->second);
    }
  }
  const uint32_t room = sub0(budget.window, budget.reply_room);
  const uint32_t estimated = std::min(sub0(estimate, measured), room);
  // Single precision, as the budget's fraction is: 1000 x 0.1 is exactly 100 here.
  const float margin_f = std::ceil(static_cast<float>(estimated) * budget.safety_fraction);
  const uint32_t margin = margin_f >= 4294967040.0f ? kTokenMax : static_cast<uint32_t>(margin_f);
  return sub0(room, margin);
}

struct TrimPlan {
  std::set<size_t> remove;
  size_t dropped_turns = 0;
};

TrimPlan plan_trim(const MessageList& messages, const std::vector<uint32_t>& tokens, uint32_t target,
                   const std::vector<std::vector<size_t>>& turns) {
  TrimPlan plan;
  uint32_t current = sum_of(tokens);
  std::set<size_t> drop;
  for (const auto& turn : turns) {
    if (current <= target) break;
    uint32_t turn_tokens = 0;
    for (size_t i : turn) turn_tokens = saturating_add(turn_tokens, tokens[i]);
    drop.insert(turn.begin(), turn.end());
    current = sub0(current, turn_tokens);
    ++plan.dropped_turns;
  }
  if (drop.empty()) return plan;
  // Tool calls leave with their results (and results with their call), but nothing from the live
  // user message on, and never a system message.
  const size_t live = last_user_position(messages).value_or(messages.size());
  plan.remove = drop;
  for (size_t p : drop) {
    for (size_t q : related_tool_messages(messages, p)) {
      if (q < live && message_role(messages[q]) != "system") plan.remove.insert(q);
    }
  }
  return plan;
}

TrimPlan plan_trim(const MessageList& messages, const std::vector<uint32_t>& tokens, uint32_t target) {
  return plan_trim(messages, tokens, target, group_turns(messages));
}

void apply_trim(MessageList& messages, const TrimPlan& plan, CompactionRecord* record) {
  if (plan.remove.empty()) return;
  if (record) {
    for (auto it = plan.remove.rbegin(); it != plan.remove.rend(); ++it) {
      const MessageKey key = message_key(messages, *it);
      record_left_out_message(*record, messages[*it], key, true);
      add_compaction_marker(*record, DroppedMarker{key});
    }
  }
  MessageList kept;
  kept.reserve(messages.size() - plan.remove.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    if (!plan.remove.contains(i)) kept.push_back(std::move(messages[i]));
  }
  messages = std::move(kept);
}

}  // namespace

uint32_t content_token_budget(std::string_view model, const MessageList& messages,
                              const ContextBudget& budget, const MeasuredBlockCache* measured) {
  return limit_for(messages, estimate_prompt_tokens(model, messages, measured), budget, measured);
}

size_t trim_history_to_budget(std::string_view model, MessageList& messages, uint32_t target,
                              CompactionRecord* record) {
  const TrimPlan plan = plan_trim(messages, message_estimates(model, messages), target);
  apply_trim(messages, plan, record);
  return plan.dropped_turns;
}

FitOutcome fit_context(std::string_view model, MessageList& messages, ContextBudget& budget,
                       CompactionRecord* record, const std::vector<TurnConstraint>* constraints) {
  // Each message is estimated once; the plan below works on these figures and the list is only
  // changed once the result is known to fit.
  const std::vector<uint32_t> tokens = message_estimates(model, messages);
  const uint32_t estimate = sum_of(tokens);
  budget.prompt_tokens = estimate;
  const uint32_t limit = limit_for(messages, estimate, budget, nullptr);
  if (estimate == 0 || (limit > 0 && estimate <= limit)) return FitsOutcome{estimate};
  if (limit == 0) {
    // No room at all (the reply room takes the whole window): that is not a fit.
    std::string message = cannot_fit_message(estimate, 0, budget, messages.size(), 0);
    log::out(message);
    return CannotFitOutcome{estimate, 0, estimate, std::move(message)};
  }

  uint32_t history = 0;
  const auto turns = group_turns(messages);
  for (const auto& turn : turns) {
    for (size_t i : turn) history = saturating_add(history, tokens[i]);
  }
  const uint32_t fixed = sub0(estimate, history);
  const uint32_t headroom = std::min<uint32_t>(sub0(limit, fixed) / 2, 4096);
  const TrimPlan plan = plan_trim(messages, tokens, sub0(limit, headroom), turns);

  // Constraints the cut took are put back, right after the leading system messages.
  std::vector<const TurnConstraint*> put_back;
  if (constraints && !constraints->empty()) {
    std::vector<std::string> plain;
    for (size_t i = 0; i < messages.size(); ++i) {
      if (!plan.remove.contains(i)) plain.push_back(message_plain_text(messages[i]));
    }
    for (const auto& c : *constraints) {
      const std::string_view needle = text::trim(c.text);
      const bool present = std::any_of(plain.begin(), plain.end(), [&](const std::string& t) {
        return t.find(needle) != std::string::npos;
      });
      if (!present) put_back.push_back(&c);
    }
  }
  uint32_t after = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (!plan.remove.contains(i)) after = saturating_add(after, tokens[i]);
  }
  for (const auto* c : put_back) after = saturating_add(after, estimate_text_tokens(model, c->text));
  const size_t left = messages.size() - plan.remove.size() + put_back.size();

  if (after > limit) {
    // Refused as a whole: the caller's list and record stay as they came in.
    uint32_t required = after;
    if (constraints) {
      uint32_t sum = 0;
      for (const auto& c : *constraints) sum = saturating_add(sum, estimate_text_tokens(model, c.text));
      required = std::max(required, sum);
    }
    std::string message = cannot_fit_message(after, limit, budget, left, plan.dropped_turns);
    log::out(message);
    return CannotFitOutcome{after, limit, required, std::move(message)};
  }

  const size_t left_out_before = record ? record->left_out.size() : 0;
  apply_trim(messages, plan, record);
  if (!put_back.empty()) {
    auto at = std::find_if(messages.begin(), messages.end(),
                           [](const json& m) { return message_role(m) != "system"; });
    for (const auto* c : put_back) {
      at = messages.insert(at, json{{"role", "system"}, {"content", c->text}});
      ++at;
    }
    log::out(fmt::format("[ContextFit] {} turn constraint(s) put back after the cut", put_back.size()));
  }
  budget.prompt_tokens = after;
  std::vector<std::string> keys;
  if (record) {
    for (size_t i = left_out_before; i < record->left_out.size(); ++i)
      keys.push_back(record->left_out[i].record_key);
  }
  if (plan.dropped_turns > 0 || !keys.empty()) {
    log::out(fmt::format(
        "[ContextFit] dropped {} whole turn(s) from the far end; {} message(s) left out and on record",
        plan.dropped_turns, keys.size()));
    const size_t count = keys.size();
    return TrimmedOutcome{std::move(keys), count, after};
  }
  return FitsOutcome{after};
}

}  // namespace sivo::context
