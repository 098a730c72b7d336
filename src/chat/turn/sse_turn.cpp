// The turn's order of stages and the event helpers every stage sends through.
#include "chat/turn/sse_turn.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "chat/state/chat_lane_slots.h"
#include "chat/state/chat_state.h"
#include "chat/state/chat_time_limits.h"
#include "chat/turn/chat_lane_wait.h"
#include "chat/turn/lane_waits.h"
#include "chat/turn/off_io.h"
#include "chat/turn/turn_prompt.h"
#include "context/history_halving.h"
#include "core/json.h"
#include "core/log.h"
#include "core/model_ref.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "db/database.h"
#include "lanes/chat_slot_plan.h"
#include "operator/door/run.h"
#include "server/app_state.h"

namespace sivo::chat {

namespace asio = boost::asio;
using json = nlohmann::json;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kTransport = "sse";

// Event objects are built outside the coroutines: g++ 12 miscompiles braced JSON initialisers
// holding string literals inside a coroutine body.
std::string content_event(std::string_view type, std::string_view content) {
  return dump_json(json{{"type", type}, {"content", content}});
}
// The shown text of an answer asked again is taken back: the client's text becomes empty.
std::string taken_back_event() { return dump_json(json{{"type", "replace"}, {"text", ""}}); }
std::string fallback_status_event(const std::string& text, const std::string& from, const std::string& to) {
  return dump_json(
      json{{"type", "status"}, {"stage", "model_fallback"}, {"content", text}, {"from", from}, {"to", to}});
}

}  // namespace

SseChatTurn::SseChatTurn(SseTurnRequest request, SseTurnServices services)
    : req_(std::move(request)), svc_(std::move(services)), app_(req_.app) {}

SseChatTurn::~SseChatTurn() = default;

asio::awaitable<bool> SseChatTurn::admit() {
  if (req_.inflight)
    inflight_ = std::move(req_.inflight);
  else if (svc_.hold_inflight_turn)
    inflight_ = svc_.hold_inflight_turn();
  reply_hold_ =
      std::make_unique<operator_::ChatReplyHold>(app_ ? &operator_::operator_runs(*app_).broker : nullptr);
  // A turn the chat lane will answer keeps the place it took on arrival, or takes one at once:
  // turns queued on the lane are answered in the order they came, whatever their preparations
  // take. A turn for a provider leaves the line.
  if (app_ && !names_provider())
    line_place_ = req_.line_place.held() ? std::move(req_.line_place)
                                         : chat_state(*app_).turns->arrival_line->join(req_.arrived_at_ms);
  req_.line_place.leave();
  co_await send_event("response_status", "Reading your message…");
  // The question embeddings depend on the message alone: they are computed from here, beside the
  // turn's early work, and the read gate's reach test and the recall take them when they run.
  if (svc_.node && !text::is_blank(req_.user_text)) svc_.node->start_question_embeddings(req_);
  if (svc_.node) {
    asio::awaitable<SignalsSlot> reading = svc_.node->read_turn(req_);
    signals_slot_ = co_await std::move(reading);
  } else {
    log::out(
        fmt::format("[Signals] {} turn not read: {}", kTransport,
                    "nothing of theirs is within reach, no tag fired and no work is named (decided in 0ms)"));
    signals_slot_.label = kTransport;
    signals_slot_.signals = MessageSignals{};
  }
  co_return true;
}

// A slash command's reply is the whole answer: shown, saved like a model's, no model asked.
asio::awaitable<bool> SseChatTurn::settle_without_model() {
  if (!svc_.node) co_return false;
  asio::awaitable<std::optional<std::string>> command = svc_.node->run_slash_command(req_);
  std::optional<std::string> answer = co_await std::move(command);
  if (!answer) co_return false;
  reply_ = std::move(*answer);
  co_await send_token(reply_);
  sent_ = reply_.size();
  co_await save_turn();
  co_await send_done_marker();
  co_return true;
}

