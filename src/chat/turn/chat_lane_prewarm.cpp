#include "chat/turn/chat_lane_prewarm.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "chat/local/local_answer.h"
#include "chat/local/local_fetch.h"
#include "chat/state/chat_lane_slots.h"
#include "chat/state/chat_state.h"
#include "chat/turn/off_io.h"
#include "core/http_reason.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "lanes/engine_body.h"
#include "lanes/engine_client.h"
#include "lanes/kv_slot_persistence.h"
#include "lanes/lane_probes.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/work_admission.h"
#include "server/app_state.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::chrono::seconds kTemplateLimit{10};
// Between two looks at a lane not ready right after a turn.
constexpr std::chrono::milliseconds kAfterTurnCheckPause{100};
constexpr std::chrono::seconds kPrefillLimit{120};

template <class R>
asio::awaitable<R> prewarm_blocking(const ChatPrewarmReach& reach, std::function<R()> job) {
  R result{};
  std::function<void()> step = [&result, &job] { result = job(); };
  co_await run_step_off_io(reach, std::move(step));
  co_return result;
}

// Why the lane cannot take a prefill now; empty when it is up and idle. The turn's own decision
// reads may be running on the lane's other slot: a prefill for that turn waits for its own slot
// later rather than standing down for them.
asio::awaitable<std::string_view> lane_not_ready(const ChatPrewarmReach& reach, bool this_turn) {
  const uint16_t port = reach.port;
  std::function<bool()> healthy = [&reach, port] {
    return reach.api_keys != nullptr && lanes::probe_lane_health(*reach.api_keys, port);
  };
  const bool up = co_await prewarm_blocking(reach, std::move(healthy));
  if (!up) co_return "the lane did not answer its health probe";
  std::function<bool()> busy = [&reach, port, this_turn] {
    return !this_turn && reach.api_keys != nullptr && lanes::lane_is_processing(reach.api_keys, port);
  };
  const bool processing = co_await prewarm_blocking(reach, std::move(busy));
  co_return processing ? "a slot of the lane was still processing" : "";
}

HttpRequest lane_post(const ChatPrewarmReach& reach, std::string_view path, const json& body,
                      std::chrono::seconds limit) {
  return lanes::lane_post_request(reach.api_keys, reach.port, path, dump_json(body), limit);
}

// The prompt text before the marker as the lane's own template renders it; none when the
// template call fails or the marker does not come back verbatim.
asio::awaitable<std::optional<std::string>> exact_prefix(const ChatPrewarmReach& reach,
                                                         const std::vector<json>& messages) {
  json list = json::array();
  for (const json& message : messages) list.push_back(message);
  list.push_back(json{{"role", "user"}, {"content", kPrewarmCutMarker}});
  HttpRequest request =
      lane_post(reach, "/apply-template", json{{"messages", std::move(list)}}, kTemplateLimit);
  asio::awaitable<std::expected<HttpResponse, HttpError>> call =
      http::fetch_awaitable(*reach.http, std::move(request));
  const std::expected<HttpResponse, HttpError> answer = co_await std::move(call);
  if (!answer || answer->head.status < 200 || answer->head.status > 299) co_return std::nullopt;
  const json doc = parse_json_or_discarded(answer->body);
  if (!doc.is_object() || !doc.contains("prompt") || !doc["prompt"].is_string()) co_return std::nullopt;
  const std::string& prompt = doc["prompt"].get_ref<const std::string&>();
  const size_t cut = prompt.find(kPrewarmCutMarker);
  if (cut == std::string::npos) co_return std::nullopt;
  co_return prompt.substr(0, cut);
}

size_t content_bytes(const std::vector<json>& messages) {
  size_t total = 0;
  for (const json& message : messages) {
    if (!message.is_object()) continue;
    const auto content = message.find("content");
    if (content != message.end() && content->is_string())
      total += content->get_ref<const std::string&>().size();
  }
  return total;
}

}  // namespace

