#include "chat/turn/local_fallbacks.h"
#include "chat/turn/turn_event_objects.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "chat/local/local_fetch.h"
#include "chat/reply/directive_injection.h"
#include "chat/reply/failure_explanation.h"
#include "chat/reply/think_blocks.h"
#include "chat/state/engine_turn_wait.h"
#include "chat/turn/answer_recovery.h"
#include "chat/turn/local_lane_call.h"
#include "context/token_estimate.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "lanes/engine_client.h"
#include "lanes/ollama_port_list.h"

namespace sivo::chat {

namespace asio = boost::asio;
using nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace {

constexpr uint32_t kFastLaneShortChatTokens = 256;
constexpr uint32_t kFastLaneTokens = 768;
constexpr uint64_t kMainLaneFallbackMaxSecs = 900;
constexpr size_t kRefusalBodyChars = 300;


constexpr size_t kFastLaneHistory = 10;

// What one non-streamed call on the main lane asks with.
struct LaneAsk {
  std::string model;
  std::vector<json> messages;
  std::string system_prompt;
  uint32_t max_tokens = 0;
  std::optional<ThinkingBudget> budget;  // thinking on, bounded by it; none: thinking off
};

// The streamed body's form on the main lane, asked without streaming.
ordered nonstream_lane_body(const LocalStreamRequest& request, const LaneAsk& ask) {
  LocalLaneCall call = request.call;
  call.model = ask.model;
  call.main_lane = true;
  call.thinking_on = ask.budget.has_value();
  call.max_tokens = ask.max_tokens;
  StreamBodyInputs in;
  in.call = &call;
  in.messages = &ask.messages;
  in.system_prompt = ask.system_prompt;
  in.conversation_id = request.conversation_id;
  in.slot_count = request.slot_count;
  if (ask.budget) in.thinking_budget = ask.budget->reasoning_budget;
  ordered body = local_stream_body(in);
  body["stream"] = false;
  body.erase("return_progress");
  return body;
}

// The fast lane's ask: the operator's model, and for a short chat message the persona before the
// latest ten messages of the conversation; thinking off.
LaneAsk fast_lane_ask(const LocalStreamRequest& request) {
  LaneAsk ask;
  ask.model = request.fast_lane_model.empty() ? request.call.model : request.fast_lane_model;
  ask.system_prompt = request.system_prompt;
  ask.messages = request.messages;
  if (request.call.short_chat && request.fast_lane_persona) {
    std::vector<json> history;
    for (const json& m : request.messages)
      if (!(m.is_object() && m.value("role", "") == "system")) history.push_back(m);
    if (history.size() > kFastLaneHistory)
      history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(kFastLaneHistory));
    ask.messages = {json{{"role", "system"}, {"content", *request.fast_lane_persona}}};
    ask.messages.insert(ask.messages.end(), history.begin(), history.end());
    ask.system_prompt = *request.fast_lane_persona;
  }
  const uint32_t cap = request.call.short_chat ? kFastLaneShortChatTokens : kFastLaneTokens;
  ask.max_tokens = std::min(request.call.max_tokens, cap);
  return ask;
}

// The main lane's ask: the turn's model and messages; when the turn thinks there (not on a phone,
// asked for by the triage, allowed by the setting, a reply of 385 tokens or more) the reasoning is
// bounded by the budget for the fall-back's reply limit, the level's hint joins the last user
// message and max_tokens is that limit plus the reasoning budget.
LaneAsk main_lane_ask(const LocalStreamRequest& request, bool research_context) {
  const LocalLaneCall& call = request.call;
  LaneAsk ask;
  ask.model = call.model;
  ask.system_prompt = request.system_prompt;
  ask.messages = request.messages;
  const uint32_t limit = nonstream_reply_limit(call.max_tokens, research_context);
  ask.max_tokens = limit;
  if (call.phone_profile || !thinking_switched_on(call.thinking_allowed, request.deep_think, call.max_tokens))
    return ask;
  const uint32_t prompt = context::estimate_prompt_tokens(call.model, request.messages);
  ask.budget =
      compute_thinking_budget(prompt, limit, request.thinking_level, thinking_budget_factor(request.deliberation));
  ask.messages = add_reasoning_depth_note(request.messages, static_cast<uint8_t>(request.thinking_level), true);
  const uint64_t sum = static_cast<uint64_t>(limit) + ask.budget->reasoning_budget;
  ask.max_tokens = static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
  return ask;
}

class LocalFallbacks {
 public:
  LocalFallbacks(LocalStreamRequest& request, const LocalLaneServices& services, bool research_context,
                 const TurnEventSend& send, TurnAnswer& answer)
      : req_(request),
        call_(request.call),
        svc_(services),
        research_(research_context),
        send_(send),
        answer_(answer) {}

  asio::awaitable<void> run() {
    if (svc_.http == nullptr) co_return;
    if (open() && call_.short_turn) co_await fast_lane();
    if (open()) co_await main_lane();
    if (open() && call_.prefer_ollama && !call_.short_turn) co_await ollama_ports();
  }

