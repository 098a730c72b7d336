#include "chat/turn/answer_recovery.h"
#include "chat/turn/turn_event_objects.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "chat/context/turn_context_window.h"
#include "chat/local/local_answer.h"
#include "chat/local/local_fetch.h"
#include "chat/reply/reasoning_split.h"
#include "chat/reply/repetition.h"
#include "chat/reply/think_blocks.h"
#include "chat/turn/local_lane_services.h"
#include "chat/turn/reply_tool_calls.h"
#include "context/token_estimate.h"
#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "lanes/engine_body.h"
#include "lanes/engine_client.h"
#include "providers/thinking.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr uint32_t kLoopRecoveryTokens = 400;
constexpr uint32_t kReaskTokens = 600;
constexpr std::chrono::seconds kRecoveryLimit{120};
constexpr std::chrono::seconds kForcedAnswerLimit{240};

// Events are built outside the coroutines: g++ 12 miscompiles braced JSON initialisers holding
// string literals inside a coroutine body.
ordered folded_thought(const std::string& text) {
  ordered e = typed_event("thinking_delta");
  e["content"] = text;
  e["text"] = text;
  return e;
}
ordered replace_event(const std::string& text) {
  ordered e = typed_event("replace");
  e["text"] = text;
  return e;
}
ordered token_event(const std::string& text) {
  ordered e = typed_event("token");
  e["content"] = text;
  return e;
}
ordered concluding_event() {
  ordered e = typed_event("thinking_progress");
  e["message"] = "Concluding bounded thinking";
  e["stage"] = "answer";
  return e;
}

bool is_looping_text(std::string_view text) { return ends_in_loop(text) || repeated_tail(text).has_value(); }

// The answer part of a text that opens in reasoning voice; the text itself otherwise.
std::string answer_part(std::string text) {
  if (std::optional<ReasoningSplit> split = split_reasoning_from_answer(text)) return split->answer;
  return text;
}

class AnswerRecovery {
 public:
  AnswerRecovery(const RecoveryInputs& in, const RecoveryCall& call, const RecoveryEventSend& send)
      : in_(in), call_(call), send_(send) {
    out_.thinking_open = in.thinking_open;
  }

  asio::awaitable<RecoveryOutcome> run(std::string answer) {
    out_.answer = std::move(answer);
    co_await forced_answer();
    co_await loop_recovery();
    co_await reasoning_voice_recovery();
    co_return out_;
  }

 private:
  asio::awaitable<void> send(const ordered& event) { (void)co_await send_(event); }

  // Shows `text` as a closed thought.
  asio::awaitable<void> fold(const std::string& text) {
    if (!out_.thinking_open) {
      const ordered start = typed_event("thinking_start");
      co_await send(start);
    }
    const ordered delta = folded_thought(text);
    co_await send(delta);
    const ordered end = typed_event("thinking_end");
    co_await send(end);
    out_.thinking_open = false;
  }

  asio::awaitable<std::optional<std::string>> ask(json messages, uint32_t max_tokens,
                                                  std::chrono::seconds limit, std::string& failure) {
    if (!call_) {
      failure = "no chat lane";
      co_return std::nullopt;
    }
    asio::awaitable<std::optional<std::string>> asked =
        call_(std::move(messages), max_tokens, limit, failure);
    std::optional<std::string> result = co_await std::move(asked);
    if (result) *result = strip_think_blocks(*result);
    co_return result;
  }

  asio::awaitable<void> forced_answer() {
    if (!in_.budget || !in_.budget->closed || !text::is_blank(out_.answer)) co_return;
    if (in_.main_lane && in_.phone_profile) {
      log::out("[ThinkingBudget] skipping non-streaming forced answer on phone local lane");
      co_return;
    }
    const ordered concluding = concluding_event();
    co_await send(concluding);
    asio::awaitable<std::optional<std::string>> asking =
        ask_budgeted_answer(call_, in_.messages, in_.reasoning, in_.budget->answer_budget);
    std::optional<std::string> result = co_await std::move(asking);
    if (!result) co_return;
    if (out_.thinking_open) {
      const ordered end = typed_event("thinking_end");
      co_await send(end);
      out_.thinking_open = false;
    }
    const ordered token = token_event(*result);
    co_await send(token);
    out_.answer = std::move(*result);
    out_.forced = true;
  }

