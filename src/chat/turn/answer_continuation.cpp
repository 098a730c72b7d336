#include "chat/turn/answer_continuation.h"

#include <fmt/format.h>

#include <algorithm>

#include "chat/local/local_fetch.h"
#include "chat/reply/model_answer_clean.h"
#include "chat/reply/think_blocks.h"
#include "chat/context/turn_history_cut.h"
#include "chat/state/engine_turn_wait.h"
#include "chat/turn/answer_recovery.h"
#include "chat/turn/local_lane_services.h"
#include "chat/turn/turn_event_objects.h"
#include "context/context_budget.h"
#include "context/context_fit.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "lanes/engine_body.h"
#include "lanes/engine_client.h"
#include "lanes/kv_slot_persistence.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr std::string_view kClosingMarks = "!\"')*.:?]`}";
constexpr size_t kRecentReplies = 5;

ordered info_event(uint32_t n) {
  return content_event("info", fmt::format("Continuing... ({}/{})", n, kMaxContinuations));
}

json continuation_messages(const std::vector<json>& request_messages, const std::string& answer) {
  json messages = json::array();
  for (const json& m : request_messages) messages.push_back(m);
  json assistant = json::object();
  assistant["role"] = "assistant";
  assistant["content"] = answer;
  messages.push_back(std::move(assistant));
  json user = json::object();
  user["role"] = "user";
  user["content"] = std::string(kContinuePrompt);
  messages.push_back(std::move(user));
  return messages;
}

constexpr std::chrono::seconds kContinuationLimit{90};

// The Ollama port an answer's source label names, if any.
std::optional<uint16_t> ollama_port_of(std::string_view source) {
  for (const uint16_t port : {11434, 11435, 11436, 11437})
    if (source.find(std::to_string(port)) != std::string_view::npos) return port;
  return std::nullopt;
}

}  // namespace

bool answer_was_cut_off(std::string_view answer, std::optional<bool> finish_was_length) {
  if (finish_was_length) return *finish_was_length;
  const std::string_view trimmed = text::trim(answer);
  if (trimmed.empty() || text::char_count(trimmed) < kCutOffMinChars) return false;
  if (kClosingMarks.find(trimmed.back()) != std::string_view::npos) return false;
  return !trimmed.ends_with("```") && !trimmed.ends_with("</") && !trimmed.ends_with("/>");
}

asio::awaitable<uint32_t> continue_cut_answer(const ContinuationInputs& in, std::string& answer,
                                              const ContinuationCall& call,
                                              const ContinuationEventSend& send) {
  uint32_t count = 0;
  std::optional<bool> finish_was_length = in.finish_was_length;
  if (!call || in.repetition_stopped) co_return count;
  while (count < kMaxContinuations && answer_was_cut_off(answer, finish_was_length)) {
    ++count;
    const ordered info = info_event(count);
    co_await send(info);
    asio::awaitable<std::optional<ContinuationReply>> asked =
        call(continuation_messages(in.request_messages, answer));
    const std::optional<ContinuationReply> reply = co_await std::move(asked);
    if (!reply) continue;
    if (reply->finish_was_length) finish_was_length = reply->finish_was_length;
    if (reply->text.empty()) continue;
    answer += reply->text;
    const ordered token = content_event("token", reply->text);
    co_await send(token);
  }
  co_return count;
}

