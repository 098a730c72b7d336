// The reads beside a socket chat turn: the routing's intent read, the pre-think read, the
// desktop-route read, the answer's prefill and the weather and clock readings beside the answer,
// and the gate they wait at until the answer's first text is out.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "chat/context/turn_history_cut.h"
#include "chat/decide/desktop_route.h"
#include "chat/decide/local_tagger.h"
#include "chat/history/device_abilities.h"
#include "chat/local/local_answer.h"
#include "chat/reply/output_contracts.h"
#include "chat/reply/reply_contracts.h"
#include "chat/state/chat_state.h"
#include "chat/turn/session_context_fit.h"
#include "chat/turn/session_turn_services.h"
#include "chat/turn/session_turn_start.h"
#include "chat/turn/session_turn_state.h"
#include "chat/turn/session_web_step.h"
#include "chat/turn/side_read.h"
#include "chat/turn/signals_slot.h"
#include "chat/turn/turn_prompt.h"
#include "chat/turn/turn_routing.h"
#include "chat/web/session_web_gate.h"
#include "context/token_estimate.h"
#include "core/elapsed_ms.h"
#include "core/log.h"
#include "core/text.h"

namespace sivo::chat::socket_turn {

namespace {

// Returns once the side reads' gate opens, or after `limit` (at once when there is no gate or it
// is open).
asio::awaitable<void> await_side_reads_gate(std::shared_ptr<ReadDone> gate, std::chrono::milliseconds limit) {
  if (!gate || !gate->is_open()) co_return;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto opened = gate->async_receive(asio::as_tuple(asio::use_awaitable));
  auto expire = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)co_await (std::move(opened) || std::move(expire));
}

// What the pre-think read awaits before it asks the lane: the intent read's end, when one runs,
// within the routing's bound for it, so the lane takes the read routing needs first.
std::function<asio::awaitable<void>()> after_intent_read(const SideReads& reads,
                                                         const SessionTurnServices& svc) {
  if (!reads.intent_read_done) {
    if (!reads.gate) return {};
    return [gate = reads.gate, limit = intent_wait_limit(*svc.admission.env)]() {
      return await_side_reads_gate(gate, limit);
    };
  }
  return [done = reads.intent_read_done,
          limit = intent_wait_limit(*svc.admission.env)]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto told = done->async_receive(asio::as_tuple(asio::use_awaitable));
    auto expire = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)co_await (std::move(told) || std::move(expire));
  };
}

// The desktop-route read starts unless the local tagger answered without naming desktop control.
// Both run beside the turn: the tagger's lane is asked from a task of its own, so the answer's
// first token never waits on it (only the read it decides does), and the read asks the chat lane
// once the side reads' gate opens.
void start_desktop_route_read(const TurnIo& io, SideReads& reads, const asio::any_io_executor& executor,
                              const std::string& message) {
  if (!io.svc.prefetch_desktop_route) return;
  reads.desktop_read = std::make_shared<std::atomic<int>>(kDesktopReadPending);
  std::function<asio::awaitable<std::optional<LocalTurnTags>>(std::string)> tag;
  if (io.svc.tag_message && is_prethink_tagger_enabled(*io.svc.admission.env)) tag = io.svc.tag_message;
  asio::co_spawn(
      executor,
      [tag = std::move(tag), prefetch = io.svc.prefetch_desktop_route, executor,
       port = io.svc.lane.main_lane_port, account = io.session.ctx.account_id, message, gate = reads.gate,
       started = reads.desktop_read,
       limit = intent_wait_limit(*io.svc.admission.env)]() -> asio::awaitable<void> {
        std::optional<LocalTurnTags> tags;
        if (tag) {
          asio::awaitable<std::optional<LocalTurnTags>> tagging = tag(message);
          tags = co_await std::move(tagging);
        }
        if (!desktop_route_read_wanted(tags)) {
          started->store(kDesktopReadNotWanted);
          co_return;
        }
        started->store(kDesktopReadStarted);
        co_await await_side_reads_gate(gate, limit);
        prefetch(executor, port, account, message);
      },
      asio::detached);
}

