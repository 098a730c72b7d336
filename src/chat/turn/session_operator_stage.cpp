// The socket chat turn relayed to the operator: the hand-off, the socket as the run's relay, and
// the standing mandate kept or forgotten.
#include "chat/turn/session_operator_stage.h"

#include <nlohmann/json.hpp>

#include "chat/local/local_answer.h"
#include "chat/turn/chat_lane_completion.h"
#include "chat/turn/chat_mirror.h"
#include "chat/turn/continuous_work.h"
#include "chat/turn/off_io.h"
#include "chat/turn/operator_handoff.h"
#include "chat/turn/reply_finishing.h"
#include "chat/turn/turn_routing.h"
#include "core/json_key_order.h"
#include "server/app_state.h"

namespace sivo::chat::socket_turn {

namespace asio = boost::asio;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace {

// Clears the conversation's stored mandate when it is still the one this message wrote (its id
// before the bar): a later message's mandate is left alone.
asio::awaitable<void> forget_unstarted_mandate(const TurnRoutingServices& routing, int64_t conversation_id,
                                               int64_t user_message_id) {
  if (!routing.read_setting || !routing.write_setting || user_message_id < 1) co_return;
  const std::string key = continuous_mandate_key(conversation_id);
  const std::string ours = std::to_string(user_message_id) + "|";
  co_await run_step_off_io(routing, [&] {
    const std::optional<std::string> stored = routing.read_setting(key);
    if (stored && stored->starts_with(ours)) routing.write_setting(key, "");
  });
}

// The socket as the operator's relay uses it: its sends, the frames that wait in the session's
// inbox, the turn's stop, and short replies worded on the chat lane.
OperatorHandoffIo operator_handoff_io(const SessionTurnView& r, int64_t conversation) {
  OperatorHandoffIo io;
  io.send = r.send;
  io.take_frame = r.session.take_waiting_frame;
  io.stop = r.session.turn_cancel;
  io.client_gone = r.session.client_gone;
  io.heartbeat = operator_heartbeat_window(*r.session.app);
  server::AppState* app = r.session.app;
  const RequestContext ctx = r.session.ctx;
  const uint64_t origin = r.session.origin;
  io.mirror = [app, ctx, origin, conversation](const json& event) {
    mirror_chat_event(*app, ctx, conversation, origin, event);
  };
  io.session = &r.session;
  LocalLaneServices lane = r.svc.lane;
  std::function<asio::awaitable<std::string>()> active = r.svc.active_model;
  io.write_reply = [lane, active](std::string system,
                                  std::string user) -> asio::awaitable<std::optional<std::string>> {
    std::string model;
    if (active) model = co_await active();
    const LaneCall call = lane_completion_call(lane, model, 0.3, std::chrono::seconds(20), false);
    if (!call) co_return std::nullopt;
    json messages = json::array();
    messages.push_back(json{{"role", "system"}, {"content", std::move(system)}});
    messages.push_back(json{{"role", "user"}, {"content", std::move(user)}});
    asio::awaitable<std::optional<std::string>> asking = call(std::move(messages), 160);
    co_return co_await std::move(asking);
  };
  return io;
}

}  // namespace

// The turn's route status, the operator's run on the socket, then the turn's end with the run's
// closing words (which the run's closing has stored already).
asio::awaitable<void> relay_to_operator(const SessionTurnView& r, bool continuous_mandate,
                                        const TurnRoutingServices& routing, TurnAnswer& answer) {
  ChatTurnStart& start = r.start;
  co_await r.send(response_status_event(r.route));
  // From here the turn answers nothing itself: it relays a build. Its hold on the builds goes
  // now, or another message's reply meanwhile would leave them (this run among them) paused
  // after that reply ended, for the whole pause window at every step, until this run ends.
  start.build_yield_hold.reset();
  OperatorHandoff handoff{r.session.ctx.account_id, start.conversation_id, r.user_text, r.frame.raw, {}};
  // A standing mandate keeps working after this run, its first pass, once the run has started.
  const bool mandate = continuous_mandate && start.conversation_id >= 1;
  auto loop_started = std::make_shared<bool>(false);
  if (mandate) {
    server::AppState* app = r.session.app;
    const int64_t account = r.session.ctx.account_id;
    const int64_t cid = start.conversation_id;
    const int64_t user_message = start.user_message_id;
    handoff.on_run_started = [app, account, cid, user_text = r.user_text, user_message, loop_started] {
      *loop_started = true;
      spawn_continuous_work_loop(*app, account, cid, user_text, false, user_message);
    };
  }
  asio::awaitable<OperatorHandoffEnd> handing = hand_turn_to_operator(
      *r.session.app, std::move(handoff), operator_handoff_io(r, start.conversation_id));
  const OperatorHandoffEnd ended = co_await std::move(handing);
  // A mandate whose own run never started (the operator was busy, or the message was queued)
  // has no loop to keep it: its stored record goes, or the node's next start would resume a
  // loop for a run that is long over and the conversation's closing messages would stay held.
  if (mandate && !*loop_started)
    co_await forget_unstarted_mandate(routing, start.conversation_id, start.user_message_id);
  answer.text = ended.closing;
  answer.answered = true;
  answer.source = "operator";
  ordered done = done_event(answer, ended.closing, "");
  if (!ended.result.is_null()) done["result"] = ordered_json_copy(ended.result);
  if (ended.queued_job) {
    done["job_id"] = *ended.queued_job;
    done["status"] = "queued";
  }
  co_await r.send(done);
  mirror_done_event(*r.session.app, r.session.ctx, start.conversation_id, r.session.origin, ended.closing);
  if (ended.panel_offer) {
    const ordered offer = ordered(*ended.panel_offer);
    co_await r.send(offer);
  }
  // The next turn sees the exchange; a message typed while the run was finishing comes next.
  r.session.running_messages.push_back(json{{"role", "user"}, {"content", r.user_text}});
  r.session.running_messages.push_back(json{{"role", "assistant"}, {"content", ended.closing}});
  if (ended.next_message) r.session.queued_message = ended.next_message;
}

}  // namespace sivo::chat::socket_turn
