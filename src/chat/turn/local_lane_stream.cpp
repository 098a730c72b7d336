#include "chat/turn/local_lane_stream.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "chat/reply/directive_injection.h"
#include "chat/reply/repetition.h"
#include "chat/state/engine_turn_wait.h"
#include "chat/turn/answer_recovery.h"
#include "chat/turn/answer_tidy.h"
#include "chat/turn/chat_lane_wait.h"
#include "chat/turn/engine_attempt.h"
#include "chat/turn/engine_refusal.h"
#include "chat/turn/engine_stream.h"
#include "chat/turn/lane_waits.h"
#include "chat/turn/local_stream_reader.h"
#include "chat/turn/turn_event_objects.h"
#include "context/history_halving.h"
#include "context/token_estimate.h"
#include "core/json.h"
#include "core/log.h"
#include "core/model_ref.h"
#include "core/text.h"
#include "http/async_http_stream.h"
#include "lanes/engine_client.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;
using Event = http::AsyncHttpStream::Event;

constexpr size_t kRefusalBodyChars = 300;

// Events are built outside the coroutines: g++ 12 miscompiles braced JSON initialisers holding
// string literals inside a coroutine body.
ordered reload_status_event(uint64_t elapsed_ms) {
  ordered e;
  e["type"] = "response_status";
  e["content"] = "Switching models — one moment…";
  e["elapsed_ms"] = elapsed_ms;
  e["stage"] = "local_model_reload";
  return e;
}
ordered keepalive_event(uint64_t elapsed_ms) {
  ordered e;
  e["type"] = "keepalive";
  e["elapsed_ms"] = elapsed_ms;
  return e;
}
ordered thinking_progress_event(std::string_view message) {
  ordered e;
  e["type"] = "thinking_progress";
  e["message"] = message;
  e["stage"] = "deep_think";
  return e;
}

// The name an Ollama server lists the model under: an engine prefix ("ollama/", "llama-server/")
// removed, the rest as written.
std::string engine_model_name(const std::string& model) {
  const ModelRef ref = ModelRef::parse(model);
  return ref.names_local_engine() ? ref.model : model;
}

// What one wake of the reading gives: an event of the stream, or nothing (the poll passed).
struct Wake {
  std::optional<Event> event;
};

class LocalLaneStreamer final : public EngineAttemptSteps, public EngineStreamSteps {
 public:
  LocalLaneStreamer(LocalStreamRequest& req, const LocalLaneServices& svc, const TurnEventSend& send,
                    TurnAnswer& answer)
      : req_(req), svc_(svc), send_(send), answer_(answer), call_(req.call) {}

  asio::awaitable<void> run() {
    answer_.response_model = call_.model;
    reply_limit_ = call_.max_tokens;
    // A thinking budget widens max_tokens for its own request only: once the stream is over the
    // call holds the reply's limit again, which the fall-backs after it start from.
    struct RestoreLimit {
      LocalLaneCall& call;
      uint32_t limit;
      ~RestoreLimit() { call.max_tokens = limit; }
    } restore{call_, reply_limit_};
    last_keepalive_ = now();
    if (call_.prefer_ollama || !call_.model.empty()) {
      if (svc_.loaded_ollama_port) {
        std::optional<uint16_t> port = co_await svc_.loaded_ollama_port(engine_model_name(call_.model));
        call_.preferred_port = port;
      }
    }
    if (!call_.prefer_ollama) {
      const bool ready = co_await lane_ready();
      if (!ready) co_return;
    }

    CandidateInputs in;
    in.prefer_ollama = call_.prefer_ollama;
    in.preferred_port = call_.preferred_port;
    in.main_lane_port = svc_.main_lane_port;
    in.names_model = req_.names_model;
    in.message = req_.user_text;
    in.needs_deliberation = req_.needs_deliberation;
    in.short_chat = call_.short_chat;
    in.short_turn = call_.short_turn;
    const LaneCandidates plan = plan_lane_candidates(in);
    call_.candidates = plan.candidates;
    call_.alive.clear();
    for (uint16_t port : call_.candidates) {
      bool alive = true;
      if (svc_.probe_alive) alive = co_await svc_.probe_alive(port);
      if (alive) call_.alive.push_back(port);
    }
    if (!call_.alive.empty()) call_.candidates = call_.alive;
    log::out(port_trace_line(call_.prefer_ollama, call_.preferred_port, plan.best, call_.alive));

    if (svc_.check_stale) {
      if (std::optional<std::string> stale = svc_.check_stale()) {
        ordered event = content_event("done", *stale);
        co_await send(event);
        answer_.ended = true;
        co_return;
      }
    }
    // A turn that is not interactive is answered by the non-streamed fall-backs, which come later.
    if (!call_.interactive) co_return;

    co_await pre_read();
    asio::awaitable<EnginePortsAsked> asking =
        ask_engine_ports(call_.candidates, svc_.http, *this, svc_.readiness.get());
    (void)co_await std::move(asking);
    if (cancelled()) answer_.cancelled = true;
    if (call_.thinking_open) {
      ordered end = typed_event("thinking_end");
      co_await send(end);
      call_.thinking_open = false;
    }
  }

