// The finish and accounting of a local answer (a provider's finishes in provider_answer.cpp): the
// reply held to the request's countable limits, a leftover tool call taken back, the rest of the
// reply shown, the turn saved, the usage event and trace line, the notices of a cut reply, and the
// detached save of the conversation's prompt cache.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

#include "chat/reply/answer_card.h"
#include "chat/reply/compare_text.h"
#include "chat/reply/progress_text.h"
#include "chat/reply/quality_repair.h"
#include "chat/reply/tool_markup.h"
#include "chat/state/chat_lane_slots.h"
#include "chat/state/chat_state.h"
#include "chat/turn/answer_cards.h"
#include "chat/turn/answer_continuation.h"
#include "chat/turn/chat_event_sink.h"
#include "chat/turn/chat_lane_completion.h"
#include "chat/turn/countable_check.h"
#include "chat/turn/end_of_turn_saves.h"
#include "chat/turn/node_text_check.h"
#include "chat/turn/off_io.h"
#include "chat/turn/sse_turn.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "db/stores/chat_turn_rows.h"
#include "http/blocking_pool.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"

namespace sivo::chat {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

constexpr std::string_view kCutByLengthNotice =
    "⚠ I ran out of room in this conversation, so that answer stopped early. Start a new chat, or ask me to "
    "continue.";
// A reply cut by the answer limit its request named: the conversation still has room.
constexpr std::string_view kStoppedAtAskedLengthNotice =
    "⚠ That answer stopped at the length the request asked for ({} tokens). Ask me to continue, or ask "
    "again with a larger limit.";
// How long the rewrite of an answer that denied its context may take on the chat lane.
constexpr std::chrono::seconds kDenialRewriteLimit{120};
constexpr std::string_view kCutShortNotice =
    "⚠ That reply was cut short — the local engine dropped the stream. Ask again and I'll finish it.";
// The node ends its engines when it stops: a reply they were writing is cut by the stop, not lost.
constexpr std::string_view kNodeStoppingNotice =
    "⚠ That reply was cut short — the node is stopping. Ask again once it is back and I'll finish it.";

std::string replace_event(std::string_view text) {
  return dump_json(json{{"type", "replace"}, {"text", text}});
}

}  // namespace

// The turn's client as the chat event sink of the steps that correct a reply already shown.
class SseChatTurn::RequestEventSink final : public ChatEventSink {
 public:
  explicit RequestEventSink(SseChatTurn& turn) : turn_(turn) {}
  ChatSinkKind kind() const override { return ChatSinkKind::sse; }
  asio::awaitable<bool> send_text(std::string text) override {
    if (!turn_.req_.events) co_return false;
    turn_.note_answer_text_going_out();
    const bool sent = co_await turn_.req_.events(std::move(text));
    co_return sent;
  }

 private:
  SseChatTurn& turn_;
};

asio::awaitable<void> SseChatTurn::check_countable_limits(uint16_t port) {
  const MessageSignals signals = co_await await_message_signals(signals_slot_);
  if (!signals.counted || signals.counted->empty() || reply_.empty()) co_return;
  CountableRetryCall call;
  std::optional<LocalReach> reach;
  if (app_ != nullptr && app_->http_client && app_->lanes) {
    std::function<std::string(uint16_t)> lane_url = [this](uint16_t p) { return base_url(p); };
    reach.emplace(LocalReach{.http = *app_->http_client});
    reach->base_url = std::move(lane_url);
    reach->api_keys = &app_->lanes->api_keys;
    reach->gated = lanes::GatedPort{&app_->lanes->turn_gates, app_->lanes->ports.main};
    call.reach = &*reach;
    call.say = node_fact_writer(*app_);
  }
  // Any local engine the answer came from takes the OpenAI-compatible request of the retry.
  call.url = lanes::engine_chat_url(lanes::EngineDialect::openai, base_url(port));
  call.port = port;
  call.model = local_model_;
  call.messages = list_;
  call.temperature = temperature_;
  call.user_text = req_.user_text;
  RequestEventSink sink(*this);
  const std::string draft = reply_;
  const std::string shown = reply_.substr(0, std::min(sent_, reply_.size()));
  asio::awaitable<std::optional<std::string>> checking =
      retry_countable_constraints(call, signals, draft, sink, shown);
  std::optional<std::string> corrected = co_await std::move(checking);
  if (!corrected) co_return;
  reply_ = std::move(*corrected);
  sent_ = reply_.size();
}