asio::awaitable<void> run_chat_prewarm(int64_t conversation_id, std::vector<json> messages,
                                       ChatPrewarmReach reach, PrewarmOccasion occasion) {
  if (reach.http == nullptr || reach.port == 0) co_return;
  const bool this_turn = occasion == PrewarmOccasion::this_turn;
  // Beside the turn it prepares, or after one, that turn is counted in flight; any other turn wins.
  const bool after_turn = occasion == PrewarmOccasion::after_turn || this_turn;
  const int32_t tolerated = after_turn ? 1 : 0;
  std::function<uint32_t()> plan = [&reach] { return reach.slot_count ? reach.slot_count() : 1u; };
  const uint32_t slots = co_await prewarm_blocking(reach, std::move(plan));
  // After a turn, the one turn in flight may be another conversation's that began as this one
  // ended: the count cannot tell them apart, the slot's owner can.
  const auto slot = static_cast<int32_t>(lanes::conversation_slot(conversation_id, slots));
  const bool check_owner = occasion == PrewarmOccasion::after_turn;
  auto turns_in_flight = [&reach, tolerated, check_owner, slot, conversation_id] {
    if (reach.inflight_turns && reach.inflight_turns() > tolerated) return true;
    if (!check_owner || !reach.slot_owner) return false;
    const std::optional<int64_t> owner = reach.slot_owner(slot);
    return owner && *owner != conversation_id;
  };
  if (turns_in_flight()) co_return;
  // Beside the turn it prepares, a one-slot lane would have the turn's own reads take that slot
  // in turn and push the prefilled prompt out of it.
  if (slots < 2 && this_turn) co_return;
  if (slots < 2 && !after_turn) {
    const bool noted = reach.single_slot_noted != nullptr && reach.single_slot_noted->exchange(true);
    if (!noted)
      log::out(
          "[Prewarm] standing down for this session: the chat lane has one slot, so a prefill here would "
          "queue "
          "in front of the message it was meant to speed up");
    co_return;
  }

  // The lane must be up and idle, and still no turn may have started meanwhile. Right after a
  // turn the lane may still be at work on that turn's slot, or slow to answer its health probe on
  // a busy machine: the prefill asks again within its patience, and says why it stood down.
  const uint16_t port = reach.port;
  const bool patient = occasion == PrewarmOccasion::after_turn;
  const auto patience_ends =
      reach.clock->steady_now() + (patient ? reach.after_turn_patience : std::chrono::milliseconds(0));
  const auto executor = co_await asio::this_coro::executor;
  std::string_view stood_down = co_await lane_not_ready(reach, this_turn);
  for (;;) {
    if (turns_in_flight()) co_return;
    if (stood_down.empty() || reach.clock->steady_now() >= patience_ends) break;
    asio::steady_timer pause(executor, kAfterTurnCheckPause);
    co_await pause.async_wait(asio::use_awaitable);
    stood_down = co_await lane_not_ready(reach, this_turn);
  }
  if (!stood_down.empty()) {
    if (patient) log::out(fmt::format("[Prewarm] skipped: {} after the turn", stood_down));
    co_return;
  }

  // A turn's own answer prompt is whole: the lane renders it as the answer's request will.
  std::optional<std::string> prefix;
  if (!this_turn) {
    asio::awaitable<std::optional<std::string>> rendering = exact_prefix(reach, messages);
    prefix = co_await std::move(rendering);
  }

  const auto started = reach.clock->steady_now();
  json body;
  std::string path;
  size_t chars = 0;
  if (prefix) {
    // The exact prefix, prefilled alone: nothing is generated.
    body = lanes::engine_prefill_body(*prefix);
    path = lanes::kEngineCompletionPath;
    chars = prefix->size();
  } else {
    // The template is not known exactly: the messages with a one-character user message stand in
    // (a turn's own prompt already ends with its message).
    json list = json::array();
    for (const json& message : messages) list.push_back(message);
    if (!this_turn) list.push_back(json{{"role", "user"}, {"content", "."}});
    body = lanes::engine_chat_body({.messages = std::move(list), .stream = false, .temperature = 0.0, .max_tokens = 0});
    path = lanes::engine_chat_path(lanes::EngineDialect::openai);
    chars = content_bytes(messages);
  }
  enable_prompt_cache(body);
  lanes::pin_kv_slot(body, conversation_id, slots);

  HttpRequest request = lane_post(reach, path, body, kPrefillLimit);
  // The prefill takes its slot only when it is free now: a turn or a slot action on it comes first.
  // After a turn, the snapshot of that turn's slot is saved beside this prefill and may still hold
  // the slot; the prefill waits for it, and leaves the queue as soon as another turn starts.
  std::optional<lanes::EngineTurn> turn;
  if (reach.gates) {
    const std::shared_ptr<lanes::EngineTurnGate> gate = reach.gates->gate(port);
    const lanes::EngineClaim claim = lanes::engine_claim_of_body(request.body);
    if (after_turn) {
      std::function<std::optional<lanes::EngineTurn>()> wait = [&gate, &claim, &turns_in_flight] {
        return gate->acquire(claim, turns_in_flight);
      };
      turn = co_await prewarm_blocking(reach, std::move(wait));
    } else {
      turn = gate->try_acquire(claim);
    }
    if (!turn) co_return;
    // The slot may have been handed on just before the wait ended.
    if (turns_in_flight()) co_return;
  }
  asio::awaitable<std::expected<HttpResponse, HttpError>> call =
      http::fetch_awaitable(*reach.http, std::move(request));
  const std::expected<HttpResponse, HttpError> answer = co_await std::move(call);
  if (!answer) {
    log::out(fmt::format("[Prewarm] skipped: {}",
                         fmt::format("prefill request failed: {}", answer.error().message)));
    co_return;
  }
  const int status = answer->head.status;
  if (status < 200 || status > 299) {
    const std::string_view reason = http_reason_phrase(status);
    const std::string code = reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
    log::out(fmt::format("[Prewarm] skipped: {}", fmt::format("prefill returned {}", code)));
    co_return;
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(reach.clock->steady_now() - started);
  const std::string_view what = this_turn    ? "the turn's answer prompt beside its reads"
                               : after_turn ? "next turn's prefix after the turn"
                                            : "exact prefix";
  const std::string_view who = this_turn ? "the answer" : "the next message";
  log::out(fmt::format("[Prewarm] {} for cid={} ({} messages, {} chars) hot in {}ms - {} continues from it", what,
                       conversation_id, messages.size(), chars, elapsed.count(), who));
}

ChatPrewarmReach chat_prewarm_reach(server::AppState& state) {
  server::AppState* app = &state;
  ChatState& chat = chat_state(state);
  ChatPrewarmReach reach;
  reach.http = state.http_client.get();
  reach.port = state.lanes->ports.main;
  reach.api_keys = &state.lanes->api_keys;
  reach.gates = &state.lanes->turn_gates;
  const std::shared_ptr<ChatTurnState> turns = chat.turns;
  reach.inflight_turns = [turns] { return turns->inflight.inflight_count(); };
  reach.slot_count = [app] { return plan_chat_slots(*app); };
  const std::shared_ptr<ChatLaneSlots> lane_slots = chat_lane_slots(state);
  reach.slot_owner = [lane_slots](int32_t slot) -> std::optional<int64_t> {
    return lane_slots->kv ? lane_slots->kv->lookup_kv_slot_owner(slot) : std::nullopt;
  };
  reach.single_slot_noted = &chat.prewarm_single_slot_noted;
  reach.off_io = off_io_runner(app);
  return reach;
}

}  // namespace sivo::chat