asio::awaitable<bool> SseChatTurn::build_context() {
  const bool fits = co_await prepare();
  if (!fits) co_return false;
  if (svc_.node) {
    asio::awaitable<std::optional<int64_t>> handing =
        svc_.node->media_handoff_by_tag(req_, signals_slot_.tagger, list_);
    const std::optional<int64_t> media_job = co_await std::move(handing);
    if (media_job) {
      req_.operator_job = media_job;
      req_.media_handed_on = true;
    }
  }
  // Workspace work goes on only when no picture was handed on.
  if (svc_.node && !req_.media_handed_on) {
    asio::awaitable<std::optional<int64_t>> handing = svc_.node->early_workspace_handoff(req_, list_);
    req_.operator_job = co_await std::move(handing);
  }
  co_return true;
}

asio::awaitable<void> SseChatTurn::answer_beside_side_reads(ChatAnswerRoad answer) {
  // The web step runs only when no picture was handed on and nothing went to the operator.
  web_.wanted = static_cast<bool>(svc_.web_lookup) && !req_.media_handed_on && !req_.operator_job;
  QuickReadPlace place = QuickReadPlace::none;
  if (svc_.quick_read_and_late_routes) {
    quick_read_.fitted = list_;
    place = co_await quick_read_place();
  }
  if (!web_.wanted && place == QuickReadPlace::none) {
    co_await answer();
    co_return;
  }
  std::optional<uint32_t> slot;
  if (place == QuickReadPlace::beside_on_decision_slot)
    slot = chat_lane_slots(*app_)->plan.decision_slot_id();
  // The answer and the side reads take turns on one strand: what they share of the turn is never
  // touched by two at once.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  co_await asio::co_spawn(asio::make_strand(executor), answer_with_side_reads(answer, place, slot),
                          asio::use_awaitable);
  if (quick_read_.noted && !quick_read_.taken)
    log::out("[Signals] sse read's notes came after the answer began - the answer went without them");
}

asio::awaitable<void> SseChatTurn::answer_with_side_reads(const ChatAnswerRoad& answer, QuickReadPlace place,
                                                          std::optional<uint32_t> slot) {
  using namespace asio::experimental::awaitable_operators;
  web_.finished.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  // The web step starts first: its judge is asked as early as the answer.
  co_await (run_web_step() && answer_then_late_read(answer, place) && quick_read_beside(place, slot));
}

asio::awaitable<void> SseChatTurn::answer_then_late_read(const ChatAnswerRoad& answer, QuickReadPlace place) {
  co_await answer();
  // A lane that stayed down has nothing to read with.
  if (place == QuickReadPlace::after && !lane_down_) co_await run_quick_read(std::nullopt);
}

asio::awaitable<void> SseChatTurn::quick_read_beside(QuickReadPlace place, std::optional<uint32_t> slot) {
  if (place == QuickReadPlace::beside || place == QuickReadPlace::beside_on_decision_slot)
    co_await run_quick_read(slot);
}

asio::awaitable<void> SseChatTurn::run_web_step() {
  if (!web_.wanted) co_return;
  std::optional<std::string> block = co_await read_web_block();
  web_.done = true;
  if (block && !text::is_blank(*block)) web_.block = std::move(block);
  // A time point in the past completes the waiting answer and every later wait at once.
  if (web_.finished) web_.finished->expires_at(asio::steady_timer::time_point::min());
}

