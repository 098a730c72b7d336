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
std::function<asio::awaitable<void>()> after_intent_read(SessionTurnState& t) {
  if (!t.reads.intent_read_done) {
    if (!t.reads.gate) return {};
    return [gate = t.reads.gate, limit = intent_wait_limit(*t.svc.admission.env)]() {
      return await_side_reads_gate(gate, limit);
    };
  }
  return [done = t.reads.intent_read_done,
          limit = intent_wait_limit(*t.svc.admission.env)]() -> asio::awaitable<void> {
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
void start_desktop_route_read(SessionTurnState& t, const asio::any_io_executor& executor,
                              const std::string& message) {
  if (!t.svc.prefetch_desktop_route) return;
  t.reads.desktop_read = std::make_shared<std::atomic<int>>(kDesktopReadPending);
  std::function<asio::awaitable<std::optional<LocalTurnTags>>(std::string)> tag;
  if (t.svc.tag_message && is_prethink_tagger_enabled(*t.svc.admission.env)) tag = t.svc.tag_message;
  asio::co_spawn(
      executor,
      [tag = std::move(tag), prefetch = t.svc.prefetch_desktop_route, executor,
       port = t.svc.lane.main_lane_port, account = t.session.ctx.account_id, message, gate = t.reads.gate,
       started = t.reads.desktop_read,
       limit = intent_wait_limit(*t.svc.admission.env)]() -> asio::awaitable<void> {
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
bool answer_may_be_light(SessionTurnState& t) {
  const bool guarded = asks_exact_output(t.opening.user_text) ||
                       asks_hidden_instructions(t.opening.user_text) ||
                       !restricted_phrases_of(t.opening.user_text).empty();
  LightContextInputs light;
  light.history_messages =
      static_cast<size_t>(std::count_if(t.session.running_messages.begin(), t.session.running_messages.end(),
                                        [](const json& m) { return context::message_role(m) != "system"; }));
  light.interactive = !guarded || is_interactive_reply(t.opening.user_text, std::nullopt);
  light.guarded = guarded;
  light.message = t.opening.user_text;
  light.may_be_light =
      chat_state(*t.session.app).caches.light_context.may_be_light(t.opening.start->conversation_id);
  return light_context_fits(light);
}

// The answer's prompt as the turn builds it when its reads change nothing (the light list of a
// small direct turn, else the session's system prompt with the running conversation; the pending
// note; the message) is prefilled on the conversation's slot of the chat lane while the reads
// that decide the turn run, so the answer that follows them reads only what they added. A turn
// whose frame names a provider or an Ollama model is not answered on the lane.
asio::awaitable<void> start_answer_prefill(SessionTurnState& t, const asio::any_io_executor& executor) {
  const int64_t conversation_id = t.turn().conversation_id;
  if (!t.svc.node || conversation_id < 1 || t.session.app == nullptr) co_return;
  const std::string named = t.frame.model ? std::string(text::trim(*t.frame.model)) : std::string();
  if (named.find('/') != std::string::npos && !named.starts_with("llama-server/")) co_return;
  context::MessageList prompt =
      turn_prompt_messages(t.session.running_messages, t.session.system_prompt, t.opening.user_text);
  std::optional<std::string> light_prompt;
  if (answer_may_be_light(t)) {
    asio::awaitable<std::optional<std::string>> lighter = take_light_message_list(t.session, named, prompt);
    light_prompt = co_await std::move(lighter);
  }
  if (!prompt.empty() && context::message_role(prompt.front()) == "system")
    prompt.front()["content"] =
        with_pending_note(light_prompt.value_or(t.session.system_prompt), t.session.pending_system_note);
  t.svc.node->prefill_turn_answer(executor, conversation_id, std::move(prompt));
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
asio::awaitable<void> start_side_reads(SessionTurnState& t) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  t.reads.gate = std::make_shared<ReadDone>(executor, 1);
  if (message_shows_road(t.opening.user_text, route_message(t.frame, t.opening.user_text, t.opening.start)))
    t.reads.open();
  start_intent_read(t, executor);
  if (t.session.app != nullptr) {
    start_turn_question_embeddings(*t.session.app, t.session.ctx, t.opening.user_text);
    t.reads.signals_slot = start_message_signals_read(*t.session.app, *chat_state(*t.session.app).turns,
                                                      executor, t.opening.user_text, t.turn().conversation_id,
                                                      "ws", abilities_line(t.frame), after_intent_read(t));
  }
  start_desktop_route_read(t, executor, t.opening.user_text);
  co_await start_answer_prefill(t, executor);
}

// The routing's intent read starts at admission, beside the steps before routing, and routing
// waits for it only within its bound. It starts before the pre-think read: the lane takes
// decision reads one at a time, and the routing that comes before the answer needs the intent
// read, while the pre-think read runs beside the answer. A frame whose own intent routing trusts
// asks no read; a resumed turn has the first pass's.
void start_intent_read(SessionTurnState& t, const asio::any_io_executor& executor) {
  if (t.routing.started) return;
  t.routing.started = true;
  t.routing.services = t.svc.routing ? t.svc.routing(t.session.ctx) : TurnRoutingServices{};
  if (t.opening.resumed) return;
  const json client_intent = t.frame.raw.is_object() && t.frame.raw.contains("semantic_intent")
                                 ? t.frame.raw["semantic_intent"]
                                 : json();
  if (!t.routing.services.classify || !needs_server_read(client_intent)) return;
  t.reads.intent_read_started = t.svc.lane.clock->steady_now();
  t.reads.intent_read_asked->store(t.reads.intent_read_started);
  t.reads.intent_read_done = std::make_shared<ReadDone>(executor, 1);
  t.reads.intent_read = SideRead<json>(
      executor,
      [classify = t.routing.services.classify, text = t.opening.user_text, done = t.reads.intent_read_done,
       gate = t.reads.gate, limit = intent_wait_limit(*t.svc.admission.env),
       asked = t.reads.intent_read_asked, clock = t.svc.lane.clock]() -> asio::awaitable<json> {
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