ContinuationCall lane_continuation_call(const LocalLaneServices& lane, std::string model,
                                        std::string_view source, uint32_t max_tokens, ContinuationSlot slot) {
  if (lane.http == nullptr) return {};
  HttpClient* http = lane.http;
  const std::optional<uint16_t> ollama = ollama_port_of(source);
  const uint16_t port = ollama.value_or(lane.main_lane_port);
  std::function<std::string(uint16_t)> base_url = lane.base_url;
  std::shared_ptr<const lanes::LaneApiKeys> keys = lane.api_keys;
  std::shared_ptr<lanes::EngineTurnGates> gates = lane.turn_gates;
  const lanes::GatedPort gated{gates.get(), lane.main_lane_port};
  return
      [http, port, base_url, keys, gates, gated, model = std::move(model), max_tokens, slot,
       is_ollama = ollama.has_value()](json messages) -> asio::awaitable<std::optional<ContinuationReply>> {
        // The address is looked up when the call is made: a turn that never continues never asks.
        const std::string url =
            lanes::engine_chat_url(is_ollama ? lanes::EngineDialect::ollama : lanes::EngineDialect::openai,
                                   base_url ? base_url(port) : fmt::format("http://127.0.0.1:{}", port));
        json body = lanes::engine_chat_body({.model = model,
                                             .messages = std::move(messages),
                                             .stream = false,
                                             .temperature = 0.3,
                                             .max_tokens = max_tokens});
        // On the chat lane the continuation runs on the conversation's own slot: its prompt is the
        // turn's prompt and the answer so far, which that slot holds already, and a piece the engine
        // may place on any slot would wait for every other conversation's answer and hold them all
        // back while it runs.
        if (!is_ollama) lanes::pin_kv_slot(body, slot.conversation_id, slot.slot_count);
        HttpRequest post =
            json_post(url, body.dump(-1, ' ', false, json::error_handler_t::replace), kContinuationLimit);
        for (auto& header : lanes::lane_auth_headers_for_url(keys.get(), url))
          post.headers.push_back(std::move(header));
        // On the main lane the continuation takes its turn on the engine within its own time limit,
        // and holds it until the answer is read.
        const Clock* clock = &http->clock();
        const auto until = clock->steady_now() + kContinuationLimit;
        std::function<bool()> give_up = [clock, until] { return clock->steady_now() >= until; };
        auto waiting = await_turn_for_body(gated, port, post.body, {}, std::move(give_up));
        std::optional<lanes::EngineTurn> turn = co_await std::move(waiting);
        if (!turn) {
          log::out("[Chat] the continuation call found the lane busy past its time limit");
          co_return std::nullopt;
        }
        auto fetch = fetch_awaitable(*http, std::move(post));
        auto response = co_await std::move(fetch);
        turn->release();
        if (!response || response->head.status < 200 || response->head.status > 299) {
          log::out(fmt::format(
              "[Chat] the continuation call failed: {}",
              response ? "HTTP " + std::to_string(response->head.status) : response.error().message));
          co_return std::nullopt;
        }
        const Result<json> parsed = parse_json(response->body);
        if (!parsed) co_return std::nullopt;
        ContinuationReply reply;
        const json::json_pointer content(is_ollama ? "/message/content" : "/choices/0/message/content");
        if (parsed->contains(content) && parsed->at(content).is_string())
          reply.text = strip_think_blocks(parsed->at(content).get<std::string>());
        const json::json_pointer finish("/choices/0/finish_reason");
        if (parsed->contains(finish) && parsed->at(finish).is_string())
          reply.finish_was_length = parsed->at(finish).get<std::string>() == "length";
        co_return reply;
      };
}

bool answer_is_unusable(std::string_view answer) { return clean_model_answer(answer).starts_with("[RETRY]"); }

asio::awaitable<std::optional<std::string>> retry_unusable_answer(const std::vector<json>& messages,
                                                                  const RetryCall& call) {
  if (!call) co_return std::nullopt;
  std::string failure;
  asio::awaitable<std::optional<std::string>> asked = call(json(messages), failure);
  const std::optional<std::string> retried = co_await std::move(asked);
  if (!retried) {
    log::out(fmt::format("[Chat] the model returned nothing usable and the retry failed ({}) - saying so",
                         failure));
    co_return std::nullopt;
  }
  std::string cleaned = clean_model_answer(strip_think_blocks(*retried));
  if (cleaned.empty() || cleaned.starts_with("[RETRY]")) {
    log::out("[Chat] the model returned nothing usable twice - saying so");
    co_return std::nullopt;
  }
  log::out(fmt::format("[Chat] the model returned nothing usable once; the retry answered ({} chars)",
                       text::char_count(cleaned)));
  co_return cleaned;
}

RetryCall lane_retry_call(const LocalLaneServices& lane, std::string model, double temperature) {
  RecoveryCall call = lane_recovery_call(lane, std::move(model), lane.main_lane_port, temperature);
  if (!call) return {};
  return [call = std::move(call)](json messages, std::string& failure) {
    return call(std::move(messages), 700, kContinuationLimit, failure);
  };
}

bool answer_reports_overflow(std::string_view answer) {
  const std::string lower = text::ascii_lower(answer);
  for (const std::string_view phrase :
       {"context length exceeded", "maximum context", "token limit", "too many tokens"})
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

bool compact_history_after_overflow(std::string_view model, std::vector<json>& history, uint32_t window,
                                    context::CompactionRecord* record) {
  log::out(fmt::format("[HistoryCut] overflow-compact firing: len={} (reply looked like overflow)",
                       history.size()));
  context::ContextBudget budget = context::new_context_budget(std::max<uint32_t>(window, 2048));
  budget.prompt_tokens = context::estimate_prompt_tokens(model, history);
  const size_t before = history.size();
  const uint32_t used_before = budget.prompt_tokens;
  if (compact_history_by_meaning(model, history, budget, record)) return true;
  context::trim_history_to_budget(model, history, context::usable_tokens(budget), record);
  return history.size() != before || context::estimate_prompt_tokens(model, history) != used_before;
}

std::optional<std::string> low_content_nudge(std::deque<uint64_t>& recent, uint64_t answer_bytes,
                                             bool exact_form) {
  recent.push_back(exact_form ? std::max<uint64_t>(answer_bytes, 200) : answer_bytes);
  while (recent.size() > kRecentReplies) recent.pop_front();
  if (recent.size() == kRecentReplies &&
      std::all_of(recent.begin(), recent.end(), [](uint64_t n) { return n < 50; }))
    return std::string(kStuckNudge);
  if (recent.size() >= 3 && std::all_of(recent.end() - 3, recent.end(), [](uint64_t n) { return n < 100; }))
    return std::string(kLittleProgressNudge);
  return std::nullopt;
}

}  // namespace sivo::chat