asio::awaitable<void> SseChatTurn::wait_for_web_step() {
  if (!web_.wanted || web_.done || !web_.finished) co_return;
  boost::system::error_code ignored;
  co_await web_.finished->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

void SseChatTurn::insert_web_block(context::MessageList& list) const {
  const bool ends_with_user = !list.empty() && context::message_role_text(list.back()) == "user";
  list.insert(ends_with_user ? list.end() - 1 : list.end(), role_message("system", *web_.block));
  list = shape_turn_messages(list);
}

bool SseChatTurn::take_web_block() {
  if (!web_.done || web_.taken || !web_.block) return false;
  web_.taken = true;
  insert_web_block(list_);
  if (quick_read_.noted) insert_web_block(*quick_read_.noted);
  prompt_tokens_ = context::estimate_prompt_tokens(req_.model_spec, list_);
  log::out("[SSE] web lookup joins the answer's request");
  return true;
}

asio::awaitable<void> SseChatTurn::take_back_shown_answer() {
  if (!reply_.empty()) {
    std::string event = taken_back_event();
    co_await send_data(std::move(event));
  }
  reply_.clear();
  reasoning_.clear();
  sent_ = 0;
  cut_by_length_ = false;
  engine_prompt_n_.reset();
}

asio::awaitable<SseChatTurn::QuickReadPlace> SseChatTurn::quick_read_place() {
  // A provider answers on its own engine: the read has the chat lane to itself.
  if (req_.model_spec.find('/') != std::string::npos) co_return QuickReadPlace::beside;
  if (app_ == nullptr || req_.conversation_id < 1) co_return QuickReadPlace::after;
  server::AppState* app = app_;
  std::function<uint32_t()> plan = [app] { return plan_chat_slots(*app); };
  slots_ = co_await off_io(app_, std::move(plan));
  if (chat_lane_slots(*app_)->plan.decision_slot_id() == lanes::kNoDecisionSlot)
    co_return QuickReadPlace::after;
  co_return QuickReadPlace::beside_on_decision_slot;
}

asio::awaitable<void> SseChatTurn::run_quick_read(std::optional<uint32_t> slot) {
  context::MessageList list = quick_read_.fitted;
  asio::awaitable<void> reading = svc_.quick_read_and_late_routes(req_, list, slot);
  co_await std::move(reading);
  quick_read_.done = true;
  if (list != quick_read_.fitted) {
    // A web block already in the answer's list stays in it when the notes replace that list.
    if (web_.taken) insert_web_block(list);
    quick_read_.noted = std::move(list);
  }
}

bool SseChatTurn::take_quick_read_notes() {
  // A list cut for size since the read began is not put back.
  if (!quick_read_.done || quick_read_.taken || !quick_read_.noted || context_retry_used_) return false;
  quick_read_.taken = true;
  list_ = std::move(*quick_read_.noted);
  prompt_tokens_ = context::estimate_prompt_tokens(req_.model_spec, list_);
  log::out("[Signals] sse read's notes join the answer's request");
  return true;
}

void SseChatTurn::note_answer_text_going_out() {
  if (!app_) return;
  const std::shared_ptr<ChatTurnState> turns = chat_state(*app_).turns;
  stamp_chat_work(turns->activity, turns->clock());
}

TurnEventSend SseChatTurn::event_send() {
  return [this](const nlohmann::ordered_json& event) -> asio::awaitable<bool> {
    if (!req_.events) co_return false;
    const auto type = event.find("type");
    if (type != event.end() && *type == "token") {
      note_first_token();
      note_answer_text_going_out();
    }
    std::string data = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const bool sent = co_await req_.events(std::move(data));
    co_return sent;
  };
}

asio::awaitable<void> SseChatTurn::send_data(std::string data) {
  if (!req_.events) co_return;
  // A client that has gone makes the send fail: the event is dropped and the turn goes on.
  (void)co_await req_.events(std::move(data));
}

// Callers pass named values: g++ 12 may destroy a temporary of a co_await expression twice.
asio::awaitable<void> SseChatTurn::send(const json& event) {
  std::string data = dump_json(event);
  co_await send_data(std::move(data));
}

asio::awaitable<void> SseChatTurn::send(const nlohmann::ordered_json& event) {
  std::string data = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  co_await send_data(std::move(data));
}

asio::awaitable<void> SseChatTurn::send_event(std::string_view type, std::string_view content) {
  std::string data = content_event(type, content);
  co_await send_data(std::move(data));
}

asio::awaitable<void> SseChatTurn::send_done_marker() {
  std::string data(kSseDoneEvent);
  co_await send_data(std::move(data));
}

uint64_t SseChatTurn::turn_ms() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<milliseconds>(svc_.clock->steady_now() - turn_start_).count());
}

void SseChatTurn::note_first_token() {
  if (!first_token_ms_ && svc_.first_visible_text) svc_.first_visible_text();
  if (!first_token_ms_) first_token_ms_ = turn_ms();
}

db::Database* SseChatTurn::database() const {
  return app_ && app_->database ? app_->database.get() : nullptr;
}

std::string SseChatTurn::base_url(uint16_t port) const {
  return svc_.base_url ? svc_.base_url(port) : fmt::format("http://127.0.0.1:{}", port);
}

bool SseChatTurn::names_provider() const { return req_.model_spec.find('/') != std::string::npos; }

