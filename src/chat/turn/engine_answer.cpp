// The answer from a local engine: the ports in the order the model's engine gives, the streamed
// request through the engine client, a refusal for size asked once more with the older half of
// the conversation dropped, and the stream read into visible pieces, progress and the end marker.
#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "chat/local/chat_completion.h"
#include "chat/local/local_answer.h"
#include "chat/reply/stream_filter.h"
#include "chat/state/chat_lane_slots.h"
#include "chat/state/engine_turn_wait.h"
#include "chat/turn/engine_attempt.h"
#include "chat/turn/engine_refusal.h"
#include "chat/turn/engine_stream.h"
#include "chat/turn/node_text_check.h"
#include "chat/turn/off_io.h"
#include "chat/turn/reply_streaming.h"
#include "chat/turn/sse_turn.h"
#include "chat/turn/turn_prompt.h"
#include "chat/turn/unanswered_turn.h"
#include "context/history_halving.h"
#include "core/json.h"
#include "core/log.h"
#include "core/model_ref.h"
#include "core/text.h"
#include "http/async_http_stream.h"
#include "lanes/engine_body.h"
#include "lanes/kv_slot_persistence.h"
#include "lanes/lane_runtime_state.h"
#include "providers/thinking.h"
#include "server/app_state.h"

namespace sivo::chat {

namespace asio = boost::asio;
using json = nlohmann::json;
using context::MessageList;
using lanes::EngineDialect;

namespace {

// The temperature of a local reply: 0 when a user message asks for an exact reply.
double local_temperature(const MessageList& messages) {
  for (const json& m : messages) {
    if (context::message_role_text(m) != "user") continue;
    const std::string lower = text::ascii_lower(context::message_content_text(m));
    for (std::string_view phrase : {"reply with exactly", "answer with exactly", "respond with exactly"})
      if (lower.find(phrase) != std::string::npos) return 0.0;
  }
  return 0.7;
}

}  // namespace

// The steps of one request to an engine on this transport. The request is built anew for each
// attempt, so a quick read or a web step that finished before it goes out has its notes in it.
class SseChatTurn::EngineSteps final : public EngineAttemptSteps {
 public:
  EngineSteps(SseChatTurn& turn, bool ollama_model) : turn_(turn), ollama_model_(ollama_model) {}

  asio::awaitable<std::optional<HttpRequest>> request_for(uint16_t port) override {
    (void)turn_.take_quick_read_notes();
    (void)turn_.take_web_block();
    turn_.temperature_ = turn_.node_text_retry_used_ ? 0.0 : local_temperature(turn_.list_);
    const EngineDialect style = style_of(port);
    if (style == EngineDialect::openai && turn_.req_.conversation_id >= 1 && turn_.slots_ == 0 && turn_.app_) {
      server::AppState* app = turn_.app_;
      std::function<uint32_t()> plan = [app] { return plan_chat_slots(*app); };
      turn_.slots_ = co_await off_io(turn_.app_, std::move(plan));
    }
    const std::chrono::seconds total_timeout(port == turn_.req_.lane_port ? 1800 : 90);
    const lanes::LaneApiKeys* keys = turn_.app_ ? &turn_.app_->lanes->api_keys : nullptr;
    HttpRequest request = lanes::engine_chat_request(style, turn_.base_url(port), keys, port,
                                                     dump_json(turn_.local_body(style, turn_.list_)), total_timeout);
    request.connect_timeout = std::chrono::seconds(5);
    if (!turn_.app_) co_return std::nullopt;
    co_return request;
  }

  // The lane's engine takes one piece of work per slot (the server-sent events carry their own
  // keep-alives while this waits); a turn asking another engine first (an Ollama model) holds no
  // place in the chat lane's line.
  asio::awaitable<EngineTaken> take_engine(uint16_t port, const HttpRequest& request) override {
    EngineTaken taken;
    if (port != turn_.req_.lane_port) {
      turn_.line_place_.leave();
      co_return taken;
    }
    taken.turn = co_await turn_.take_engine_turn(port, request);
    // The node is stopping: nothing is handed to the engine any more.
    if (!taken.turn) {
      taken.end = EngineAttempt::failed;
      co_return taken;
    }
    // The wait in the lane's line is the long one: the request is judged for staleness again now
    // that it is about to reach the model.
    if (turn_.svc_.check_stale_request) {
      if (std::optional<std::string> stale = turn_.svc_.check_stale_request(turn_.req_.arrived_at_ms)) {
        co_await turn_.send_event("done", *stale);
        co_await turn_.send_done_marker();
        taken.end = EngineAttempt::stopped;
      }
    }
    co_return taken;
  }

