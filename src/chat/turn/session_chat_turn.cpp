#include "chat/turn/session_chat_turn.h"

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat/turn/chat_event_sink.h"
#include "chat/turn/chat_turn_run.h"
#include "chat/turn/off_io.h"
#include "chat/turn/session_admission.h"
#include "chat/turn/session_media_stage.h"
#include "chat/turn/session_operator_stage.h"
#include "chat/turn/session_turn_services.h"
#include "chat/turn/session_turn_state.h"
#include "chat/turn/signals_slot.h"
#include "chat/turn/turn_routing.h"
#include "core/log.h"
#include "db/stores/conversations.h"
#include "server/app_state.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;
using namespace socket_turn;

// The socket's adapter of the chat turn (chat_turn_run.h): every event goes out as a text frame of
// the session, the client's stop ends the stream with the text so far, keepalives keep a long
// silence open, and a thinking call's reasoning budget and a looping answer's cut sit in the
// stream (local_lane_stream.cpp).
class SessionTurn final : public ChatTurnTransport {
 public:
  SessionTurn(ChatSocketSession& session, WsIn frame, const SessionTurnServices& services)
      : t_(session, std::move(frame), services) {}

  // The same turn from its routing on, on a late record (take_late_signals).
  SessionTurn(ChatSocketSession& session, WsIn frame, const SessionTurnServices& services, ResumedTurn resumed)
      : SessionTurn(session, std::move(frame), services) {
    t_.opening.resumed = true;
    t_.opening.start.emplace(std::move(resumed.start));
    t_.opening.user_text = t_.opening.start->message_text;
    t_.reads.signals_slot.label = "ws";
    t_.reads.signals_slot.signals = resumed.signals;
    t_.routing.signals = std::move(resumed.signals);
    t_.opening.carried_intent = std::move(resumed.intent);
    t_.routing.watched = std::move(resumed.watched);
    t_.session.pending_system_note = std::move(resumed.pending_note);
    t_.routing.thought_shown = resumed.thought_shown;
  }

  // Admission: the frame becomes an admitted turn (or ends with the events admission sent), and
  // the reads beside the turn start. A resumed turn was admitted by its first pass.
  asio::awaitable<bool> admit() override {
    if (t_.opening.resumed) co_return true;
    SessionAdmission admission = co_await admit_session_turn(t_.session, t_.frame, t_.svc.admission);
    if (!admission.turn) co_return false;
    t_.opening.start.emplace(std::move(*admission.turn));
    t_.opening.user_text = t_.opening.start->message_text;
    co_await start_side_reads(side_reads_view());
    co_return true;
  }

  // Stated facts, the workflow and slash commands, then the routing: work for the operator is
  // relayed, a media request rendered, a question for missing inputs asked.
  asio::awaitable<bool> settle_without_model() override {
    const EarlyAnswersView early{.io = t_.io,
                                 .start = t_.turn(),
                                 .user_text = t_.opening.user_text,
                                 .resumed = t_.opening.resumed,
                                 .reads = t_.reads,
                                 .signals = t_.routing.signals,
                                 .thought_shown = t_.routing.thought_shown,
                                 .answer = t_.record.answer};
    const bool answered_early = co_await answer_before_routing(early);
    if (answered_early) co_return true;
    // An answer to an image model offer is recognised from its own words.
    const SessionTurnView offered = turn_view();
    const bool picked = co_await answer_image_offer_pick(offered);
    if (picked) co_return true;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    start_intent_read(side_reads_view(), executor);
    t_.routing.thinking = co_await read_thinking_setting(t_.io);
    // A resumed turn keeps what its first pass watched.
    if (!t_.opening.resumed) t_.routing.watched = co_await watch_linked_video(t_.io, t_.opening.user_text);
    const RouteView routing{.io = t_.io,
                            .opening = t_.opening,
                            .reads = t_.reads,
                            .routing = t_.routing,
                            .route = t_.record.route,
                            .lane = t_.record.lane,
                            .answer = t_.record.answer};
    const bool routed = co_await route(routing);
    if (!routed) co_return true;
    if (t_.record.lane == TriageRoute::operator_work) {
      const SessionTurnView relayed = turn_view();
      co_await relay_to_operator(relayed, t_.routing.signals.continuous_mandate, t_.routing.services,
                                 t_.record.answer);
      co_return true;
    }
    if (t_.record.lane == TriageRoute::media) {
      const SessionTurnView media = turn_view();
      co_await answer_media_turn(media);
      co_return true;
    }
    co_await read_file_mentions(t_.io, t_.opening.user_text);
    co_return false;
  }