  asio::awaitable<void> loop_recovery() {
    if (!in_.looped || !in_.main_lane || text::is_blank(out_.answer)) co_return;
    const std::string cut = cut_looping_tail(out_.answer);
    log::out(
        fmt::format("[Chat] the answer looped ({} chars) - folding it under Thinking and asking once for a "
                    "straight answer",
                    text::char_count(out_.answer)));
    co_await fold(cut);
    out_.answer = cut;
    json messages = recovery_messages(
        in_.messages, cut_reasoning_to_budget(in_.model, cut, kRecoveryReasoningTokens),
        fmt::format(fmt::runtime(kLoopRecoveryPrompt), recovery_request_text(in_.user_text)));
    std::string failure;
    std::optional<std::string> result =
        co_await ask(std::move(messages), kLoopRecoveryTokens, kRecoveryLimit, failure);
    if (!result) {
      log::out(fmt::format("[Chat] the recovery call after a loop failed: {}", failure));
      co_return;
    }
    std::string straight = answer_part(std::move(*result));
    if (text::is_blank(straight) || is_looping_text(straight)) {
      log::out("[Chat] the recovery call did not produce a straight answer - keeping the cut text");
      co_return;
    }
    out_.answer = std::string(text::trim(straight));
    const ordered replace = replace_event(out_.answer);
    co_await send(replace);
    out_.replaced = true;
  }

  asio::awaitable<void> reasoning_voice_recovery() {
    if (text::is_blank(out_.answer)) co_return;
    // An answer that carries a search tag or a tool call goes on to the tool step as it is.
    if (!parse_reply_tool_calls(out_.answer).empty()) co_return;
    std::optional<ReasoningSplit> split = split_reasoning_from_answer(out_.answer);
    // An answer after the deliberation is split off by the finishing clean-up, which folds the
    // deliberation and replaces the shown text; here only an answer that is all deliberation.
    if (!split || !text::is_blank(split->answer)) co_return;
    log::out(
        fmt::format("[Chat] the answer opened in reasoning voice ({} chars of deliberation, {} chars of "
                    "answer after it) - folding it under Thinking",
                    text::char_count(split->reasoning), text::char_count(split->answer)));
    co_await fold(split->reasoning);
    if (!in_.main_lane) {
      out_.answer.clear();
      co_return;
    }
    json messages = recovery_messages(
        in_.messages, cut_reasoning_to_budget(in_.model, split->reasoning, kRecoveryReasoningTokens),
        fmt::format(fmt::runtime(kReaskAnswerPrompt), recovery_request_text(in_.user_text)));
    std::string failure;
    std::optional<std::string> result =
        co_await ask(std::move(messages), kReaskTokens, kRecoveryLimit, failure);
    if (!result) {
      log::out(fmt::format("[Chat] the re-ask for the answer failed: {}", failure));
      co_return;
    }
    const std::string answer = answer_part(std::move(*result));
    if (text::is_blank(answer)) {
      log::out("[Chat] no answer came after the reasoning - keeping the text as it was");
      co_return;
    }
    out_.answer = std::string(text::trim(answer));
    const ordered replace = replace_event(out_.answer);
    co_await send(replace);
    out_.replaced = true;
  }

  const RecoveryInputs& in_;
  const RecoveryCall& call_;
  const RecoveryEventSend& send_;
  RecoveryOutcome out_;
};

}  // namespace

asio::awaitable<std::optional<std::string>> ask_budgeted_answer(const RecoveryCall& call,
                                                                const std::vector<json>& messages,
                                                                std::string reasoning, uint32_t answer_budget) {
  std::string failure = "no chat lane";
  std::optional<std::string> result;
  if (call) {
    json asked = recovery_messages(messages, std::move(reasoning), std::string(kCloseThinkingInstruction));
    asio::awaitable<std::optional<std::string>> asking =
        call(std::move(asked), std::max<uint32_t>(answer_budget, 128), kForcedAnswerLimit, failure);
    result = co_await std::move(asking);
  }
  if (result) *result = strip_think_blocks(*result);
  if (!result || text::is_blank(*result)) {
    log::out(fmt::format("[ThinkingBudget] forced answer failed: {}", result ? "empty answer" : failure));
    co_return std::nullopt;
  }
  co_return result;
}

float thinking_budget_factor(SignalAnswer needs_deliberation) {
  return needs_deliberation == SignalAnswer::no ? 0.15f : 1.0f;
}