// Whether the context fit would send the light list if the turn's reads find nothing that rules
// it out (the turn routed direct, no deep thinking, no research). Records nothing.
bool answer_may_be_light(const SideReadsView& v) {
  const bool guarded = asks_exact_output(v.opening.user_text) ||
                       asks_hidden_instructions(v.opening.user_text) ||
                       !restricted_phrases_of(v.opening.user_text).empty();
  LightContextInputs light;
  light.history_messages = static_cast<size_t>(
      std::count_if(v.io.session.running_messages.begin(), v.io.session.running_messages.end(),
                    [](const json& m) { return context::message_role(m) != "system"; }));
  light.interactive = !guarded || is_interactive_reply(v.opening.user_text, std::nullopt);
  light.guarded = guarded;
  light.message = v.opening.user_text;
  light.may_be_light =
      chat_state(*v.io.session.app).caches.light_context.may_be_light(v.opening.start->conversation_id);
  return light_context_fits(light);
}

// The answer's prompt as the turn builds it when its reads change nothing (the light list of a
// small direct turn, else the session's system prompt with the running conversation; the pending
// note; the message) is prefilled on the conversation's slot of the chat lane while the reads
// that decide the turn run, so the answer that follows them reads only what they added. A turn
// whose frame names a provider or an Ollama model is not answered on the lane.
asio::awaitable<void> start_answer_prefill(const SideReadsView& v, const asio::any_io_executor& executor) {
  const int64_t conversation_id = v.opening.start->conversation_id;
  if (!v.io.svc.node || conversation_id < 1 || v.io.session.app == nullptr) co_return;
  const std::string named = v.io.frame.model ? std::string(text::trim(*v.io.frame.model)) : std::string();
  if (named.find('/') != std::string::npos && !named.starts_with("llama-server/")) co_return;
  context::MessageList prompt =
      turn_prompt_messages(v.io.session.running_messages, v.io.session.system_prompt, v.opening.user_text);
  std::optional<std::string> light_prompt;
  if (answer_may_be_light(v)) {
    asio::awaitable<std::optional<std::string>> lighter =
        take_light_message_list(v.io.session, named, prompt);
    light_prompt = co_await std::move(lighter);
  }
  if (!prompt.empty() && context::message_role(prompt.front()) == "system")
    prompt.front()["content"] = with_pending_note(light_prompt.value_or(v.io.session.system_prompt),
                                                  v.io.session.pending_system_note);
  v.io.svc.node->prefill_turn_answer(executor, conversation_id, std::move(prompt));
}

// The device-abilities sentence of the frame's declared abilities and devices; empty for none.
std::string abilities_line(const WsIn& frame) {
  return render_device_abilities(frame_abilities(frame)).value_or("");
}

}  // namespace

SessionTurnState::SessionTurnState(ChatSocketSession& socket_session, WsIn client_frame,
                                   const SessionTurnServices& services)
    : session(socket_session), frame(std::move(client_frame)), svc(services) {
  send = [this](const ordered& event) -> asio::awaitable<bool> {
    const bool sent = co_await send_session_event(session, event);
    // The answer's first text is out: the reads held for it may ask the lane.
    if (event.is_object() && event.value("type", "") == "token") reads.open();
    co_return sent;
  };
}

// The routing's intent read starts first, then the pre-think read, which runs beside the turn
// from here, told what the person's devices can do; the desktop-route read too, unless the local
// tagger rules it out; and the answer's prefill. The recall's question embeddings are computed
// from here too, so the recall finds them ready.
asio::awaitable<void> start_side_reads(const SideReadsView& v) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  v.reads.gate = std::make_shared<ReadDone>(executor, 1);
  if (message_shows_road(v.opening.user_text,
                         route_message(v.io.frame, v.opening.user_text, v.opening.start)))
    v.reads.open();
  start_intent_read(v, executor);
  if (v.io.session.app != nullptr) {
    start_turn_question_embeddings(*v.io.session.app, v.io.session.ctx, v.opening.user_text);
    v.reads.signals_slot =
        start_message_signals_read(*v.io.session.app, *chat_state(*v.io.session.app).turns, executor,
                                   v.opening.user_text, v.opening.start->conversation_id, "ws",
                                   abilities_line(v.io.frame), after_intent_read(v.reads, v.io.svc));
  }
  start_desktop_route_read(v.io, v.reads, executor, v.opening.user_text);
  co_await start_answer_prefill(v, executor);
}

