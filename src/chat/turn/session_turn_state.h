// The socket chat turn's state and its stages. SessionTurn (session_chat_turn.cpp) is the socket's
// adapter of the chat turn (chat_turn_run.h); what its stages hand on to the later ones is one
// SessionTurnState, held in parts grouped by the stage that writes them. Each stage's functions
// take a view (a struct of references) of the parts they read, const, and write, which the driver
// builds, or the one or two values they need; no stage reaches the whole state. The stages are
// kept with their neighbours in files of their own: the reads beside the turn
// (session_side_reads.cpp), the routing and the late reads that may route the turn again
// (session_routing_stage.cpp), the answers written before any model is asked
// (session_early_answers.cpp), the request and its answer (session_answer_stage.cpp), and the
// finish, accounting and saving (session_finish_stage.cpp). The media and operator stages take
// SessionTurnView (session_media_stage.h, session_operator_stage.h).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/context/request_shaping.h"
#include "chat/history/device_abilities.h"
#include "chat/state/message_signals.h"
#include "chat/state/turn_web_step.h"
#include "chat/tools/facts_reply.h"
#include "chat/turn/chat_socket_session.h"
#include "chat/turn/local_lane_services.h"
#include "chat/turn/local_lane_stream.h"
#include "chat/turn/reply_finishing.h"
#include "chat/turn/reply_tool_calls.h"
#include "chat/turn/session_admission.h"
#include "chat/turn/session_context_fit.h"
#include "chat/turn/session_provider_chain.h"
#include "chat/turn/session_turn_services.h"
#include "chat/turn/side_read.h"
#include "chat/turn/signals_slot.h"
#include "chat/turn/turn_accounting.h"
#include "chat/turn/turn_answer.h"
#include "chat/turn/turn_event_send.h"
#include "chat/turn/turn_routing.h"
#include "lanes/context_window.h"

namespace sivo::chat::socket_turn {

namespace asio = boost::asio;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// The turn's model and how it is served, from the frame's model reference or the active model.
struct TurnModel {
  std::string reference;  // as the frame named it; empty when it named none
  std::string name;       // the model sent to the engine
  std::string engine_kind;
};

// The turn as one record: its start (admission), its route, the model call, the answer with its
// failure note, and the web material the answer cites.
struct SessionTurnRecord {
  TurnRouteRecord route;
  TriageRoute lane = TriageRoute::direct;  // the lane the turn really takes
  LocalStreamRequest model_call;
  TurnAnswer answer;
  std::optional<std::string> web_attachments;  // {"web_sources": [...], "web_images": [...]} when cited
  bool web_material = false;                   // web research or tool output went into the request
};

// Told once when a side read ends, however it ends.
using ReadDone = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A turn routed again on the record of a pre-think read that came after its answer had started:
// the admitted turn, the record, and what the first pass had read already and would not read again.
struct ResumedTurn {
  ChatTurnStart start;
  MessageSignals signals;
  json intent;                              // the routing's intent, without its acknowledgement
  std::optional<std::string> watched;       // the message as the linked video answers it
  std::optional<std::string> pending_note;  // the note of short answers the first pass took
  bool thought_shown = false;
};

// Whether the turn's desktop-route read runs: decided beside the turn, once the local tagger (when
// on) has answered; none when the node has no such read.
inline constexpr int kDesktopReadPending = 0, kDesktopReadStarted = 1, kDesktopReadNotWanted = 2;

// What every stage speaks through: the socket session, the client's frame, the node's services
// and the turn's sender.
struct TurnIo {
  ChatSocketSession& session;
  const WsIn& frame;
  const SessionTurnServices& svc;
  const TurnEventSend& send;
};

// The admitted turn: written at admission, or by the driver of a turn routed again.
struct TurnOpening {
  std::optional<ChatTurnStart> start;  // the admitted turn, held until the turn ends
  std::string user_text;               // the message as the turn reads it
  bool resumed = false;                // routed again on a late record; admitted by the first pass
  json carried_intent;                 // a resumed turn's intent, read by the first pass
};

// The reads beside the turn and the gate they wait at (session_side_reads.cpp). They ask the lane
// only once the answer's first text is out, so the answer's first token does not share the
// engine with them; the gate opens earlier when the turn waits for one of them or leaves the chat
// answer, and a read waits at it at most its limit (await_side_reads_gate).
struct SideReads {
  void open() {
    if (gate) gate->close();
  }