 private:
  std::chrono::steady_clock::time_point now() const { return svc_.clock->steady_now(); }
  uint64_t elapsed_ms() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now() - req_.turn_start).count());
  }
  bool cancelled() const { return req_.cancel && req_.cancel->is_cancelled(); }
  std::string base_url(uint16_t port) const {
    return svc_.base_url ? svc_.base_url(port) : fmt::format("http://127.0.0.1:{}", port);
  }

  asio::awaitable<bool> send(const ordered& event) {
    const bool sent = co_await send_(event);
    co_return sent;
  }

  // The chat lane answers its health probe, or comes back within the reload wait.
  asio::awaitable<bool> lane_ready() {
    // A lane with no probe counts as serving; one with no wait is not waited for.
    class Readiness final : public ChatLaneReadiness {
     public:
      explicit Readiness(LocalLaneStreamer& stream) : s_(stream) {}
      asio::awaitable<bool> probe(uint16_t port) override {
        if (!s_.svc_.probe_health) co_return true;
        asio::awaitable<bool> probing = s_.svc_.probe_health(port);
        co_return co_await std::move(probing);
      }
      asio::awaitable<bool> wait(uint16_t port, std::chrono::seconds limit) override {
        if (!s_.svc_.wait_for_lane) co_return false;
        asio::awaitable<bool> waiting = s_.svc_.wait_for_lane(port, limit);
        co_return co_await std::move(waiting);
      }
      asio::awaitable<void> announce_reload() override {
        ordered status = reload_status_event(s_.elapsed_ms());
        co_await s_.send(status);
      }
      asio::awaitable<void> end_turn() override {
        ordered error = content_event("error", kLaneStillLoadingText);
        co_await s_.send(error);
        ordered done = content_event("done", "");
        co_await s_.send(done);
        s_.answer_.source = std::string(kSourceLaneLoadingTimeout);
        s_.answer_.ended = true;
      }

     private:
      LocalLaneStreamer& s_;
    };
    Readiness steps(*this);
    const bool ready = co_await ensure_chat_lane_ready(
        svc_.main_lane_port, std::chrono::seconds(lane_reload_wait_secs(*svc_.env)), steps);
    co_return ready;
  }

  // A long prompt keeps the lane quiet while it reads: one sentence about what comes shows first.
  asio::awaitable<void> pre_read() {
    // A thought the turn showed at its start is still open: no second one.
    if (call_.thinking_open) co_return;
    if (call_.candidates.empty() || call_.candidates.front() != svc_.main_lane_port) co_return;
    if (!svc_.prompt_speed || !svc_.pre_read) co_return;
    const uint64_t estimate = pre_read_estimate(req_.user_text, req_.research_context);
    const uint32_t speed = svc_.prompt_speed();
    if (!pre_read_wanted(estimate, speed, !req_.research_context.empty())) co_return;
    const auto started = now();
    PreReadRequest request;
    request.port = svc_.main_lane_port;
    request.messages = json::array();
    for (const json& m : req_.messages) request.messages.push_back(m);
    request.model = call_.model;
    request.conversation_id = req_.conversation_id;
    request.slot_count = req_.slot_count;
    std::optional<std::string> sentence = co_await svc_.pre_read(std::move(request));
    const uint64_t took =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now() - started).count());
    if (!sentence) {
      log::out(fmt::format("[PreRead] no thought in {}ms for ~{} new tokens", took, estimate));
      co_return;
    }
    log::out(fmt::format("[PreRead] {}ms for ~{} new tokens at {} tok/s: {}", took, estimate,
                         svc_.prompt_speed(), *sentence));
    ordered start = typed_event("thinking_start");
    co_await send(start);
    call_.thinking_open = true;
    ordered thought = typed_event("thinking_delta");
    thought["text"] = *sentence;
    co_await send(thought);
  }

  HttpRequest stream_request(uint16_t port) {
    call_.main_lane = port == svc_.main_lane_port;
    call_.is_ollama = !call_.main_lane;
    call_.max_tokens = reply_limit_;
    call_.thinking_on = thinking_switched_on(call_.thinking_allowed, req_.deep_think, reply_limit_);
    // A main-lane call that thinks gets a reasoning budget: room for it beside the answer, the
    // level's hint on the message, and the engine's own thinking limit.
    budget_.reset();
    sent_messages_ = req_.messages;
    if (call_.main_lane && call_.thinking_on) {
      const uint32_t prompt = context::estimate_prompt_tokens(call_.model, req_.messages);
      budget_ = compute_thinking_budget(prompt, reply_limit_, req_.thinking_level,
                                        thinking_budget_factor(req_.deliberation));
      budget_prompt_tokens_ = prompt;
      call_.max_tokens = thinking_call_max_tokens(reply_limit_, *budget_);
      sent_messages_ =
          add_reasoning_depth_note(req_.messages, static_cast<uint8_t>(req_.thinking_level), true);
    }
    StreamBodyInputs body_in;
    body_in.call = &call_;
    body_in.messages = &sent_messages_;
    if (budget_) body_in.thinking_budget = budget_->reasoning_budget;
    body_in.system_prompt = req_.system_prompt;
    body_in.conversation_id = req_.conversation_id;
    body_in.slot_count = req_.slot_count;
    if (svc_.prompt_prefixes)
      svc_.prompt_prefixes->check(req_.conversation_id >= 1 ? std::to_string(req_.conversation_id) : "local",
                                  local_stream_messages(body_in));
    const ordered body = local_stream_body(body_in);
    log::out(fmt::format("[LocalLlama] asking port {} ({} messages, max_tokens={}, thinking={})", port,
                         req_.messages.size(), call_.max_tokens, call_.thinking_on));
    const lanes::EngineDialect dialect =
        call_.main_lane ? lanes::EngineDialect::openai : lanes::EngineDialect::ollama;
    std::optional<Clock::Duration> total_timeout;
    if (!call_.main_lane) total_timeout = std::chrono::seconds(call_.time_limit_s);
    HttpRequest request =
        lanes::engine_chat_request(dialect, base_url(port), svc_.api_keys.get(), port,
                                   body.dump(-1, ' ', false, json::error_handler_t::replace), total_timeout);
    request.connect_timeout = std::chrono::seconds(5);
    return request;
  }

  // The next event of the stream, or nothing when the poll passed first. A wake that comes from the
  // poll also takes an event that arrived at the same moment, so nothing is lost.
  asio::awaitable<Wake> next_or_poll(http::AsyncHttpStream& stream) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, req_.poll);
    auto [order, error, event, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, stream.next(), asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)timer_error;
    Wake wake;
    if (!error) wake.event = std::move(event);
    co_return wake;
  }

  // Keeps the client informed through a long silence.
  asio::awaitable<void> keepalive_if_due() {
    if (!keepalive_due(last_keepalive_, now())) co_return;
    last_keepalive_ = now();
    ordered event = keepalive_event(elapsed_ms());
    co_await send(event);
  }

  // The next event, waking for the keepalive clock; nothing when the client stopped the reply.
  asio::awaitable<std::optional<Event>> next_event(http::AsyncHttpStream& stream) override {
    for (;;) {
      if (cancelled()) co_return std::nullopt;
      co_await keepalive_if_due();
      Wake wake = co_await next_or_poll(stream);
      if (wake.event) co_return std::move(wake.event);
    }
  }

  // The steps of one request to an engine (engine_attempt.h) on this transport.
  bool stopped() const override { return cancelled(); }

  asio::awaitable<std::optional<HttpRequest>> request_for(uint16_t port) override {
    co_return stream_request(port);
  }

  // The main lane's engine takes one piece of work per slot: the turn waits for its slot (or the
  // whole port when it is not pinned), keeping the client informed, unless the person stops the
  // reply first.
  asio::awaitable<EngineTaken> take_engine(uint16_t port, const HttpRequest& request) override {
    EngineTaken taken;
    if (port != svc_.main_lane_port) co_return taken;
    std::function<asio::awaitable<void>()> on_wait = [this]() { return keepalive_if_due(); };
    std::function<bool()> give_up = [this] { return cancelled() || svc_.node_stopping->is_cancelled(); };
    auto waiting = await_engine_turn(*svc_.turn_gates, port, lanes::engine_claim_of_body(request.body),
                                     std::move(on_wait), std::move(give_up));
    taken.turn = co_await std::move(waiting);
    if (!taken.turn) {
      answer_.cancelled = true;
      taken.end = EngineAttempt::stopped;
    }
    co_return taken;
  }

  asio::awaitable<EngineHeadRead> read_head(uint16_t port, http::AsyncHttpStream& stream) override {
    EngineHeadRead read;
    std::optional<Event> first = co_await next_event(stream);
    if (!first) {
      answer_.cancelled = true;
      read.end = EngineAttempt::stopped;
      co_return read;
    }
    if (auto* failed = std::get_if<HttpError>(&*first)) {
      log::out(fmt::format("[LocalLlama] streaming request failed: {}", failed->message));
      note_failure(answer_.failure, FailureKind::backend_unavailable, call_.model,
                   fmt::format("Nothing was listening on port {}.", port));
      co_return read;
    }
    if (const HttpHead* head = std::get_if<HttpHead>(&*first)) {
      read.head = *head;
      co_return read;
    }
    note_failure(answer_.failure, FailureKind::backend_unavailable, call_.model, kNothingCameBackDetail);
    co_return read;
  }

  asio::awaitable<EngineAttempt> read_answer(uint16_t port, http::AsyncHttpStream& stream) override {
    co_await read_stream(port, stream);
    co_return EngineAttempt::answered;
  }

  uint64_t turn_ms() const override { return elapsed_ms(); }
  const Clock& clock() const override { return *svc_.clock; }
  std::optional<uint64_t> first_text_turn_ms() const override { return answer_.first_text_ms; }

  asio::awaitable<EngineAttempt> settle(uint16_t port) override {
    const bool answered = co_await settle_answer(port);
    if (answered) co_return EngineAttempt::answered;
    co_return answer_.cancelled ? EngineAttempt::stopped : EngineAttempt::failed;
  }

  // A refused request: noted, and true when it is to be asked again with fewer messages.
  asio::awaitable<bool> refused(uint16_t port, int status, http::AsyncHttpStream& stream) override {
    const std::string whole = co_await engine_text(stream);
    const std::string body = text::utf8_prefix_chars(whole, kRefusalBodyChars);
    log::out(fmt::format("[LocalLlama] streaming request returned {}: {}", status, body));
    const EngineRefusal refusal{
        .status = static_cast<uint16_t>(status), .body = body, .model = call_.model, .log_tag = "[LocalLlama]"};
    const RefusalStep step =
        settle_engine_refusal(refusal, answer_.failure, call_.retried_after_overflow, req_.messages);
    if (step == RefusalStep::still_too_long)
      log::out(fmt::format("[LocalLlama] the lane on {} finished with no answer: {}", port,
                           answer_.failure.detail));
    co_return step == RefusalStep::ask_again;
  }

  asio::awaitable<void> send_events(std::vector<ordered>& events) {
    for (ordered& event : events) {
      if (event["type"] == "token") {
        if (svc_.touch_activity) svc_.touch_activity();
        if (!answer_.first_text_ms) {
          answer_.first_text_ms = elapsed_ms();
          if (svc_.first_visible_text) svc_.first_visible_text();
        }
        const bool sent = co_await send(event);
        if (sent) answer_.streamed = true;
      } else {
        co_await send(event);
      }
    }
    events.clear();
  }

  // Reads the streamed answer to its end, a cut, or the person stopping it.
  asio::awaitable<void> read_stream(uint16_t port, http::AsyncHttpStream& stream) {
    call_.answer.clear();
    call_.reasoning.clear();
    call_.finished = false;
    call_.finish_was_length = false;
    looped_ = false;
    if (call_.thinking_on) {
      ordered progress = thinking_progress_event(thinking_progress_message(req_.user_text));
      co_await send(progress);
      if (!call_.thinking_open) {
        ordered start = typed_event("thinking_start");
        co_await send(start);
        call_.thinking_open = true;
      }
    }
    reader_.emplace(call_, &req_.messages);
    events_.clear();
    failure_.reset();
    const lanes::EngineFraming framing =
        call_.is_ollama ? lanes::EngineFraming::ndjson : lanes::EngineFraming::either;
    const EngineStreamEnd end = co_await read_engine_stream(stream, framing, *this);
    if (end == EngineStreamEnd::client_stopped) answer_.cancelled = true;
    std::vector<ordered> tail = reader_->on_end();
    events_.insert(events_.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
    co_await send_events(events_);
    if (call_.prompt_tokens) answer_.prompt_tokens = call_.prompt_tokens;
    answer_.finish_was_length = call_.finish_was_length;
    answer_.finish_reason_known = call_.finished;
    answer_.reasoning = call_.reasoning;

    const bool timed_out = failure_ && failure_->kind == HttpErrorKind::total_timeout;
    if (timed_out && text::trim(call_.answer).empty()) {
      call_.answer = std::string(kTookTooLongAnswer);
      ordered token = content_event("token", call_.answer);
      std::vector<ordered> one{token};
      co_await send_events(one);
    }
    if (failure_ && !timed_out && !answer_.cancelled)
      log::out(fmt::format("[LocalLlama] the stream from port {} broke off: {}", port, failure_->message));
  }

  // The engine stream's steps on this transport: each record read into the call's text and the
  // session's events, which go out chunk by chunk.
  void take_record(lanes::EngineStreamRecord&& record) override {
    std::vector<ordered> more = reader_->on_record(record);
    events_.insert(events_.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }

  void stream_ends(const HttpError* error) override {
    if (error != nullptr) failure_ = *error;
  }

  // The events of a chunk go out; the reading stops at a loop, the stream's own end or a spent
  // reasoning budget. What the stream's end gave goes out with the reader's tail.
  asio::awaitable<bool> after_records(bool ended) override {
    if (ended) co_return false;
    co_await send_events(events_);
    // A small model can fall into a loop; the answer is cut at the loop's first turn and the
    // stream is dropped rather than read to the end of its allowance. A chunk that also ends
    // the stream is checked too: the engine may send the last pieces and its stop together.
    if (streamed_answer_loops(call_.answer)) {
      log::out(fmt::format("[Chat] stopped a repeating answer at {} chars", call_.answer.size()));
      call_.answer = cut_repetition(call_.answer);
      answer_.shown_differs = true;
      call_.finished = true;
      looped_ = true;
      co_return false;
    }
    if (reader_->done()) co_return false;
    if (reasoning_closed()) co_return false;
    co_return true;
  }

  // The answer read, after any recovery: true when there is one.
  asio::awaitable<bool> settle_answer(uint16_t port) {
    if (!answer_.cancelled) co_await recover(port);
    if (text::trim(call_.answer).empty()) {
      if (answer_.cancelled) co_return false;
      const std::string why =
          empty_answer_reason(call_.answer, call_.reasoning).value_or(std::string(kNothingCameBackDetail));
      note_failure(answer_.failure, FailureKind::empty_generation, call_.model, why);
      log::out(fmt::format("[LocalLlama] the lane on {} finished with no answer: {}", port,
                           answer_.failure.detail));
      co_return false;
    }
    answer_.text = call_.answer;
    answer_.answered = true;
    answer_.port = port;
    answer_.source = fmt::format("local-stream:{}", port);
    co_return true;
  }

  // The reasoning budget is spent: the reasoning is cut to it and the stream is dropped.
  bool reasoning_closed() {
    if (!budget_ || budget_->closed || call_.reasoning.empty()) return false;
    if (!reasoning_budget_spent(call_.model, call_.reasoning, *budget_)) return false;
    call_.reasoning = cut_reasoning_to_budget(call_.model, call_.reasoning, budget_->reasoning_budget);
    budget_->closed = true;
    call_.finished = true;
    log::out(fmt::format(
        "[ThinkingBudget] forced close model={} prompt_tokens={} reasoning_tokens={} answer_budget={}",
        call_.model, budget_prompt_tokens_, context::estimate_text_tokens(call_.model, call_.reasoning),
        budget_->answer_budget));
    return true;
  }

  // The forced answer after a closed budget, the loop recovery and the reasoning-voice recovery.
  asio::awaitable<void> recover(uint16_t port) {
    RecoveryInputs in;
    in.model = call_.model;
    in.user_text = req_.user_text;
    in.messages = sent_messages_;
    in.main_lane = call_.main_lane;
    in.phone_profile = call_.phone_profile;
    in.budget = budget_;
    in.reasoning = call_.reasoning;
    in.looped = looped_;
    in.thinking_open = call_.thinking_open;
    const RecoveryCall call = lane_recovery_call(svc_, call_.model, port, call_.temperature);
    // Events go out as the stream's own do, so a forced answer counts as the first visible text.
    const RecoveryEventSend send = [this](const ordered& event) -> asio::awaitable<bool> {
      std::vector<ordered> one{event};
      co_await send_events(one);
      co_return true;
    };
    asio::awaitable<RecoveryOutcome> recovering = recover_streamed_answer(in, call_.answer, call, send);
    const RecoveryOutcome out = co_await std::move(recovering);
    call_.answer = out.answer;
    call_.thinking_open = out.thinking_open;
    if (out.replaced) answer_.shown_differs = false;
    if (out.replaced || out.forced) looped_ = false;
    answer_.repetition_stopped = looped_;
  }

  LocalStreamRequest& req_;
  const LocalLaneServices& svc_;
  const TurnEventSend& send_;
  TurnAnswer& answer_;
  LocalLaneCall& call_;
  std::chrono::steady_clock::time_point last_keepalive_{};
  uint32_t reply_limit_ = 0;              // the turn's reply limit, before a thinking budget adds to it
  std::optional<ThinkingBudget> budget_;  // the current call's reasoning budget
  uint32_t budget_prompt_tokens_ = 0;
  std::vector<json> sent_messages_;  // the messages the current call was asked with
  bool looped_ = false;              // the repeat stop cut the current answer
  // The current answer's reading: its records' reader, the events not yet sent, why it broke off.
  std::optional<LocalStreamReader> reader_;
  std::vector<ordered> events_;
  std::optional<HttpError> failure_;
};

}  // namespace

uint64_t pre_read_estimate(std::string_view user_text, std::string_view research_context) {
  return text::char_count(user_text) / 4 + text::char_count(research_context) / 4;
}

bool pre_read_wanted(uint64_t estimate, uint32_t prompt_speed, bool has_research_context) {
  return has_research_context || estimate > 2 * static_cast<uint64_t>(std::max<uint32_t>(40, prompt_speed));
}

bool keepalive_due(std::chrono::steady_clock::time_point last, std::chrono::steady_clock::time_point now) {
  return now - last > kKeepaliveAfter;
}

asio::awaitable<void> stream_local_answer(LocalStreamRequest& request, const LocalLaneServices& services,
                                          const TurnEventSend& send, TurnAnswer& answer) {
  LocalLaneStreamer streamer(request, services, send, answer);
  co_await streamer.run();
}

}  // namespace sivo::chat