asio::awaitable<void> SseChatTurn::remove_leftover_tool_call() {
  RequestEventSink sink(*this);
  const std::string shown = reply_.substr(0, std::min(sent_, reply_.size()));
  bool changed = false;
  ReplaceSender correct = [&sink, &shown, &changed](std::string text) -> asio::awaitable<void> {
    changed = true;
    (void)co_await send_reply_text(sink, text, shown);
  };
  co_await remove_unexecuted_tool_call(reply_, correct);
  if (changed) sent_ = reply_.size();
}

asio::awaitable<void> SseChatTurn::finish_local(uint16_t port) {
  ReplaceSender replace = [this](std::string text) -> asio::awaitable<void> {
    std::string event = replace_event(text);
    co_await send_data(std::move(event));
  };
  // A reply held for its countable limits is shown for the first time by the flush below, after
  // the check.
  co_await check_countable_limits(port);
  co_await remove_leftover_tool_call();
  // The node's own texts never stay on the page.
  if (NodeTextRemoval removal = strip_node_texts(reply_, json(list_)); removal.removed > 0) {
    log::out(fmt::format("[SSE] the answer repeated the node's own text: {} sentence(s) taken out",
                         removal.removed));
    reply_ = removal.text.empty() ? std::string(kNothingUsableText) : std::move(removal.text);
    asio::awaitable<void> shown = replace(reply_);
    co_await std::move(shown);
    sent_ = reply_.size();
  }
  // An answer of the chat lane that denies the context it was given (the person's memory, the
  // conversation) is rewritten once with it, as on every local road.
  if (app_ != nullptr && port == req_.lane_port && refuses_chat_context(reply_)) {
    const json request(list_);
    const RewriteCall call = lane_completion_call(default_local_lane_services(*app_), local_model_, 0.2,
                                                  kDenialRewriteLimit, true);
    asio::awaitable<std::optional<std::string>> rewriting = rewrite_context_denial(call, request, reply_);
    const std::optional<std::string> asked = co_await std::move(rewriting);
    std::optional<std::string> rewritten =
        asked ? kept_rewrite(screened_rewrite_text(*asked, request), request) : std::nullopt;
    if (rewritten) {
      reply_ = std::move(*rewritten);
      asio::awaitable<void> shown = replace(reply_);
      co_await std::move(shown);
      sent_ = reply_.size();
    }
  }
  if (sent_ < reply_.size()) {
    const std::string tail = reply_.substr(sent_);
    co_await send_token(tail);
    sent_ = reply_.size();
  }
  co_await send_answer_card();
  co_await save_turn();
  const json usage = local_usage_event(figures(), local_model_, first_token_ms_, total_ms_, engine_prompt_n_);
  co_await send(usage);
  if (app_ && window_.context_window != 0) app_->last_turn_context_window.store(window_.context_window);
  if (app_)
    chat_state(*app_).caches.measured_reuse.record(req_.conversation_id, prompt_tokens_, engine_prompt_n_,
                                                   svc_.clock->steady_now());
  log::out(fmt::format(
      "[SSETrace] model={} prompt_tokens={} engine_prompt_n={} output_frames_ttft_ms={} total_ms={} "
      "window={} "
      "cut_by_length={}",
      local_model_, prompt_tokens_, engine_prompt_n_ ? std::to_string(*engine_prompt_n_) : "none",
      first_token_ms_.value_or(total_ms_), total_ms_, window_.context_window, cut_by_length_));
  if (cut_by_length_) {
    log::out(fmt::format("[LocalStream] reply hit the length limit: max_tokens={} prompt={} window={}",
                         allowance_, prompt_tokens_, window_.context_window));
    co_await send_length_notice();
  }
  if (cut_short_) {
    const bool node_stopping = app_ != nullptr && app_->stopping->is_cancelled();
    log::out("[LocalStream] reply cut short: " + *cut_short_ + (node_stopping ? " (the node is stopping)" : ""));
    co_await send_event("error", node_stopping ? kNodeStoppingNotice : kCutShortNotice);
  }
  spawn_slot_save();
}