  std::shared_ptr<ReadDone> gate;  // closed once the reads beside the answer may ask
  SignalsSlot signals_slot;        // the pre-think read
  // Whether the turn's desktop-route read runs: decided beside the turn, once the local tagger
  // (when on) has answered; none when the node has no such read.
  std::shared_ptr<std::atomic<int>> desktop_read;
  SideRead<json> intent_read;                  // the routing's intent read, from admission
  std::shared_ptr<ReadDone> intent_read_done;  // told when it ends
  std::chrono::steady_clock::time_point intent_read_started;
  // When the intent read asked the lane (it may wait at the gate first).
  std::shared_ptr<std::atomic<std::chrono::steady_clock::time_point>> intent_read_asked =
      std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>();
  // The web step beside the answer (readings_may_follow), until the answer takes it.
  SideRead<TurnWebResult> readings;
  bool readings_beside = false;
  std::chrono::steady_clock::time_point readings_started;
};

// The routing and what the steps before it read of the message (session_routing_stage.cpp,
// session_early_answers.cpp).
struct RoutingReads {
  bool started = false;  // the routing's services are made
  TurnRoutingServices services;
  RouteMessage routed;                  // the message as routing read it
  MessageSignals signals;               // the pre-think record the turn goes on
  std::optional<std::string> thinking;  // the thinking setting
  bool thought_shown = false;           // a thought opened at the turn's start
  std::optional<std::string> watched;   // the message to answer from the video it pointed at
};

// The request: the model, the prompt and what joins it (choose_model, gather_request_material).
struct RequestMaterial {
  std::string active;  // the active model
  TurnModel model;
  std::vector<json> messages;
  std::vector<std::string> pictures;
  TurnWebResult web;
  uint64_t web_step_ms = 0;
  bool took_readings_road = false;  // the web step ran beside the answer, as readings only
  // The turn's recall for its answer, once it ran.
  bool recall_taken = false;
  std::optional<json> recalled;
};

// The request fitted into the model's window (fit_request).
struct RequestFit {
  lanes::ContextWindowResolution window;
  bool guarded = false;
  // The reply is shown as it arrives (a guarded one only when the person wants it brief).
  bool interactive = true;
  SessionFit fit;
  std::string system_prompt;
  std::optional<std::string> used_pending_note;
};

// The reply's room in the window and the tokens it is asked for (plan_reply_budget).
struct ReplyBudget {
  uint32_t reserve = 0;
  uint32_t max_tokens = 1;
  ReplyHints hints;
};

// Who answers, and the local lane that does (ask_providers, plan_local_call, stream_answer).
struct AnswerLane {
  std::optional<ServedBy> served;
  bool answered_in_cloud = false;
  std::string local_model;
  uint32_t slots = 1;
  LocalLaneServices lane;
  std::chrono::steady_clock::time_point model_start{};
  std::string answered_by;  // the model the turn is accounted to
};

// The finished reply and its figures (session_finish_stage.cpp).
struct FinishedReply {
  FinishingInputs finishing;
  std::string final_answer;
  TurnAccountingFigures figures;
  TurnTimings timings;
  double cost = 0;
};

// One socket turn's state, from its frame to its saved reply: the parts each stage writes. Its
// event sender points back at it: it stays where it was made.
struct SessionTurnState {
  SessionTurnState(ChatSocketSession& session, WsIn frame, const SessionTurnServices& services);
  SessionTurnState(const SessionTurnState&) = delete;
  SessionTurnState& operator=(const SessionTurnState&) = delete;

  ChatTurnStart& turn() { return *opening.start; }