  asio::awaitable<bool> build_context() override {
    co_await t_.send(response_status_event(t_.record.route));
    co_await choose_model(t_.io, t_.turn(), t_.material);
    const GatherView gathering{.io = t_.io,
                               .start = t_.turn(),
                               .user_text = t_.opening.user_text,
                               .signals = t_.routing.signals,
                               .watched = t_.routing.watched,
                               .route = t_.record.route,
                               .lane = t_.record.lane,
                               .reads = t_.reads,
                               .material = t_.material,
                               .web_material = t_.record.web_material};
    const bool gathered = co_await gather_request_material(gathering);
    if (!gathered) co_return false;
    const FitView fitting{.io = t_.io,
                          .start = t_.turn(),
                          .user_text = t_.opening.user_text,
                          .signals = t_.routing.signals,
                          .route = t_.record.route,
                          .lane = t_.record.lane,
                          .material = t_.material,
                          .fitted = t_.fitted};
    const bool fits = co_await fit_request(fitting);
    co_return fits;
  }

  // The reads beside this turn started at its admission, with the answer's prefill, and were
  // awaited, within their bound, before routing.
  asio::awaitable<void> answer_beside_side_reads(ChatAnswerRoad answer) override {
    co_await answer();
    t_.reads.open();
    // An answer road that ended early leaves nothing to join: readings still running stop.
    t_.reads.readings.cancel();
  }

  asio::awaitable<bool> start_answer() override {
    t_.budget = plan_reply_budget(t_.opening.user_text, t_.routing.signals, t_.material, t_.fitted.window);
    co_return true;
  }

  // Remote providers answer first when the turn or the main agent names one; the local call is
  // planned either way, since the finish reads its messages.
  asio::awaitable<ProviderStep> ask_providers() override {
    t_.answering.local_model = t_.material.model.name;
    // A provider's answer is asked once: a turn that asks one waits for the readings and the
    // pre-think and intent reads first, and one those reads change is routed again before any
    // provider is asked.
    if (t_.reads.readings_beside || late_message_signals_pending(t_.reads.signals_slot) ||
        t_.reads.intent_read.pending()) {
      const bool provider = co_await asks_a_provider(t_.io, t_.material.model);
      if (provider) t_.reads.open();
      std::vector<std::vector<json>*> lists(1, &t_.material.messages);
      if (provider)
        (void)co_await take_readings(t_.io, t_.reads, t_.material.web, t_.record.web_material, true,
                                     std::move(lists));
      if (provider) {
        const bool rerouted = co_await route_again_on_late_reads();
        if (rerouted) co_return ProviderStep::ended;
      }
    }
    const ProvidersView asking{.io = t_.io,
                               .start = t_.turn(),
                               .material = t_.material,
                               .interactive = t_.fitted.interactive,
                               .answer = t_.record.answer,
                               .local_model = t_.answering.local_model};
    t_.answering.served = co_await answer_from_providers(asking);
    t_.answering.answered_in_cloud = t_.answering.served && !t_.answering.served->local_engine;
    const LocalCallView planning{.io = t_.io,
                                 .start = t_.turn(),
                                 .user_text = t_.opening.user_text,
                                 .signals = t_.routing.signals,
                                 .thinking = t_.routing.thinking,
                                 .thought_shown = t_.routing.thought_shown,
                                 .material = t_.material,
                                 .fitted = t_.fitted,
                                 .budget = t_.budget,
                                 .deep_think = t_.record.route.triage.deep_think,
                                 .model_call = t_.record.model_call,
                                 .answering = t_.answering};
    co_await plan_local_call(planning);
    if (!t_.record.answer.answered) co_return ProviderStep::not_answered;
    t_.answering.model_start = t_.answering.lane.clock->steady_now();
    note_answered_by(t_.answering, t_.record.answer);
    co_return ProviderStep::answered;
  }

  asio::awaitable<bool> stream_engine() override {
    const StreamView streaming{.io = t_.io,
                               .reads = t_.reads,
                               .messages = t_.material.messages,
                               .web = t_.material.web,
                               .model_call = t_.record.model_call,
                               .answer = t_.record.answer,
                               .web_material = t_.record.web_material,
                               .answering = t_.answering};
    const bool streamed = co_await stream_answer(streaming);
    if (!streamed) co_return false;
    const bool rerouted = co_await route_again_on_late_reads();
    if (rerouted) co_return false;
    note_answered_by(t_.answering, t_.record.answer);
    co_return true;
  }