// The routing's intent read starts at admission, beside the steps before routing, and routing
// waits for it only within its bound. It starts before the pre-think read: the lane takes
// decision reads one at a time, and the routing that comes before the answer needs the intent
// read, while the pre-think read runs beside the answer. A frame whose own intent routing trusts
// asks no read; a resumed turn has the first pass's.
void start_intent_read(const SideReadsView& v, const asio::any_io_executor& executor) {
  if (v.routing_started) return;
  v.routing_started = true;
  v.routing = v.io.svc.routing ? v.io.svc.routing(v.io.session.ctx) : TurnRoutingServices{};
  if (v.opening.resumed) return;
  const json client_intent = v.io.frame.raw.is_object() && v.io.frame.raw.contains("semantic_intent")
                                 ? v.io.frame.raw["semantic_intent"]
                                 : json();
  if (!v.routing.classify || !needs_server_read(client_intent)) return;
  v.reads.intent_read_started = v.io.svc.lane.clock->steady_now();
  v.reads.intent_read_asked->store(v.reads.intent_read_started);
  v.reads.intent_read_done = std::make_shared<ReadDone>(executor, 1);
  v.reads.intent_read = SideRead<json>(
      executor,
      [classify = v.routing.classify, text = v.opening.user_text, done = v.reads.intent_read_done,
       gate = v.reads.gate, limit = intent_wait_limit(*v.io.svc.admission.env),
       asked = v.reads.intent_read_asked, clock = v.io.svc.lane.clock]() -> asio::awaitable<json> {
        // Told however the read ends, so a read waiting behind it starts. A read whose frame
        // is destroyed unfinished (the node stopping while it waits) tells nobody: the read
        // waiting on it is being destroyed with it, and the channel's waiter is gone.
        auto tell = [done] { (void)done->try_send(boost::system::error_code{}); };
        try {
          co_await await_side_reads_gate(gate, limit);
          asked->store(clock->steady_now());
          json intent = co_await classify(text);
          tell();
          co_return intent;
        } catch (...) {
          tell();
          throw;
        }
      });
}

// The routing's classifier: the read started at admission, awaited within its bound; past it the
// read is cancelled and routing goes on as if the classifier had given no read.
TurnRoutingServices routing_with_early_intent(const SessionTurnServices& svc, const TurnOpening& opening,
                                              SideReads& reads, const TurnRoutingServices& routing) {
  TurnRoutingServices services = routing;
  if (opening.resumed && services.classify) {
    services.classify = [intent = opening.carried_intent](std::string) -> asio::awaitable<json> {
      co_return intent;
    };
    return services;
  }
  if (!reads.intent_read.pending()) return services;
  services.classify = [&svc, &reads](std::string) -> asio::awaitable<json> {
    reads.open();
    const std::chrono::milliseconds limit = intent_wait_limit(*svc.admission.env);
    const auto wait_started = svc.lane.clock->steady_now();
    SideRead<json>::Outcome outcome = SideRead<json>::Outcome::not_started;
    std::optional<json> read = co_await reads.intent_read.within(limit, &outcome);
    const auto now = svc.lane.clock->steady_now();
    log::out(fmt::format("[IntentRoute] ws turn needed the intent read {}ms in; waited {}ms for it{}",
                         ms_between(reads.intent_read_started, now), ms_between(wait_started, now),
                         outcome == SideRead<json>::Outcome::waited_out ? ", went on without it" : ""));
    co_return read.value_or(json());
  };
  return services;
}

// The routing's classifier for a message that shows no road away from the chat itself: a read
// that has answered is taken as it is; one still running is left to run beside the answer
// (take_late_intent) and routing goes on as if the classifier had given no read.
TurnRoutingServices routing_beside_intent(const SessionTurnServices& svc, SideReads& reads,
                                          const TurnRoutingServices& routing) {
  TurnRoutingServices services = routing;
  if (!reads.intent_read.pending()) return services;
  services.classify = [&svc, &reads](std::string) -> asio::awaitable<json> {
    std::optional<json> read = reads.intent_read.take_if_ready();
    const uint64_t in = ms_between(reads.intent_read_started, svc.lane.clock->steady_now());
    if (read) {
      log::out(fmt::format("[IntentRoute] ws turn took the intent read {}ms in; it had answered", in));
      co_return std::move(*read);
    }
    if (reads.intent_read.pending())
      log::out(
          fmt::format("[IntentRoute] ws turn routed on its message {}ms into the intent read; the read runs "
                      "beside the answer",
                      in));
    co_return json();
  };
  return services;
}

