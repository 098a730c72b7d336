#include "chat/context/turn_history_cut.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <variant>

#include "chat/context/history_compress.h"
#include "chat/context/request_shaping.h"
#include "chat/reply/output_contracts.h"
#include "context/context_fit.h"
#include "context/context_ledger.h"
#include "context/history_halving.h"
#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::chat {
namespace {

constexpr float kCompactAbove = 0.8f;
constexpr size_t kLightMaxWords = 22;
constexpr size_t kLightMaxChars = 240;
constexpr uint32_t kLaneWindowFloor = 8192;

size_t word_count(std::string_view text) {
  size_t words = 0;
  bool in_word = false;
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (!blank && !in_word) ++words;
    in_word = !blank;
  }
  return words;
}

context::ContextBudget budget_for(uint32_t window, uint32_t used) {
  context::ContextBudget budget = context::new_context_budget(window);
  budget.prompt_tokens = used;
  return budget;
}

// The compaction gate: logs its line, compacts the history by meaning first and, only when that
// changes nothing, compresses it when `shortening` says so; when it is still crowded, trims the
// oldest whole turns; returns the tokens left.
uint32_t compact_against(std::string_view model, context::MessageList& messages,
                         context::ContextBudget budget, HistoryShortening shortening) {
  log::out(fmt::format("[HistoryCut] gate1-compress firing: len={} used={} max={}", messages.size(),
                       budget.prompt_tokens, budget.window));
  context::ContextBudget semantic = budget;
  if (!compact_history_by_meaning(model, messages, semantic) && shortening == HistoryShortening::compress)
    cascade_compress_history(messages, budget);
  uint32_t used = context::estimate_prompt_tokens(model, messages);
  budget.prompt_tokens = used;
  if (context::context_usage_ratio(budget) > kCompactAbove) {
    const auto target =
        static_cast<uint32_t>(kCompactAbove * static_cast<float>(context::usable_tokens(budget)));
    context::trim_history_to_budget(model, messages, target);
    used = context::estimate_prompt_tokens(model, messages);
  }
  return used;
}

}  // namespace

bool compact_history_by_meaning(std::string_view model, context::MessageList& messages,
                                context::ContextBudget& budget, context::CompactionRecord* record) {
  const size_t count_before = messages.size();
  const uint32_t used_before = budget.prompt_tokens;
  // The compaction by meaning reads each message's kind and scores: without them it has no
  // sections to class and could only fold the whole history at the very ceiling.
  if (!context::compact_conversation_semantically(model, messages, budget, record, context::message_sections))
    return false;
  log::out(fmt::format("[HistoryCut] compacted by meaning: len={}->{} used={}->{}", count_before, messages.size(),
                       used_before, budget.prompt_tokens));
  return true;
}

uint32_t history_cut_window(uint32_t lane_window, uint32_t used_tokens) {
  uint32_t window = std::clamp(lane_window, kSmallestTurnWindow, kLargestTurnWindow);
  const uint64_t raised = std::min<uint64_t>(2ULL * used_tokens + 8192, kRaisedWindowCeiling);
  if (raised > window) window = static_cast<uint32_t>(raised);
  return window;
}

uint32_t history_count_cap(uint32_t window) {
  if (window < 8192) return 24;
  if (window < 32768) return 40;
  if (window < 65536) return 64;
  if (window < 131072) return 96;
  if (window < 262144) return 160;
  if (window < 524288) return 320;
  return 640;
}

bool history_count_cap_fires(size_t message_count, uint32_t cap, uint32_t used_tokens) {
  if (message_count <= cap) return false;
  const uint32_t capacity = context::usable_tokens(context::new_context_budget(kRaisedWindowCeiling));
  return static_cast<double>(used_tokens) > kCompactAbove * static_cast<double>(capacity);
}