 private:
  bool open() const {
    return !answer_.answered && !answer_.ended && !answer_.cancelled &&
           !(req_.cancel && req_.cancel->is_cancelled());
  }
  std::string base_url(uint16_t port) const {
    return svc_.base_url ? svc_.base_url(port) : loopback_url(port);
  }
  uint64_t elapsed_ms() const {
    const auto now = svc_.clock->steady_now();
    return now <= req_.turn_start
               ? 0
               : static_cast<uint64_t>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(now - req_.turn_start).count());
  }

  asio::awaitable<std::expected<HttpResponse, HttpError>> post(lanes::EngineDialect dialect, uint16_t port,
                                                               const ordered& body, Clock::Duration limit) {
    HttpRequest request =
        lanes::engine_chat_request(dialect, base_url(port), svc_.api_keys.get(), port,
                                   body.dump(-1, ' ', false, json::error_handler_t::replace), limit);
    // On the main lane the request takes its turn on the engine within its own time limit, unless
    // the person stops the reply first; a wait that ends without the turn counts as a missed
    // deadline.
    const Clock* clock = svc_.clock;
    const auto until = clock->steady_now() + limit;
    std::function<bool()> give_up = [this, clock, until] { return !open() || clock->steady_now() >= until; };
    auto waiting = await_turn_for_body(lanes::GatedPort{svc_.turn_gates.get(), svc_.main_lane_port}, port,
                                       request.body, {}, std::move(give_up));
    std::optional<lanes::EngineTurn> turn = co_await std::move(waiting);
    if (!turn && !open())
      co_return std::unexpected(HttpError{.kind = HttpErrorKind::cancelled, .message = "the reply was stopped"});
    if (!turn)
      co_return std::unexpected(
          HttpError{.kind = HttpErrorKind::total_timeout, .message = "the main lane stayed busy past the time limit"});
    auto fetch = fetch_awaitable(*svc_.http, std::move(request));
    std::expected<HttpResponse, HttpError> response = co_await std::move(fetch);
    co_return response;
  }

  // The answer of a 2xx reply, reasoning blocks removed, or nothing when it holds no text.
  static std::optional<std::string> answer_text(lanes::EngineDialect dialect, const std::string& body) {
    const json reply = parse_json_or_discarded(body);
    if (reply.is_discarded()) return std::nullopt;
    std::string text(text::trim(strip_think_blocks(lanes::engine_reply_content(dialect, reply))));
    if (text.empty()) return std::nullopt;
    return text;
  }

  // The reasoning a 2xx chat-completions reply holds beside its content.
  static std::string reasoning_of(const std::string& body) {
    const json reply = parse_json_or_discarded(body);
    const json::json_pointer at("/choices/0/message/reasoning_content");
    if (reply.is_discarded() || !reply.contains(at) || !reply[at].is_string()) return {};
    return reply[at].get<std::string>();
  }

  asio::awaitable<void> answered(std::string text, std::string source) {
    answer_.text = std::move(text);
    answer_.answered = true;
    answer_.source = std::move(source);
    answer_.response_model = call_.model;
    if (!answer_.first_text_ms) answer_.first_text_ms = elapsed_ms();
    if (svc_.first_visible_text) svc_.first_visible_text();
    if (svc_.touch_activity) svc_.touch_activity();
    // A guarded reply that is not shown as it arrives is held back until the finishing steps have
    // checked it; they deliver it.
    if (!call_.interactive) co_return;
    const ordered event = content_event("token", answer_.text);
    const bool sent = co_await send_(event);
    if (sent) answer_.streamed = true;
  }

  asio::awaitable<void> fast_lane() {
    const uint16_t port = svc_.main_lane_port;
    const Clock::Duration deadline =
        call_.short_chat ? std::chrono::duration_cast<Clock::Duration>(kShortChatFastLaneDeadline)
                         : std::chrono::duration_cast<Clock::Duration>(kFastLaneDeadline);
    const ordered body = nonstream_lane_body(req_, fast_lane_ask(req_));
    auto call = post(lanes::EngineDialect::openai, port, body, deadline);
    const std::expected<HttpResponse, HttpError> response = co_await std::move(call);
    if (!response) {
      if (response.error().is_timeout()) {
        // A missed deadline leaves no failure behind: the next road answers.
        if (call_.short_chat)
          log::out("[LocalLlama] fast lane missed its deadline; falling through to the real model");
      } else {
        log::out(fmt::format("[LocalLlama] fast fallback request failed: {}", response.error().message));
      }
      co_return;
    }
    if (response->head.status < 200 || response->head.status > 299) {
      log::out(fmt::format("[LocalLlama] fast fallback returned {}", response->head.status));
      co_return;
    }
    std::optional<std::string> text = answer_text(lanes::EngineDialect::openai, response->body);
    if (text) co_await answered(std::move(*text), fmt::format("fast-local-fallback:{}", port));
  }

