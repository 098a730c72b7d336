// The socket chat turn's routing (the intent, the operator decision, the lane and its status
// line), and the reads that came beside the answer and may route the turn again.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "chat/local/local_answer.h"
#include "chat/turn/image_description.h"
#include "chat/turn/off_io.h"
#include "chat/turn/operator_handoff.h"
#include "chat/turn/session_turn_state.h"
#include "chat/turn/session_web_step.h"
#include "chat/turn/signals_slot.h"
#include "chat/turn/turn_memory.h"
#include "chat/turn/turn_notes.h"
#include "chat/turn/turn_routing.h"
#include "chat/web/session_web_gate.h"
#include "core/elapsed_ms.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/text.h"
#include "server/app_state.h"

namespace sivo::chat::socket_turn {

namespace {

// The response source of a question for the inputs the work is missing.
constexpr std::string_view kMissingInputsSource = "missing-inputs";

// The lane a routed turn really takes on this node. Operator work is handed to the operator (on a
// node with its state); an image or video request is rendered by the node's media jobs; other
// media turns are answered directly.
TriageRoute session_lane_taken(TriageRoute routed, bool operator_served, bool media_turn) {
  switch (routed) {
    case TriageRoute::operator_work:
      return operator_served ? routed : TriageRoute::direct;
    case TriageRoute::media:
      return operator_served && media_turn ? routed : TriageRoute::direct;
    case TriageRoute::web:
    case TriageRoute::direct:
      break;
  }
  return routed;
}

// Whether the routing so far may send the turn away from the chat answer on the empty record:
// words or an intent for the operator, the operator mode or a role prefix, a media intent.
bool may_leave_chat(const std::string& user_text, const TurnRouteRecord& route) {
  return route.keywords || route.intent_operator || route.mode_flag || route.prefix.has_value() ||
         route.media_image_intent || route.media_video_intent || route.video_with_audio ||
         operator_task_of(user_text) != user_text;
}

// The question for what the work is missing is the turn's answer; the conversation remembers
// which message asked it.
asio::awaitable<void> ask_for_missing_inputs(const RouteView& v, const std::string& question) {
  const ChatTurnStart& start = *v.opening.start;
  const std::optional<int64_t> asked =
      co_await answer_without_model(v.io, v.answer, start, question, kMissingInputsSource);
  if (!asked || !v.routing.services.write_setting || start.conversation_id < 1) co_return;
  const std::string key = missing_inputs_asked_key(start.conversation_id);
  const std::string value = std::to_string(*asked);
  std::function<bool()> write = [&routing = v.routing.services, key, value] {
    routing.write_setting(key, value);
    return true;
  };
  co_await off_io(v.io.session.app, std::move(write));
}

std::string route_text_of(const WsIn& frame) { return std::string(text::trim(frame.text)); }

// Fixes the lane the turn takes; the status line names that lane.
void announce_lane(const TurnIo& io, TriageRoute& lane, TurnRouteRecord& route) {
  lane = session_lane_taken(route.triage.route, io.session.app != nullptr,
                            route.media_image_intent || route.media_video_intent);
  if (lane == route.triage.route) return;
  log::err(fmt::format("[Route] the {} lane is not served on this node - answering directly",
                       triage_route_name(route.triage.route)));
  route.status_text =
      route_status_text(io.frame.interaction_turn, lane, route.triage.deep_think, route_text_of(io.frame));
}

// What an intent read that came after the turn routed without it would have changed: the reason,
// or none when the answer stands. The turn routed on no intent, so each reading of the intent is
// judged against that. Counted: the operator decision with it (an operator task, and the labels
// that keep work in the chat, which cannot move a chat turn), a picture or a video to make, and
// web research. Not counted: the acknowledgement (a line shown before the answer, which has begun),
// `missing_inputs` and the media prompt (read only on the operator and media roads, which count
// on their own), the thinking of the turn (it follows from these lanes), and the labels for
// settings, model switches, the camera or screen and media set-up, which no step of the chat
// turn reads.
std::optional<std::string> late_intent_change(const LateReadsView& v, const json& late,
                                              const MessageSignals& signals) {
  const TurnRouteRecord& route = v.route;
  TurnRouteRecord with = route;
  with.intent = choose_intent(v.routing.routed.semantic_intent, late, with.client_fast_route_operator);
  derive_message_flags(with, v.routing.routed);
  // The operator and the media jobs are served only by a node with its state.
  const bool served = v.io.session.app != nullptr;
  if (served && !route.operator_lane && operator_needed(with, signals)) return "work for the operator";
  if (served && !route.media_lane && !route.operator_lane) {
    if (with.media_image_intent) return "a picture to make";
    if (with.media_video_intent || with.video_with_audio) return "a video to make";
  }
  if (!route.web_lane && intent_is(with.intent, "web_research") &&
      !web_research_wanted_with(v.io.frame, v.opening.start->web_wanted, v.route.intent, signals)) {
    TurnWebRequest wanted;
    wanted.observed_action = observed_app_action(v.io.frame.raw);
    wanted.web_switch = v.opening.start->web_wanted;
    wanted.intent = with.intent;
    wanted.signals = signals;
    if (web::web_research_wanted(wanted)) return "web research";
  }
  return std::nullopt;
}

// The turn notes that follow from a record alone (the person's and the conversation's stored
// facts left out), in their order.
std::vector<std::string> record_notes(const std::string& user_text, const MessageSignals& signals) {
  TurnNoteInputs in;
  in.message = user_text;
  in.signals = &signals;
  in.live_telemetry = "-";  // present, so that a read asking about this machine shows
  const TurnNotes notes = build_turn_notes(in);
  std::vector<std::string> all = notes.before_contract;
  all.insert(all.end(), notes.after_contract.begin(), notes.after_contract.end());
  return all;
}

// What a record that came after the turn routed without it would have changed before the answer
// was asked: the reason, or none when the answer stands. The turn routed on the empty record, so
// each reading is judged against what that record gave. These are the readings the routing and
// the answer's prompt read before the answer starts; the rest change nothing the answer was
// asked: `brief_reply` sets only how long a reply may run and whether it shows as it arrives
// (this one has shown), "conversation" on a short message only picks the fast call over the
// stream for the same prompt, `name` and `standing_directive` are kept after the answer
// (keep_late_record_facts), `corrects_earlier_statement` is read by the learning after it,
// `makes_media` and `wants_pictures` only label the context plan, `questions_first` is read by no
// step of this turn, and `counted` only once the answer is in.
asio::awaitable<std::optional<std::string>> late_record_change(const LateReadsView& v,
                                                               const MessageSignals& late) {
  const TurnRouteRecord& route = v.route;
  // A message that only states facts about the person is answered by saving them.
  if (late.ran && late.only_states_personal_facts && !late.about_the_person.empty())
    co_return "it only states facts about the person";
  // The operator's road: a follow-up of a build (the reply to its question, a revision of
  // finished work), work to do, a standing mandate.
  if (!route.operator_lane) {
    TurnRouteRecord with = route;
    const int64_t cid = v.opening.start->conversation_id;
    if (late.revises_prior_work && cid >= 1 && v.routing.services.finished_operator_session) {
      std::function<bool()> finished = [&routing = v.routing.services, cid] {
        return routing.finished_operator_session(cid);
      };
      with.prior_operator_work = co_await off_io(v.io.session.app, std::move(finished));
    }
    with.follow_up_build = is_follow_up_build(late, with.asked_missing_inputs, with.prior_operator_work,
                                              with.previous_assistant_text);
    if (operator_needed(with, late)) co_return "work for the operator";
  }
  // Thinking it through: the route's deep thought, and the deliberation the call is asked for.
  const Stage1Triage triage =
      stage1_triage(route.operator_lane, route.media_lane, route.web_lane,
                    thinking_setting_allows(v.routing.thinking), late, v.opening.user_text);
  if (triage.deep_think != route.triage.deep_think) co_return "how deeply the answer thinks";
  if (late.needs_deliberation == SignalAnswer::yes && !v.model_call.needs_deliberation)
    co_return "a deliberate answer";
  // Work answered in the chat gets a reply's room for work.
  if (reads_as_digital_work(late) && !v.hints.digital_work) co_return "the reply's room for work";
  // The web: research the record asks for, or a weather reading it names.
  if (v.took_readings_road &&
      web_research_wanted_with(v.io.frame, v.opening.start->web_wanted, v.route.intent, late))
    co_return "web research";
  if (v.took_readings_road && late.asks_weather == SignalAnswer::yes && !v.web.live_context)
    co_return "a weather reading";
  // A device action runs before the answer, which acknowledges it.
  if (late.device_action) co_return "a device action";
  // A question about the person's own past that the memory answers keeps web research back. A
  // late record changes that only when the answer was researched, the record asks about the
  // person's past and its recall finds something stored. What the answer was given to recall
  // already showed the person's own entries wherever the store reaches the question, by meaning
  // or by words: a late record's recall topics that find more take no answer back, as a re-asked
  // answer would cost the lane a whole second answer for a message the store does not reach.
  if (v.web.researched && late.asks_about_own_past && !v.routing.signals.asks_about_own_past &&
      v.io.session.app != nullptr && v.io.session.app->database) {
    server::AppState* app = v.io.session.app;
    std::function<bool()> recalls = [app, ctx = v.io.session.ctx, question = v.opening.user_text, late] {
      const db::MemoryAccess memory{.db = *app->database, .ctx = &ctx, .clock = app->auth.clock};
      return late_record_recalls_own_past(memory, question, late);
    };
    if (co_await off_io(app, std::move(recalls))) co_return "what is recalled";
  }
  // The notes the answer's message carries: requirements, a premise check, the identity-safety
  // and coaching rules, this machine's figures.
  // A question about the person's past is judged by what it recalls, above: the coaching note it
  // brings alone takes no answer back.
  MessageSignals as_noted = late;
  as_noted.asks_about_own_past = v.routing.signals.asks_about_own_past;
  if (record_notes(v.opening.user_text, as_noted) != record_notes(v.opening.user_text, v.routing.signals))
    co_return "the notes the answer is given";
  co_return std::nullopt;
}

// What a late record that changed nothing keeps for later turns: the name the person gave and a
// standing directive, stored for the conversation as the turn notes store them.
asio::awaitable<void> keep_late_record_facts(const TurnIo& io, const ChatTurnStart& start,
                                             const MessageSignals& signals) {
  const bool named = signals.name && !text::trim(*signals.name).empty();
  const bool directive = signals.standing_directive && !text::trim(*signals.standing_directive).empty();
  if ((!named && !directive) || io.session.app == nullptr || !io.session.app->database) co_return;
  server::AppState* app = io.session.app;
  std::function<bool()> keep = [app, ctx = io.session.ctx, cid = start.conversation_id, signals = signals,
                                stored = start.standing_directives] {
    (void)gather_turn_note_facts(*app->database, ctx, cid, signals, stored, *app->auth.clock);
    return true;
  };
  (void)co_await off_io(app, std::move(keep));
}

}  // namespace

// Routing: the intent, the operator decision, the lane and its status line. False when the turn
// ended here (a question for the inputs the work is missing).
asio::awaitable<bool> route(const RouteView& v) {
  const ChatTurnStart& start = *v.opening.start;
  const RouteMessage routed = route_message(v.io.frame, v.opening.user_text, v.opening.start);
  std::function<asio::awaitable<void>(const std::string&)> send_ack =
      [&send = v.io.send](const std::string& ack) { return send_thought(send, ack); };
  TurnRouteRecord route;
  // A message that shows its own road away from the chat waits for the intent read within its
  // bound; any other routes on what the message shows and the read runs beside the answer.
  const bool waits_for_intent = v.opening.resumed || message_shows_road(v.opening.user_text, routed);
  const TurnRoutingServices first_steps =
      waits_for_intent ? routing_with_early_intent(v.io.svc, v.opening, v.reads, v.routing.services)
                       : routing_beside_intent(v.io.svc, v.reads, v.routing.services);
  co_await route_before_signals(route, routed, first_steps, send_ack);
  // Work handed to the operator or to a media job cannot be taken back: a turn that may take
  // such a road waits for a pre-think read still running beside it, within the read's own
  // limits, and routes on its record.
  if (late_message_signals_pending(v.reads.signals_slot) && may_leave_chat(v.opening.user_text, route)) {
    v.reads.open();
    const std::optional<MessageSignals> late = co_await await_late_message_signals(v.reads.signals_slot);
    if (late) v.routing.signals = *late;
  }
  // A record that sends the turn to the operator without the message showing it: the intent
  // read, still running, is waited for within its bound and the turn routed with it.
  if (v.reads.intent_read.pending() && v.io.session.app != nullptr &&
      operator_needed(route, v.routing.signals)) {
    log::out("[IntentRoute] ws turn reads as work for the operator - waiting for the intent read");
    route = TurnRouteRecord{};
    const TurnRoutingServices waiting =
        routing_with_early_intent(v.io.svc, v.opening, v.reads, v.routing.services);
    co_await route_before_signals(route, routed, waiting, send_ack);
  }
  v.routing.routed = routed;
  const auto turn_start = start.turn_start;
  std::function<uint64_t()> elapsed = [turn_start, clock = v.io.svc.lane.clock] {
    return ms_between(turn_start, clock->steady_now());
  };
  asio::awaitable<RoutingOutcome> decide =
      route_after_signals(std::move(route), routed, v.routing.signals,
                          thinking_setting_allows(v.routing.thinking), v.routing.services, elapsed);
  RoutingOutcome outcome = co_await std::move(decide);
  v.route = std::move(outcome.route);
  if (outcome.missing_inputs_reply) {
    co_await ask_for_missing_inputs(v, *outcome.missing_inputs_reply);
    co_return false;
  }
  // The operator's command words hand the message over whatever the routing read.
  if (operator_task_of(v.opening.user_text) != v.opening.user_text)
    v.route.triage.route = TriageRoute::operator_work;
  announce_lane(v.io, v.lane, v.route);
  if (v.lane != TriageRoute::direct) v.reads.open();
  co_return true;
}

// Whether the message itself may take the turn away from the chat answer, before any intent is
// read: operator words or the operator's name, one of the node's own tools, the operator mode, a
// role prefix, a media job or shot it names, an audio attachment. Such work cannot be taken back,
// so routing waits for the intent read on it.
bool message_shows_road(const std::string& user_text, const RouteMessage& message) {
  TurnRouteRecord bare;
  derive_message_flags(bare, message);
  bool audio = false;
  if (message.attachments.is_array())
    for (const json& a : message.attachments) audio = audio || is_audio_attachment(a);
  return may_leave_chat(user_text, bare) || bare.media_reference || audio;
}

// The message as routing reads it.
RouteMessage route_message(const WsIn& frame, const std::string& user_text,
                           const std::optional<ChatTurnStart>& start) {
  RouteMessage routed;
  routed.text = user_text;
  routed.mode = frame.mode;
  if (frame.raw.is_object() && frame.raw.contains("semantic_intent"))
    routed.semantic_intent = frame.raw["semantic_intent"];
  routed.interaction_turn = frame.interaction_turn;
  routed.attachments = frame.attachments;
  if (start) {
    routed.web_switch = start->web_wanted;
    routed.conversation_id = start->conversation_id;
    routed.user_message_id = start->user_message_id;
  }
  return routed;
}

asio::awaitable<std::optional<std::string>> read_thinking_setting(const TurnIo& io) {
  if (!io.svc.node) co_return std::nullopt;
  const RequestContext ctx = io.session.ctx;
  std::function<std::optional<std::string>()> read = [&io, ctx] {
    return io.svc.node->thinking_setting(ctx);
  };
  const std::optional<std::string> setting = co_await off_io(io.session.app, std::move(read));
  co_return setting;
}

// The pre-think read that ran beside the answer, taken once the answer is in and before it is
// finished: a record that would have routed the turn another way or changed what the answer was
// asked takes the shown answer back (as a late reading does), and the turn is routed again on
// it, from its routing on; one that changes nothing leaves the answer, and what the record keeps
// for later applies. A reply the person stopped is not asked again. The turn to route again, its
// shown answer taken back; none when the answer stands.
asio::awaitable<std::optional<ResumedTurn>> take_late_signals(const LateReadsView& v) {
  v.reads.open();
  const bool record_pending = late_message_signals_pending(v.reads.signals_slot);
  if (!record_pending && !v.reads.intent_read.pending()) co_return std::nullopt;
  if (v.answer.cancelled) {
    end_signals_slot(v.reads.signals_slot);
    v.reads.intent_read.cancel();
    co_return std::nullopt;
  }
  const std::optional<json> late_intent = co_await take_late_intent(v.io.svc, v.reads);
  std::optional<MessageSignals> late;
  if (record_pending) late = co_await await_late_message_signals(v.reads.signals_slot);
  const MessageSignals& judged = late ? *late : v.routing.signals;
  std::optional<std::string> change;
  std::string_view read_name = "read";
  if (late_intent) {
    change = late_intent_change(v, *late_intent, judged);
    if (change)
      read_name = "intent read";
    else
      log::out(
          "[Signals] the intent read that came beside the answer changes nothing it was asked - the answer "
          "stands");
  }
  if (!change && late) change = co_await late_record_change(v, *late);
  if (!change) {
    if (late) {
      log::out(
          "[Signals] the read that came beside the answer changes nothing it was asked - the answer stands");
      v.routing.signals = *late;
      co_await keep_late_record_facts(v.io, *v.opening.start, v.routing.signals);
    }
    co_return std::nullopt;
  }
  log::out(fmt::format(
      "[Signals] the {} that came beside the answer changes the turn ({}) - the answer is taken back and "
      "the turn is routed again on it",
      read_name, *change));
  ordered taken_back;
  taken_back["type"] = "replace";
  taken_back["text"] = "";
  co_await v.io.send(taken_back);
  v.reads.readings.cancel();
  v.reads.readings_beside = false;
  json intent = late_intent ? *late_intent : v.route.intent;
  if (intent.is_object()) intent.erase("ack");
  ResumedTurn resumed{std::move(*v.opening.start), judged,
                      std::move(intent),           v.routing.watched,
                      v.used_pending_note,         v.routing.thought_shown};
  v.opening.start.reset();
  co_return std::optional<ResumedTurn>(std::move(resumed));
}

bool reads_as_digital_work(const MessageSignals& signals) {
  return signals.work_kind == WorkKind::digital_work && signals.needs_user_facts_first != SignalAnswer::yes;
}

// Whether this turn wants web research when its pre-think read is `signals`.
bool web_research_wanted_with(const WsIn& frame, bool web_switch, const json& intent,
                              const MessageSignals& signals) {
  TurnWebRequest wanted;
  wanted.observed_action = observed_app_action(frame.raw);
  wanted.web_switch = web_switch;
  wanted.intent = intent;
  wanted.signals = signals;
  return web::web_research_wanted(wanted);
}

}  // namespace sivo::chat::socket_turn