asio::awaitable<void> SseChatTurn::send_length_notice() {
  if (length_notice_sent_) co_return;
  length_notice_sent_ = true;
  const std::string notice = allowance_is_asked_
                                 ? fmt::format(fmt::runtime(kStoppedAtAskedLengthNotice), allowance_)
                                 : std::string(kCutByLengthNotice);
  co_await send_event("error", notice);
}

// A card for a long answer, shown after it and not saved with it. It is composed in the chat
// lane's decision slot, so that the conversation's cached prompt stays; a lane without one makes
// no card.
asio::awaitable<void> SseChatTurn::send_answer_card() {
  if (app_ == nullptr || !card_wanted(reply_)) co_return;
  const uint32_t decision_slot = chat_lane_slots(*app_)->plan.decision_slot_id();
  if (decision_slot == lanes::kNoDecisionSlot) co_return;
  const auto started = svc_.clock->steady_now();
  std::function<std::string(uint16_t)> lane_url = [this](uint16_t port) { return base_url(port); };
  LocalReach reach{.http = *app_->http_client};
  reach.base_url = std::move(lane_url);
  reach.api_keys = &app_->lanes->api_keys;
  reach.gated = lanes::GatedPort{&app_->lanes->turn_gates, app_->lanes->ports.main};
  auto compose =
      request_answer_card(reach, req_.lane_port, static_cast<int32_t>(decision_slot), req_.user_text, reply_);
  const std::optional<std::string> block = co_await std::move(compose);
  if (!block) co_return;
  log::out(fmt::format(
      "[Card] composed in {}ms for this SSE answer",
      std::chrono::duration_cast<std::chrono::milliseconds>(svc_.clock->steady_now() - started)
          .count()));
  co_await send_token(*block);
}

// Saves the user message when the route could not, then the reply; a provider's answer is
// saved the same way, so the next turn's history holds it.
asio::awaitable<void> SseChatTurn::save_turn() {
  db::Database* db = database();
  if (db == nullptr || req_.conversation_id < 1 || text::trim(reply_).empty()) co_return;
  const int64_t cid = req_.conversation_id;
  const bool save_user = !req_.user_message_stored && !text::trim(req_.user_text).empty();
  const std::string user_text(text::trim(req_.user_text));
  const std::string stored = clean_progress_text(reply_);
  const size_t reply_chars = text::char_count(text::trim(reply_));
  const std::optional<int64_t> question =
      req_.user_message_id >= 1 ? std::optional<int64_t>(req_.user_message_id) : std::nullopt;
  std::function<void()> job = [db, cid, save_user, user_text, stored, reply_chars, question] {
    const std::optional<std::string_view> user =
        save_user ? std::optional<std::string_view>(user_text) : std::nullopt;
    if (store_turn_exchange(*db, cid, user, stored, "[Stream]", question))
      log::out(fmt::format("[Stream] saved the turn to conversation {} ({} chars)", cid, reply_chars));
  };
  co_await off_io(app_, std::move(job));
}

void SseChatTurn::spawn_slot_save() {
  if (req_.conversation_id < 1 || app_ == nullptr) return;
  auto slots = chat_lane_slots(*app_);
  if (!slots->kv) return;
  server::AppState* app = app_;
  const int64_t cid = req_.conversation_id;
  const uint16_t port = req_.lane_port;
  const uint32_t plan = slots_;
  // The save outlives the turn; it runs on the blocking pool where there is one.
  std::function<void()> job = [app, slots, cid, port, plan] {
    const uint32_t n = plan != 0 ? plan : plan_chat_slots(*app);
    slots->kv->save_conversation_kv_slot("sse_turn_complete", cid, n, port);
  };
  if (http::BlockingPool* pool = app_->blocking_pool.load()) {
    pool->submit([job = std::move(job)] { job(); });
  }
}

}  // namespace sivo::chat