// The intent read that ran beside the answer, taken once: waited for within what is left of the
// routing's bound for it from when it asked the lane; past that it is cancelled and the turn keeps the answer
// it routed without it. None when no read ran beside the answer.
asio::awaitable<std::optional<json>> take_late_intent(const SessionTurnServices& svc, SideReads& reads) {
  if (!reads.intent_read.pending()) co_return std::nullopt;
  reads.open();
  const auto limit = intent_wait_limit(*svc.admission.env);
  const auto spent =
      std::chrono::milliseconds(ms_between(reads.intent_read_asked->load(), svc.lane.clock->steady_now()));
  const auto left = spent >= limit ? std::chrono::milliseconds(0) : limit - spent;
  SideRead<json>::Outcome outcome = SideRead<json>::Outcome::not_started;
  std::optional<json> read = co_await reads.intent_read.within(left, &outcome);
  log::out(fmt::format("[IntentRoute] ws turn took the intent read beside the answer {}ms in{}",
                       ms_between(reads.intent_read_started, svc.lane.clock->steady_now()),
                       outcome == SideRead<json>::Outcome::waited_out
                           ? ", past its bound - went on without it"
                       : read ? ""
                              : ", which gave nothing"));
  if (!read || !read->is_object()) co_return std::nullopt;
  co_return read;
}

asio::awaitable<void> start_readings_beside_answer(const TurnIo& io, const ChatTurnStart& start,
                                                   SideReads& reads, const RequestMaterial& material,
                                                   const json& intent) {
  TurnWebRequest request =
      co_await session_web_request(io.session, start, io.frame, reads.signals_slot,
                                   io.svc.lane.main_lane_port, material.model.name, intent);
  request.recall_taken = material.recall_taken;
  request.recalled = material.recalled;
  // Named before use: g++ 12 miscompiles a co_await among a call's arguments.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::function<asio::awaitable<TurnWebResult>()> work =
      [step = chat_state(*io.session.app).turns->run_web_step, request = std::move(request),
       gate = reads.gate,
       limit = intent_wait_limit(*io.svc.admission.env)]() -> asio::awaitable<TurnWebResult> {
    co_await await_side_reads_gate(gate, limit);
    co_return co_await step(request);
  };
  reads.readings_started = io.svc.lane.clock->steady_now();
  reads.readings = SideRead<TurnWebResult>(executor, std::move(work));
  reads.readings_beside = true;
}

// The readings beside the answer, taken once: at once when `wait` is false (none while they still
// run), else waited for within their bound. What they bring joins `lists`; true when that is a
// clock note or a live reading the answer must be written from.
asio::awaitable<bool> take_readings(const TurnIo& io, SideReads& reads, TurnWebResult& web,
                                    bool& web_material, bool wait, std::vector<std::vector<json>*> lists) {
  if (!reads.readings_beside) co_return false;
  std::optional<TurnWebResult> got;
  if (wait) {
    // The readers' own bound, and room for the recall check the step makes before them.
    const auto limit = readings_wait_limit(*io.svc.admission.env) + std::chrono::seconds(10);
    got = co_await reads.readings.within(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  } else {
    got = reads.readings.take_if_ready();
    if (!got && reads.readings.pending()) co_return false;
  }
  reads.readings_beside = false;
  log::out(fmt::format(
      "[Route] weather and clock read beside the answer: {} ({}ms after they started)",
      got ? (got->message_note || got->live_context ? "joined the answer" : "nothing to add") : "no reading",
      ms_between(reads.readings_started, io.svc.lane.clock->steady_now())));
  if (!got) co_return false;
  got->frustration_hint.reset();  // joined the message already
  web = std::move(*got);
  web_material = web.researched || web.live_context.has_value();
  const bool adds = web.message_note.has_value() || web.live_context.has_value();
  if (adds)
    for (std::vector<json>* list : lists) apply_turn_web_result(*io.session.app, web, *list);
  co_return adds;
}

// The abilities and devices the frame declares.
DeviceAbilities frame_abilities(const WsIn& frame) {
  const json* devices = nullptr;
  if (frame.raw.is_object()) {
    const auto it = frame.raw.find("devices");
    if (it != frame.raw.end() && !it->is_null()) devices = &*it;
  }
  return describe_device_abilities(frame.abilities.is_null() ? nullptr : &frame.abilities, devices);
}

}  // namespace sivo::chat::socket_turn