asio::awaitable<bool> SseChatTurn::start_answer() {
  if (app_)
    chat_state(*app_).caches.prompt_prefixes.check(
        req_.conversation_id >= 1 ? std::to_string(req_.conversation_id) : "local", list_);
  allowance_ = turn_reply_room(window_.context_window, prompt_tokens_).allowance;
  allowance_is_asked_ = req_.answer_limit && *req_.answer_limit <= allowance_;
  if (allowance_is_asked_) allowance_ = *req_.answer_limit;
  turn_start_ = svc_.clock->steady_now();
  if (svc_.check_stale_request) {
    if (std::optional<std::string> stale = svc_.check_stale_request(req_.arrived_at_ms)) {
      co_await send_event("done", *stale);
      co_await send_done_marker();
      co_return false;
    }
  }
  co_return true;
}

// A provider's answer is asked once, so it waits for the web step before asking.
asio::awaitable<ProviderStep> SseChatTurn::ask_providers() {
  if (!names_provider()) co_return ProviderStep::not_answered;
  co_await wait_for_web_step();
  (void)take_web_block();
  const bool answered = co_await try_providers();
  if (answered) co_return ProviderStep::answered;
  if (lane_down_) co_return ProviderStep::ended;
  co_return ProviderStep::not_answered;
}

asio::awaitable<bool> SseChatTurn::stream_engine() {
  std::string local_model = co_await choose_local_model();
  if (names_provider()) {
    const std::string text = fmt::format(
        "Cloud model {} is unreachable or out of credit — answering with {}.", req_.model_spec, local_model);
    std::string event = fallback_status_event(text, req_.model_spec, local_model);
    co_await send_data(std::move(event));
    log::out("[SSE] VISIBLE fallback to local: " + text);
  }
  const std::optional<uint16_t> port = co_await answer_locally(local_model);
  if (!port) co_return false;
  answered_port_ = *port;
  co_return true;
}

asio::awaitable<void> SseChatTurn::finish() {
  if (provider_served_)
    co_await finish_provider(*provider_served_);
  else
    co_await finish_local(answered_port_);
}

asio::awaitable<std::string> SseChatTurn::fallback_model() {
  if (svc_.node) co_return co_await svc_.node->fallback_chat_model();
  co_return std::string(kDefaultLocalModel);
}

asio::awaitable<std::string> SseChatTurn::choose_local_model() {
  const ModelRef ref = ModelRef::parse(req_.model_spec);
  if (!ref.model.empty() && (ref.bare || ref.names_local_engine())) co_return ref.model;
  co_return co_await fallback_model();
}

// The chat lane must serve before a llama-server model or provider is asked; false (after the
// closing events) when it stays down.
asio::awaitable<bool> SseChatTurn::ensure_lane_ready() {
  // A lane with no probe counts as serving; a turn without a node does not wait.
  class Readiness final : public ChatLaneReadiness {
   public:
    explicit Readiness(SseChatTurn& turn) : turn_(turn) {}
    asio::awaitable<bool> probe(uint16_t port) override {
      if (!turn_.svc_.probe_lane_ready) co_return true;
      asio::awaitable<bool> probing = turn_.svc_.probe_lane_ready(port);
      co_return co_await std::move(probing);
    }
    asio::awaitable<bool> wait(uint16_t port, std::chrono::seconds limit) override {
      if (!turn_.svc_.node) co_return false;
      asio::awaitable<bool> waiting = turn_.svc_.node->wait_for_lane_ready(port, limit);
      co_return co_await std::move(waiting);
    }
    asio::awaitable<void> announce_reload() override {
      co_await turn_.send_event("response_status", "Switching models — one moment…");
    }
    asio::awaitable<void> end_turn() override {
      co_await turn_.send_event("error", kLaneStillLoadingText);
      co_await turn_.send_done_marker();
      turn_.lane_down_ = true;
    }

   private:
    SseChatTurn& turn_;
  };
  Readiness steps(*this);
  const bool ready = co_await ensure_chat_lane_ready(
      req_.lane_port, std::chrono::seconds(lane_reload_wait_secs(*svc_.env)), steps);
  co_return ready;
}
}  // namespace sivo::chat