  ChatSocketSession& session;
  WsIn frame;
  const SessionTurnServices& svc;
  TurnEventSend send;
  const TurnIo io{session, frame, svc, send};  // what every stage speaks through
  SessionTurnRecord record;
  TurnOpening opening;
  SideReads reads;
  RoutingReads routing;
  RequestMaterial material;
  RequestFit fitted;
  ReplyBudget budget;
  AnswerLane answering;
  FinishedReply finished;
};

// A turn's system message: the prompt with the note a run of short answers left, when there is one.
std::string with_pending_note(std::string system_prompt, const std::optional<std::string>& note);

// The reads beside the turn (session_side_reads.cpp).

// What the reads beside the turn start from; they write the reads, and the routing's services,
// made when the intent read starts.
struct SideReadsView {
  TurnIo io;
  const TurnOpening& opening;
  SideReads& reads;
  bool& routing_started;
  TurnRoutingServices& routing;
};
asio::awaitable<void> start_side_reads(const SideReadsView& v);
void start_intent_read(const SideReadsView& v, const asio::any_io_executor& executor);
TurnRoutingServices routing_with_early_intent(const SessionTurnServices& svc, const TurnOpening& opening,
                                              SideReads& reads, const TurnRoutingServices& routing);
TurnRoutingServices routing_beside_intent(const SessionTurnServices& svc, SideReads& reads,
                                          const TurnRoutingServices& routing);
asio::awaitable<std::optional<json>> take_late_intent(const SessionTurnServices& svc, SideReads& reads);
asio::awaitable<void> start_readings_beside_answer(const TurnIo& io, const ChatTurnStart& start,
                                                   SideReads& reads, const RequestMaterial& material,
                                                   const json& intent);
asio::awaitable<bool> take_readings(const TurnIo& io, SideReads& reads, TurnWebResult& web,
                                    bool& web_material, bool wait, std::vector<std::vector<json>*> lists);
DeviceAbilities frame_abilities(const WsIn& frame);

// Routing, and the late reads that route the turn again (session_routing_stage.cpp).

// What routing reads; it writes the routing's reads (the message as it read it, the pre-think
// record it waited for), the route and the lane, and the answer of a question for missing inputs.
struct RouteView {
  TurnIo io;
  const TurnOpening& opening;
  SideReads& reads;
  RoutingReads& routing;
  TurnRouteRecord& route;
  TriageRoute& lane;
  TurnAnswer& answer;
};
asio::awaitable<bool> route(const RouteView& v);
bool message_shows_road(const std::string& user_text, const RouteMessage& message);
RouteMessage route_message(const WsIn& frame, const std::string& user_text,
                           const std::optional<ChatTurnStart>& start);
asio::awaitable<std::optional<std::string>> read_thinking_setting(const TurnIo& io);

// What the late reads are judged against: the turn as it was routed and asked. They take the
// reads beside the answer, keep a late record that changes nothing, and hand the admitted turn
// on when it is routed again.
struct LateReadsView {
  TurnIo io;
  TurnOpening& opening;
  SideReads& reads;
  RoutingReads& routing;
  const TurnRouteRecord& route;
  const TurnAnswer& answer;
  const LocalStreamRequest& model_call;
  const TurnWebResult& web;
  bool took_readings_road;
  const ReplyHints& hints;
  const std::optional<std::string>& used_pending_note;
};
asio::awaitable<std::optional<ResumedTurn>> take_late_signals(const LateReadsView& v);
bool reads_as_digital_work(const MessageSignals& signals);
bool web_research_wanted_with(const WsIn& frame, bool web_switch, const json& intent,
                              const MessageSignals& signals);

// The answers before and without the model (session_early_answers.cpp).

// What the answers before routing read; they write the pre-think record the turn goes on, whether
// a thought opened, the answer they give, and a pasted document's marker as the stored message.
struct EarlyAnswersView {
  TurnIo io;
  ChatTurnStart& start;
  const std::string& user_text;
  bool resumed;
  SideReads& reads;  // the desktop-route read and the pre-think slot; the gate is opened
  MessageSignals& signals;
  bool& thought_shown;
  TurnAnswer& answer;
};
asio::awaitable<bool> answer_before_routing(const EarlyAnswersView& v);
asio::awaitable<std::optional<int64_t>> answer_without_model(const TurnIo& io, TurnAnswer& answer,
                                                             const ChatTurnStart& turn,
                                                             const std::string& reply,
                                                             std::string_view source);
asio::awaitable<void> send_thought(const TurnEventSend& send, std::string text);
asio::awaitable<void> read_file_mentions(const TurnIo& io, std::string& user_text);
asio::awaitable<std::optional<std::string>> watch_linked_video(const TurnIo& io,
                                                               const std::string& user_text);

// The request, the providers and the local answer (session_answer_stage.cpp).

// The model, and the running conversation held under its history cap.
asio::awaitable<void> choose_model(const TurnIo& io, const ChatTurnStart& start, RequestMaterial& material);

// What the request's material is gathered from; it writes the material, the readings started
// beside the answer, and whether outside material went into the request.
struct GatherView {
  TurnIo io;
  const ChatTurnStart& start;
  const std::string& user_text;
  const MessageSignals& signals;
  const std::optional<std::string>& watched;
  const TurnRouteRecord& route;
  TriageRoute lane;
  SideReads& reads;
  RequestMaterial& material;
  bool& web_material;
};
asio::awaitable<bool> gather_request_material(const GatherView& v);

// What the fit reads; it writes the fit, and cuts the request's messages to it.
struct FitView {
  TurnIo io;  // the session's pending note is taken
  const ChatTurnStart& start;
  const std::string& user_text;
  const MessageSignals& signals;
  const TurnRouteRecord& route;
  TriageRoute lane;
  RequestMaterial& material;
  RequestFit& fitted;
};
asio::awaitable<bool> fit_request(const FitView& v);

ReplyBudget plan_reply_budget(const std::string& user_text, const MessageSignals& signals,
                              const RequestMaterial& material, const lanes::ContextWindowResolution& window);

// What the local call is planned from; it writes the call, and the slots and lane that answer it.
struct LocalCallView {
  TurnIo io;
  const ChatTurnStart& start;
  const std::string& user_text;
  const MessageSignals& signals;
  const std::optional<std::string>& thinking;
  bool thought_shown;
  const RequestMaterial& material;
  const RequestFit& fitted;
  const ReplyBudget& budget;
  bool deep_think;
  LocalStreamRequest& model_call;
  AnswerLane& answering;
};
asio::awaitable<void> plan_local_call(const LocalCallView& v);

// What the streamed answer reads and writes: the readings that join it, the call, the answer.
struct StreamView {
  TurnIo io;
  SideReads& reads;
  std::vector<json>& messages;  // the readings join them
  TurnWebResult& web;
  LocalStreamRequest& model_call;
  TurnAnswer& answer;
  bool& web_material;
  AnswerLane& answering;  // the lane read; the model's start written
};
asio::awaitable<bool> stream_answer(const StreamView& v);

asio::awaitable<bool> asks_a_provider(const TurnIo& io, const TurnModel& model);

// What the provider chains are asked with; they write the answer, and the local model that
// answers instead when a cloud model failed.
struct ProvidersView {
  TurnIo io;
  const ChatTurnStart& start;
  const RequestMaterial& material;
  bool interactive;
  TurnAnswer& answer;
  std::string& local_model;
};
asio::awaitable<std::optional<ServedBy>> answer_from_providers(const ProvidersView& v);
void note_answered_by(AnswerLane& answering, const TurnAnswer& answer);

// The finish, the accounting and the saved turn (session_finish_stage.cpp).

// What the finishing steps read of the turn; they write the answer they finish and the reply.
struct FinishAnswerView {
  TurnIo io;
  const ChatTurnStart& start;
  const std::string& user_text;
  const TurnRouteRecord& route;
  const MessageSignals& signals;  // the countable limits the request set
  const LocalStreamRequest& model_call;
  bool web_material;
  const TurnWebResult& web;
  const std::string& model;
  const lanes::ContextWindowResolution& window;
  const ReplyBudget& budget;
  const AnswerLane& answering;
  TurnAnswer& answer;
  FinishedReply& finished;  // its finishing inputs and final answer
};
asio::awaitable<bool> finish_answer(const FinishAnswerView& v);

// What the accounting reads of the turn; it writes the reply's figures.
struct AccountView {
  TurnIo io;
  ChatTurnStart& start;  // its clock marks the answer
  const std::string& user_text;
  const TurnAnswer& answer;
  const LocalStreamRequest& model_call;
  const RequestFit& fitted;
  const AnswerLane& answering;
  FinishedReply& finished;  // its figures, timings and cost
};
asio::awaitable<void> account_turn(const AccountView& v);

// What the delivery and the saved turn read; they write the web material the saved reply cites.
struct DeliveryView {
  TurnIo io;
  const ChatTurnStart& start;
  const std::string& user_text;
  const MessageSignals& signals;
  const TurnAnswer& answer;
  const LocalStreamRequest& model_call;
  const TurnWebResult& web;
  const std::string& model;
  const SessionFit& fit;
  const AnswerLane& answering;
  const FinishedReply& finished;
  std::optional<std::string>& web_attachments;
};
asio::awaitable<void> deliver_and_save(const DeliveryView& v);

}  // namespace sivo::chat::socket_turn