  asio::awaitable<void> main_lane() {
    if (call_.prefer_ollama) co_return;
    if (call_.phone_profile && call_.interactive) {
      log::out(
          "[LocalLlama] skipped non-streaming fallback on phone local lane; plain streaming path remains "
          "authoritative");
      co_return;
    }
    const uint16_t port = svc_.main_lane_port;
    const LaneAsk ask = main_lane_ask(req_, research_);
    const ordered body = nonstream_lane_body(req_, ask);
    const auto limit = std::chrono::seconds(std::min<uint64_t>(call_.time_limit_s, kMainLaneFallbackMaxSecs));
    auto call =
        post(lanes::EngineDialect::openai, port, body, std::chrono::duration_cast<Clock::Duration>(limit));
    const std::expected<HttpResponse, HttpError> response = co_await std::move(call);
    if (!response && response.error().kind == HttpErrorKind::cancelled) co_return;
    if (!response) {
      log::out(fmt::format("[LocalLlama] non-streaming request failed: {}", response.error().message));
      note_failure(answer_.failure, FailureKind::backend_unavailable, call_.model,
                   fmt::format("Nothing was listening on port {}.", port));
      co_return;
    }
    const int status = response->head.status;
    if (status < 200 || status > 299) {
      const std::string cut = text::utf8_prefix_chars(response->body, kRefusalBodyChars);
      log::out(fmt::format("[LocalLlama] non-streaming request returned {}: {}", status, cut));
      const auto code = static_cast<uint16_t>(status);
      note_failure(answer_.failure, classify_failure(code, cut), call_.model, failure_detail(code, cut));
      co_return;
    }
    std::optional<std::string> text = answer_text(lanes::EngineDialect::openai, response->body);
    if (text) {
      co_await answered(std::move(*text), fmt::format("llama-nonstream:{}", port));
      co_return;
    }
    // A reply that spent itself on reasoning: the thought, cut to its budget, is closed and the
    // answer asked for alone.
    const std::string reasoning = reasoning_of(response->body);
    if (!text::is_blank(reasoning)) {
      const uint32_t budget = ask.budget ? ask.budget->reasoning_budget : kRecoveryReasoningTokens;
      const RecoveryCall recovery = lane_recovery_call(svc_, call_.model, port, call_.temperature);
      auto asking = ask_budgeted_answer(recovery, ask.messages, cut_reasoning_to_budget(call_.model, reasoning, budget),
                                        ask.budget ? ask.budget->answer_budget : ask.max_tokens);
      std::optional<std::string> forced = co_await std::move(asking);
      if (forced) {
        co_await answered(std::string(text::trim(*forced)), fmt::format("llama-nonstream-budgeted-think:{}", port));
        co_return;
      }
    }
    note_failure(answer_.failure, FailureKind::empty_generation, call_.model, kNoTextWhereApiPutsItDetail);
  }

  asio::awaitable<void> ollama_ports() {
    const ordered body = ollama_fallback_body(req_);
    for (const uint16_t port : lanes::kOllamaPorts) {
      if (!open()) co_return;
      auto call = post(lanes::EngineDialect::ollama, port, body,
                       std::chrono::duration_cast<Clock::Duration>(kOllamaFallbackLimit));
      const std::expected<HttpResponse, HttpError> response = co_await std::move(call);
      if (!response) {
        if (response.error().is_timeout())
          log::out(fmt::format("[chat] ollama nonstream port {} timed out after 45s", port));
        continue;
      }
      if (response->head.status < 200 || response->head.status > 299) continue;
      std::optional<std::string> text = answer_text(lanes::EngineDialect::ollama, response->body);
      if (!text) continue;
      co_await answered(std::move(*text), fmt::format("ollama-nonstream:{}", port));
      co_return;
    }
  }

  LocalStreamRequest& req_;
  LocalLaneCall& call_;
  const LocalLaneServices& svc_;
  bool research_;
  const TurnEventSend& send_;
  TurnAnswer& answer_;
};

}  // namespace

uint32_t nonstream_reply_limit(uint32_t reply_tokens, bool research_context) {
  uint32_t limit = reply_tokens;
  if (limit < 513 && research_context) limit = 512;
  return std::min<uint32_t>(limit, 1024);
}

ordered ollama_fallback_body(const LocalStreamRequest& request) {
  ordered body;
  body["model"] = request.call.model;
  ordered messages = ordered::array();
  for (const json& m : request.messages) messages.push_back(ordered::parse(m.dump()));
  body["messages"] = std::move(messages);
  body["stream"] = false;
  body["think"] = false;
  return body;
}

asio::awaitable<void> answer_with_local_fallbacks(LocalStreamRequest& request,
                                                  const LocalLaneServices& services, bool research_context,
                                                  const TurnEventSend& send, TurnAnswer& answer) {
  LocalFallbacks fallbacks(request, services, research_context, send, answer);
  co_await fallbacks.run();
}

}  // namespace sivo::chat