  asio::awaitable<EngineHeadRead> read_head(uint16_t port, http::AsyncHttpStream& stream) override {
    EngineHeadRead read;
    std::expected<HttpHead, HttpError> head = co_await engine_head(stream);
    if (head) {
      read.head = *head;
      co_return read;
    }
    log::out(fmt::format("[LocalStream] engine on {} was not reachable: {}", port, head.error().message));
    note_failure(turn_.failure_, FailureKind::backend_unavailable, turn_.local_model_,
                 fmt::format("Nothing was listening on port {}.", port));
    co_return read;
  }

  asio::awaitable<bool> refused(uint16_t port, int status, http::AsyncHttpStream& stream) override {
    const std::string body = co_await engine_text(stream);
    co_return turn_.refused_attempt(port, status, body);
  }

  asio::awaitable<EngineAttempt> read_answer(uint16_t port, http::AsyncHttpStream& stream) override {
    const bool read = co_await turn_.read_local_stream(port, style_of(port), stream);
    co_return read ? EngineAttempt::answered : EngineAttempt::again;
  }

  asio::awaitable<EngineAttempt> settle(uint16_t port) override {
    co_return turn_.settle_local_answer(port) ? EngineAttempt::answered : EngineAttempt::failed;
  }

  uint64_t turn_ms() const override { return turn_.turn_ms(); }
  const Clock& clock() const override { return *turn_.svc_.clock; }
  std::optional<uint64_t> first_text_turn_ms() const override { return turn_.first_token_ms_; }

 private:
  // A model Ollama serves is asked in its own dialect everywhere but on the chat lane.
  EngineDialect style_of(uint16_t port) const {
    return (!ollama_model_ || port == turn_.req_.lane_port) ? EngineDialect::openai : EngineDialect::ollama;
  }