HistoryCutOutcome cut_turn_history(std::string_view model, context::MessageList& messages,
                                   uint32_t lane_window, HistoryShortening shortening) {
  HistoryCutOutcome out;
  out.messages_before = messages.size();
  out.used_before = context::estimate_prompt_tokens(model, messages);
  out.window = history_cut_window(lane_window, out.used_before);
  uint32_t used = out.used_before;

  context::ContextBudget budget = budget_for(out.window, used);
  if (context::context_usage_ratio(budget) > kCompactAbove) {
    out.compacted = true;
    used = compact_against(model, messages, budget, shortening);
  }

  const uint32_t cap = history_count_cap(out.window);
  if (history_count_cap_fires(messages.size(), cap, used)) {
    log::out(fmt::format("[HistoryCut] count-cap firing: len={} limit={}", messages.size(), cap));
    out.count_capped = true;
    context::MessageList kept;
    kept.reserve(cap);
    kept.push_back(messages.front());
    kept.insert(kept.end(), messages.end() - (cap - 1), messages.end());
    messages = std::move(kept);
    used = context::estimate_prompt_tokens(model, messages);
  }
  out.used_after = used;
  out.messages_after = messages.size();
  return out;
}

bool compact_for_lane_window(std::string_view model, context::MessageList& messages, uint32_t lane_window,
                             uint32_t model_window, uint32_t reply_limit, HistoryShortening shortening) {
  if (lane_window == 0 || lane_window >= model_window) return false;
  const uint32_t window = std::min(std::max(lane_window, kLaneWindowFloor), model_window);
  context::ContextBudget budget = context::new_context_budget(window);
  const uint32_t room = std::max<uint32_t>(512, window / 6);
  budget.reply_room = reply_limit == 0 ? room : std::min(room, reply_limit);
  budget.prompt_tokens = context::estimate_prompt_tokens(model, messages);
  if (context::usable_tokens(budget) >= budget.prompt_tokens) return false;
  compact_against(model, messages, budget, shortening);
  return true;
}

bool message_may_be_light(std::string_view text) {
  const std::string_view message = text::trim(strip_turn_label(text));
  if (word_count(message) > kLightMaxWords || text::char_count(message) > kLightMaxChars) return false;
  return !mentions_file_path(text);
}

bool light_context_fits(const LightContextInputs& in) {
  if (in.history_messages > kLightHistoryMessages) return false;
  if (!in.routed_direct || in.deep_think || in.has_research_context || !in.interactive) return false;
  if (!message_may_be_light(in.message)) return false;
  if (in.asks_about_own_past || in.corrects_earlier_statement || in.carries_recall) return false;
  if (in.guarded && !asks_exact_output(in.message)) return false;
  return in.may_be_light;
}

context::MessageList light_message_list(std::string_view system_text, const context::MessageList& messages) {
  context::MessageList out;
  out.push_back(nlohmann::json{{"role", "system"}, {"content", system_text}});
  context::MessageList history;
  for (const nlohmann::json& m : messages)
    if (context::message_role_text(m) != "system") history.push_back(m);
  const size_t from = history.size() > kLightHistoryMessages ? history.size() - kLightHistoryMessages : 0;
  out.insert(out.end(), history.begin() + static_cast<std::ptrdiff_t>(from), history.end());
  return out;
}

std::optional<std::string> refuse_unfit_request(std::string_view model, context::MessageList& messages,
                                                uint32_t window, uint32_t reply_limit) {
  context::ContextBudget budget = context::new_context_budget(std::max(window, kSmallestTurnWindow));
  uint32_t room = context::content_token_budget(model, messages, budget);
  uint32_t need = context::estimate_prompt_tokens(model, messages);
  if (room >= need) return std::nullopt;
  // A conversation that outgrew the window loses its oldest whole turns first: only a message
  // that cannot fit with the system text alone is refused.
  const context::FitOutcome outcome = context::fit_context(model, messages, budget);
  const auto* refused = std::get_if<context::CannotFitOutcome>(&outcome);
  if (refused == nullptr) return std::nullopt;
  room = refused->limit;
  need = refused->prompt_tokens;
  log::out(
      fmt::format("[ContextFit] cannot fit: refusing the turn rather than sending it cut - prompt_tokens={} "
                  "limit={} window={} reply_room={}\n messages={}",
                  need, room, budget.window, std::min(budget.reply_room, std::max<uint32_t>(reply_limit, 1)),
                  messages.size()));
  return unfit_request_refusal(room, need);
}

std::string unfit_request_refusal(uint32_t room, uint32_t need) {
  return fmt::format(
      "This message is too long for the room this model has open: the conversation can hold about "
      "{} tokens and this one needs {}. Shorten the message, or start a new conversation and send "
      "it there.",
      room, need);
}

}  // namespace sivo::chat