ThinkingBudget compute_thinking_budget(uint32_t prompt_tokens, uint32_t reply_limit,
                                       providers::ThinkingLevel level, float factor) {
  ThinkingBudget budget;
  budget.reasoning_budget =
      plan_answer_allowance(prompt_tokens, reply_limit, static_cast<uint8_t>(level), factor).allowance;
  budget.answer_budget = reply_limit;
  return budget;
}

uint32_t thinking_call_max_tokens(uint32_t reply_limit, const ThinkingBudget& budget) {
  const uint64_t sum = static_cast<uint64_t>(budget.reasoning_budget) + budget.answer_budget;
  const auto held = static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
  return std::max(reply_limit, held);
}

std::string cut_reasoning_to_budget(std::string_view model, std::string_view text, uint32_t budget) {
  if (context::estimate_text_tokens(model, text) <= budget) return std::string(text);
  const size_t keep = std::max<size_t>(256, static_cast<size_t>(budget) * 4);
  return text::utf8_prefix_chars(text, keep);
}

bool reasoning_budget_spent(std::string_view model, std::string_view reasoning,
                            const ThinkingBudget& budget) {
  return context::estimate_text_tokens(model, reasoning) >= budget.reasoning_budget;
}

std::string cut_looping_tail(std::string_view answer) {
  if (text::char_count(answer) < kLoopCutMinChars) return std::string(answer);
  return cut_repetition(answer);
}

std::string recovery_request_text(std::string_view user_text) {
  return text::utf8_prefix_chars(user_text, kRecoveryRequestChars);
}

json recovery_messages(const std::vector<json>& turn_messages, std::string reasoning,
                       std::string instruction) {
  json messages = json::array();
  for (const json& m : turn_messages) messages.push_back(m);
  json assistant = json::object();
  assistant["role"] = "assistant";
  assistant["reasoning_content"] = std::move(reasoning);
  assistant["content"] = "";
  messages.push_back(std::move(assistant));
  json user = json::object();
  user["role"] = "user";
  user["content"] = std::move(instruction);
  messages.push_back(std::move(user));
  return messages;
}

RecoveryCall lane_recovery_call(const LocalLaneServices& lane, std::string model, uint16_t port,
                                double temperature) {
  if (lane.http == nullptr) return {};
  HttpClient* http = lane.http;
  std::function<std::string(uint16_t)> base_url = lane.base_url;
  std::shared_ptr<const lanes::LaneApiKeys> keys = lane.api_keys;
  std::shared_ptr<lanes::EngineTurnGates> gates = lane.turn_gates;
  const lanes::GatedPort gated{gates.get(), lane.main_lane_port};
  return [http, port, base_url, keys, gates, gated, model = std::move(model), temperature](
             json messages, uint32_t max_tokens, std::chrono::seconds limit,
             std::string& failure) -> asio::awaitable<std::optional<std::string>> {
    // The address is looked up when the call is made: a turn that never needs it never asks.
    const std::string url = lanes::engine_chat_url(
        lanes::EngineDialect::openai, base_url ? base_url(port) : fmt::format("http://127.0.0.1:{}", port));
    LocalReach reach{*http};
    reach.api_keys = keys.get();
    // On the main lane the call takes its turn on the engine within its own time limit.
    reach.gated = gated;
    json body = lanes::engine_chat_body({.model = model,
                                         .messages = std::move(messages),
                                         .stream = false,
                                         .temperature = temperature,
                                         .max_tokens = max_tokens});
    enable_prompt_cache(body);
    providers::apply_thinking_controls(body, false, std::nullopt);
    DirectRequest request;
    request.url = url;
    request.port = port;
    request.body = std::move(body);
    request.timeout = limit;
    request.clean = [](std::string_view text) { return strip_think_blocks(text); };
    asio::awaitable<Result<std::string>> asked = answer_with_local_llama(reach, std::move(request));
    Result<std::string> answered = co_await std::move(asked);
    if (!answered) {
      failure = answered.error().message;
      co_return std::nullopt;
    }
    co_return std::move(*answered);
  };
}

asio::awaitable<RecoveryOutcome> recover_streamed_answer(const RecoveryInputs& in, std::string answer,
                                                         const RecoveryCall& call,
                                                         const RecoveryEventSend& send) {
  AnswerRecovery recovery(in, call, send);
  RecoveryOutcome out = co_await recovery.run(std::move(answer));
  co_return out;
}

}  // namespace sivo::chat