  SseChatTurn& turn_;
  bool ollama_model_;
};

asio::awaitable<std::optional<uint16_t>> SseChatTurn::answer_locally(const std::string& local_model) {
  local_model_ = local_model;
  if (out_of_credit_provider_) {
    const std::string notice = fmt::format(
        "{} has run out of credit, so I am answering with {} on this device instead. Top it up and I will "
        "go "
        "back to using it.",
        *out_of_credit_provider_, local_model);
    write_out_of_credit(notice);
    co_await send_event("response_status", notice);
  }
  auto [provider, model] = split_provider_model(req_.model_spec);
  const bool gguf = local_model.ends_with(".gguf");
  const bool ollama_model = !gguf && provider == "ollama";
  std::vector<uint16_t> ports;
  if (ollama_model) {
    std::optional<uint16_t> located;
    if (svc_.ollama_locator) located = co_await svc_.ollama_locator->locate(local_model);
    ports = ollama_try_order(svc_.ollama_ports, located);
    ports.push_back(req_.lane_port);
  } else {
    ports.push_back(req_.lane_port);
    ports.insert(ports.end(), svc_.ollama_ports.begin(), svc_.ollama_ports.end());
    const bool lane_ready = co_await ensure_lane_ready();
    if (!lane_ready) co_return std::nullopt;
  }
  EngineSteps steps(*this, ollama_model);
  HttpClient* client = app_ ? app_->http_client.get() : nullptr;
  lanes::LaneReadinessMap* readiness = app_ ? &app_->lanes->readiness : nullptr;
  asio::awaitable<EnginePortsAsked> asking = ask_engine_ports(ports, client, steps, readiness);
  const EnginePortsAsked asked = co_await std::move(asking);
  if (asked.port) co_return asked.port;
  if (asked.stopped) co_return std::nullopt;
  const FallbackModelName fallback = [this]() { return fallback_model(); };
  MissingModelNote missing;
  if (svc_.node)
    missing = [node = svc_.node](std::string tried) {
      return node->missing_chat_model_note(std::move(tried));
    };
  co_await tell_unanswered_turn(failure_, fallback, event_send(), "[LocalStream]", missing);
  co_return std::nullopt;
}

json SseChatTurn::local_body(EngineDialect style, const MessageList& messages) {
  json body = lanes::engine_chat_body({.model = local_model_,
                                       .messages = messages,
                                       .stream = true,
                                       .temperature = temperature_,
                                       .max_tokens = allowance_});
  if (style == EngineDialect::openai) {
    body["return_progress"] = true;
    providers::apply_thinking_controls(body, false, std::nullopt);
    enable_prompt_cache(body);
    if (req_.conversation_id >= 1) lanes::pin_kv_slot(body, req_.conversation_id, slots_);
  } else {
    body["think"] = false;
  }
  return body;
}

// Turns that came before this one take the engine first; then the turn waits for its slot (or the
// whole port). None when the node is stopping.
asio::awaitable<std::optional<lanes::EngineTurn>> SseChatTurn::take_engine_turn(uint16_t port,
                                                                                const HttpRequest& request) {
  const auto executor = co_await asio::this_coro::executor;
  std::function<bool()> stopping = [stop = app_->stopping] { return stop->is_cancelled(); };
  while (!line_place_.first() && !stopping()) {
    asio::steady_timer pause(executor, std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
  }
  auto waiting = await_engine_turn(app_->lanes->turn_gates, port, lanes::engine_claim_of_body(request.body),
                                   {}, std::move(stopping));
  std::optional<lanes::EngineTurn> turn = co_await std::move(waiting);
  line_place_.leave();
  co_return turn;
}

// A refused request, noted; one refused for size is asked again once with the older half of the
// conversation dropped.
bool SseChatTurn::refused_attempt(uint16_t port, int http_status, const std::string& body) {
  log::out(fmt::format("[LocalStream] engine on {} REFUSED the request: HTTP {} — {}", port, http_status,
                       text::utf8_prefix_chars(text::trim(body), 400)));
  const EngineRefusal refusal{.status = static_cast<uint16_t>(http_status),
                              .body = body,
                              .model = local_model_,
                              .log_tag = "[LocalStream]"};
  const RefusalStep step = settle_engine_refusal(refusal, failure_, context_retry_used_, list_);
  return step == RefusalStep::ask_again;
}

class SseChatTurn::LocalStreamSteps final : public EngineStreamSteps {
 public:
  LocalStreamSteps(SseChatTurn& turn, EngineDialect style) : turn_(turn), style_(style) {}

  // The stream's state once the reading stopped.
  bool finished() const { return finished_; }
  const std::optional<std::string>& failure() const { return failure_; }
  StreamFilterState& filter() { return filter_; }
  // The web step or the quick read came while the answer streamed: it is to be asked again.
  bool ask_again() const { return ask_again_; }

  asio::awaitable<std::optional<http::AsyncHttpStream::Event>> next_event(
      http::AsyncHttpStream& stream) override {
    http::AsyncHttpStream::Event event = co_await stream.next();
    co_return event;
  }

  void take_record(lanes::EngineStreamRecord&& record) override {
    if (finished_) return;
    if (record.end) {
      // Only the event-stream framing carries the end marker.
      finished_ = true;
      done_marker_ = true;
      return;
    }
    const json& chunk = record.record;
    if (style_ == EngineDialect::ollama) {
      const lanes::EngineDelta delta = lanes::engine_delta(chunk);
      if (delta.finished) {
        finished_ = true;
        return;
      }
      if (!delta.content.empty())
        if (auto shown = filter_stream_chunk(filter_, delta.content)) visible_.push_back(std::move(*shown));
      return;
    }
    if (auto p = prompt_progress_of(chunk)) {
      if (auto status = progress_.update(p->first, p->second)) statuses_.push_back(*status);
      return;
    }
    if (auto n = chunk.find("timings"); n != chunk.end() && n->is_object())
      if (auto pn = n->find("prompt_n"); pn != n->end() && pn->is_number_integer() && pn->get<int64_t>() >= 0)
        turn_.engine_prompt_n_ = pn->get<uint64_t>();
    const json::json_pointer finish_reason("/choices/0/finish_reason");
    if (chunk.contains(finish_reason) && chunk.at(finish_reason) == "length") turn_.cut_by_length_ = true;
    const lanes::EngineDelta delta = lanes::engine_delta(chunk);
    turn_.reasoning_ += delta.reasoning;
    if (!delta.content.empty())
      if (auto shown = filter_stream_chunk(filter_, delta.content)) visible_.push_back(std::move(*shown));
  }

  void stream_ends(const HttpError* error) override {
    if (error != nullptr) failure_ = "stream read failed: " + error->message;
  }

  asio::awaitable<bool> after_records(bool ended) override {
    if (ended) {
      if (!finished_ && !failure_) failure_ = "stream ended before [DONE]";
      if (finished_) failure_.reset();
    }
    for (std::string& status : statuses_) co_await turn_.send_event("response_status", status);
    statuses_.clear();
    // The answer ends only once the web step beside it has had its say; a lookup block that came
    // meanwhile takes back what this answer showed and asks again with it.
    if (finished_) co_await turn_.wait_for_web_step();
    if (turn_.take_web_block()) {
      co_await turn_.take_back_shown_answer();
      ask_again_ = true;
      co_return false;
    }
    // An answer that was nothing but the node's own texts is asked once more, greedily and
    // without the node's notes; what it showed is taken back.
    if (finished_ && turn_.drop_node_notes_for_retry(visible_)) {
      co_await turn_.take_back_shown_answer();
      visible_.clear();
      ask_again_ = true;
      co_return false;
    }
    // Nothing shown yet and the quick read came back with notes: this answer stops here and is
    // asked again with them.
    if (!visible_.empty() && turn_.reply_.empty() && turn_.take_quick_read_notes()) {
      turn_.reasoning_.clear();
      turn_.cut_by_length_ = false;
      turn_.engine_prompt_n_.reset();
      ask_again_ = true;
      co_return false;
    }
    for (std::string& piece : visible_) co_await turn_.show_piece(std::move(piece));
    visible_.clear();
    if (done_marker_) {
      // A reply cut at its length limit says so before the end marker: a client stops reading there.
      if (turn_.cut_by_length_ && !turn_.reply_.empty()) co_await turn_.send_length_notice();
      co_await turn_.send_done_marker();
      done_marker_ = false;
    }
    co_return !finished_;
  }

 private:
  SseChatTurn& turn_;
  EngineDialect style_;
  StreamFilterState filter_;
  PromptProgress progress_;
  bool finished_ = false;
  std::optional<std::string> failure_;
  std::vector<std::string> visible_;   // cleaned pieces of one network chunk
  std::vector<std::string> statuses_;  // progress lines of one network chunk, sent before them
  bool done_marker_ = false;
  bool ask_again_ = false;
};

asio::awaitable<bool> SseChatTurn::read_local_stream(uint16_t port, EngineDialect style,
                                                     http::AsyncHttpStream& stream) {
  (void)port;
  LocalStreamSteps steps(*this, style);
  const lanes::EngineFraming framing =
      style == EngineDialect::ollama ? lanes::EngineFraming::ndjson : lanes::EngineFraming::sse;
  (void)co_await read_engine_stream(stream, framing, steps);
  if (steps.ask_again()) co_return false;
  if (auto tail = flush_stream_filter(steps.filter())) co_await show_piece(std::move(*tail));
  if (!steps.finished()) cut_short_ = steps.failure();
  total_ms_ = turn_ms();
  co_return true;
}

bool SseChatTurn::settle_local_answer(uint16_t port) {
  if (std::optional<std::string> why = empty_answer_reason(reply_, reasoning_)) {
    log::out(fmt::format("[LocalStream] engine on {} finished with no answer: {}", port, *why));
    note_failure(failure_, FailureKind::empty_generation, local_model_, *why);
    reasoning_.clear();
    reply_.clear();
    sent_ = 0;
    cut_short_.reset();
    cut_by_length_ = false;
    first_token_ms_.reset();
    return false;
  }
  return true;
}

bool SseChatTurn::drop_node_notes_for_retry(const std::vector<std::string>& unshown) {
  if (node_text_retry_used_) return false;
  std::string whole = reply_;
  for (const std::string& piece : unshown) whole += piece;
  const json request(list_);
  const NodeTextRemoval removal = strip_node_texts(whole, request);
  if (removal.removed == 0 || !removal.text.empty()) return false;
  log::out("[SSE] the answer was only the node's own text - asking again without the node's notes");
  const json bare = request_without_node_notes(request);
  list_ = context::MessageList(bare.begin(), bare.end());
  node_text_retry_used_ = true;
  return true;
}

// One visible piece: appended to the reply; what may be shown goes out as one token event.
asio::awaitable<void> SseChatTurn::show_piece(std::string piece) {
  if (piece.empty()) co_return;
  note_first_token();
  reply_ += piece;
  const bool held = co_await decide_countable_hold();
  if (std::optional<std::string> shown = stream_reply_up_to_markers(reply_, sent_, held))
    co_await send_token(std::move(*shown));
}

asio::awaitable<bool> SseChatTurn::decide_countable_hold() {
  if (hold_) co_return *hold_;
  const MessageSignals signals = co_await await_message_signals(signals_slot_);
  hold_ = signals.counted.has_value() && !signals.counted->empty();
  if (*hold_)
    log::out("[Chat] this turn set a countable limit - the phone's answer is held until it has been counted");
  co_return *hold_;
}

}  // namespace sivo::chat