  asio::awaitable<void> finish() override {
    const FinishAnswerView finishing{.io = t_.io,
                                     .start = t_.turn(),
                                     .user_text = t_.opening.user_text,
                                     .route = t_.record.route,
                                     .signals = t_.routing.signals,
                                     .model_call = t_.record.model_call,
                                     .web_material = t_.record.web_material,
                                     .web = t_.material.web,
                                     .model = t_.material.model.name,
                                     .window = t_.fitted.window,
                                     .budget = t_.budget,
                                     .answering = t_.answering,
                                     .answer = t_.record.answer,
                                     .finished = t_.finished};
    const bool finished = co_await finish_answer(finishing);
    if (!finished) co_return;
    const AccountView accounting{.io = t_.io,
                                 .start = t_.turn(),
                                 .user_text = t_.opening.user_text,
                                 .answer = t_.record.answer,
                                 .model_call = t_.record.model_call,
                                 .fitted = t_.fitted,
                                 .answering = t_.answering,
                                 .finished = t_.finished};
    co_await account_turn(accounting);
    const DeliveryView delivery{.io = t_.io,
                                .start = t_.turn(),
                                .user_text = t_.opening.user_text,
                                .signals = t_.routing.signals,
                                .answer = t_.record.answer,
                                .model_call = t_.record.model_call,
                                .web = t_.material.web,
                                .model = t_.material.model.name,
                                .fit = t_.fitted.fit,
                                .answering = t_.answering,
                                .finished = t_.finished,
                                .web_attachments = t_.record.web_attachments};
    co_await deliver_and_save(delivery);
  }

 private:
  // What the reads beside this turn start from.
  SideReadsView side_reads_view() {
    return SideReadsView{.io = t_.io,
                         .opening = t_.opening,
                         .reads = t_.reads,
                         .routing_started = t_.routing.started,
                         .routing = t_.routing.services};
  }

  // What the media and operator stages read of this turn.
  SessionTurnView turn_view() {
    return SessionTurnView{t_.session,      t_.turn(), t_.frame, t_.opening.user_text,
                           t_.record.route, t_.svc,    t_.send};
  }

  // The reads that came beside the answer, taken: true when they routed the turn again, which has
  // then run to its end.
  asio::awaitable<bool> route_again_on_late_reads() {
    const LateReadsView late{.io = t_.io,
                             .opening = t_.opening,
                             .reads = t_.reads,
                             .routing = t_.routing,
                             .route = t_.record.route,
                             .answer = t_.record.answer,
                             .model_call = t_.record.model_call,
                             .web = t_.material.web,
                             .took_readings_road = t_.material.took_readings_road,
                             .hints = t_.budget.hints,
                             .used_pending_note = t_.fitted.used_pending_note};
    std::optional<ResumedTurn> resumed = co_await take_late_signals(late);
    if (!resumed) co_return false;
    SessionTurn again(t_.session, t_.frame, t_.svc, std::move(*resumed));
    ChatTurnRun run(again);
    co_await run.run();
    co_return true;
  }

  SessionTurnState t_;
};

}  // namespace

asio::awaitable<bool> send_session_event(ChatSocketSession& session, const json& event) {
  if (!session.sink) co_return false;
  const bool sent = co_await send_chat_event(*session.sink, event);
  if (!sent) session.client_gone->store(true);
  co_return sent;
}

asio::awaitable<bool> send_session_event(ChatSocketSession& session, const ordered& event) {
  if (!session.sink || session.client_gone->load()) {
    session.client_gone->store(true);
    co_return false;
  }
  std::string text = event.dump(-1, ' ', false, json::error_handler_t::replace);
  const bool sent = co_await session.sink->send_text(std::move(text));
  if (!sent) session.client_gone->store(true);
  co_return sent;
}

asio::awaitable<int64_t> viewable_conversation(ChatSocketSession& session, int64_t cid) {
  if (cid < 1 || !session.app || !session.app->database) co_return 0;
  server::AppState* app = session.app;
  const RequestContext ctx = session.ctx;
  std::function<bool()> check = [app, ctx, cid] {
    auto owned = db::conversation_belongs_to_account(*app->database, &ctx, cid);
    return owned && *owned;
  };
  const bool owned = co_await off_io(app, std::move(check));
  co_return owned ? cid : 0;
}

asio::awaitable<void> run_session_chat_turn(ChatSocketSession& session, WsIn frame,
                                            const SessionTurnServices& services) {
  try {
    SessionTurn turn(session, std::move(frame), services);
    ChatTurnRun run(turn);
    co_await run.run();
  } catch (const std::exception& e) {
    log::err(std::string("[chat] the turn failed: ") + e.what());
  }
}

asio::awaitable<void> run_session_chat_turn(ChatSocketSession& session, WsIn frame) {
  if (session.app == nullptr) co_return;
  const SessionTurnServices services = default_session_turn_services(*session.app);
  co_await run_session_chat_turn(session, std::move(frame), services);
}

}  // namespace sivo::chat
