#include "chat/session/chat_session_loop.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "chat/session/compact_device.h"
#include "chat/session/control_frames.h"
#include "chat/session/idle_suggestions.h"
#include "chat/session/parse_ws_in.h"
#include "chat/session/session_end.h"
#include "chat/session/session_setup.h"
#include "chat/session/socket_event_sink.h"
#include "chat/session/socket_reader.h"
#include "chat/state/chat_state.h"
#include "chat/state/chat_time_limits.h"
#include "chat/turn/chat_mirror.h"
#include "chat/turn/off_io.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "db/stores/conversations.h"
#include "db/stores/scheduled_tasks.h"
#include "operator/door/run.h"
#include "server/app_event_channel.h"
#include "server/app_state.h"

namespace sivo::chat {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

enum class LoopEnd { connection_ended, too_large, token_rejected };

// What the loop's steps share; the session itself is the only state that changes.
struct SessionRun {
  ChatSocketSession& session;
  const ChatSessionServices& services;
  FrameInbox& inbox;
  server::AppEventReceiver& receiver;
  const Clock& clock;
  const Env& env;
  bool broadcast_open = true;
  // A message the broadcast wait took while another wait won the race.
  std::optional<server::AppEventReceived> pending_broadcast;
};

json system_message(const std::string& prompt) {
  json message = json::object();
  message["role"] = "system";
  message["content"] = prompt;
  return message;
}

// The queued message handled as if it had arrived as a text frame.
std::string queued_message_frame(const std::string& text, int64_t conversation_id) {
  json frame = json::object();
  frame["text"] = text;
  frame["cid"] = conversation_id;
  return dump_json(frame);
}

asio::awaitable<bool> token_still_valid(SessionRun& run) {
  if (!run.session.access_token || !run.services.access_token_still_valid || !run.session.app) co_return true;
  server::AppState* app = run.session.app;
  const std::string token = *run.session.access_token;
  auto check = run.services.access_token_still_valid;
  std::function<bool()> job = [check, app, token] { return check(*app, token); };
  co_return co_await off_io(app, std::move(job));
}

asio::awaitable<void> send_text_to_client(ChatSocketSession& session, std::string text) {
  if (!session.sink) co_return;
  const bool sent = co_await session.sink->send_text(std::move(text));
  if (!sent) session.client_gone->store(true);
}

// Another session's mirrored event of the viewed conversation, or an event published for every
// session; a receiver that fell behind skips what it lost.
asio::awaitable<void> forward_broadcast(SessionRun& run, const server::AppEventReceived& received) {
  if (received.status != server::AppEventReceived::Status::event) co_return;
  const MirrorSessionView view{run.session.ctx.account_id, run.session.viewed_conversation_id,
                               run.session.origin};
  std::optional<std::string> text = mirror_text_for_session(received.event, view);
  if (!text) co_return;
  co_await send_text_to_client(run.session, std::move(*text));
}

asio::awaitable<void> offer_idle_suggestions(SessionRun& run) {
  ChatSocketSession& session = run.session;
  server::AppState* app = session.app;
  if (!app) co_return;
  IdleSuggestionGate gate;
  gate.proactive_enabled = app->proactive_enabled.load();
  gate.session_turns = session.turns;
  gate.quiet_for = run.clock.steady_now() - session.last_activity;
  gate.now_unix = unix_seconds(run.clock.system_now());
  gate.last_suggestion_unix = app->last_idle_suggestion_unix.load();
  if (!idle_suggestion_allowed(gate)) co_return;

  const RequestContext ctx = session.ctx;
  auto count_memories = run.services.count_ranked_memories;
  std::function<nlohmann::ordered_json()> gather = [app, ctx, count_memories] {
    std::optional<json> tasks;
    if (app->database)
      if (auto listed = db::list_scheduled_tasks(*app->database, &ctx)) tasks = std::move(*listed);
    std::optional<size_t> memories;
    if (count_memories) memories = count_memories(*app, ctx, "todo");
    return build_idle_suggestions(tasks, memories);
  };
  const nlohmann::ordered_json suggestions = co_await off_io(app, std::move(gather));
  if (suggestions.empty()) co_return;
  app->last_idle_suggestion_unix.store(gate.now_unix);
  co_await send_text_to_client(session, proactive_event_text(suggestions));
}

// A chat turn (or a spoken one) with a fresh cancel token, which the socket reader may fire.
asio::awaitable<void> run_turn(SessionRun& run, const SessionTurnRunner& runner, WsIn frame) {
  ChatSocketSession& session = run.session;
  session.turn_cancel = std::make_shared<CancelToken>();
  const int64_t named = frame.cid.value_or(0);
  run.inbox.begin_turn(named > 0 ? named : 0, session.turn_cancel);
  try {
    co_await runner(session, std::move(frame));
  } catch (const std::exception& e) {
    log::err(std::string("[Turn] the turn ended with an error: ") + e.what());
  }
  run.inbox.end_turn();
}

asio::awaitable<void> handle_frame(SessionRun& run, InboxFrame frame) {
  ChatSocketSession& session = run.session;
  session.frame_arrival_ms = frame.arrived_ms;
  session.last_activity = run.clock.steady_now();
  stamp_chat_work(chat_state(*session.app).turns->activity, run.clock);
  Result<WsIn> parsed = parse_ws_in(frame.text);
  // A frame that does not read as a message is dropped without an answer; the session goes on.
  if (!parsed) co_return;
  session.compact_device = is_compact_device(run.env, parsed->client_device);
  // A provider sentence's key leaves the message before anything stores, shows, syncs or sends it
  // to a model: it waits for the run that adds the provider, which stores it sealed.
  if (!parsed->type && !parsed->text.empty()) {
    parsed->text = operator_::operator_state(*session.app)
                       .held_provider_keys.take_key_out(session.ctx.account_id, parsed->text);
    if (auto raw_text = parsed->raw.find("text"); raw_text != parsed->raw.end() && raw_text->is_string())
      *raw_text = parsed->text;
  }
  if (parsed->type && is_control_frame_type(*parsed->type)) {
    co_await handle_control_frame(session, run.services, *parsed);
    co_return;
  }
  if (parsed->type == "install_model_pack") {
    if (run.services.install_model_pack) {
      co_await run.services.install_model_pack(session, std::move(*parsed));
    } else {
      json event = json::object();
      event["type"] = "model_install_done";
      event["installed"] = false;
      event["content"] = "This node installs no model packs.";
      co_await send_text_to_client(session, dump_json(event));
    }
    co_return;
  }
  if (parsed->type == "voice_audio") {
    if (run.services.run_voice_turn) co_await run_turn(run, run.services.run_voice_turn, std::move(*parsed));
    co_return;
  }
  if (run.services.run_turn) co_await run_turn(run, run.services.run_turn, std::move(*parsed));
}

// Waits until a frame, a broadcast message or the idle timer is ready; true when the timer fired.
// The three waits race; a broadcast message that its wait had already taken when another wait won
// is kept for the loop, so nothing published is lost to the race.
asio::awaitable<bool> wait_for_next(SessionRun& run) {
  auto executor = co_await asio::this_coro::executor;
  // Each wait is held in a named value before it is awaited: g++ 12 may destroy a temporary of a
  // co_await expression twice.
  asio::awaitable<void> frame = run.inbox.wait_for_frame();
  asio::awaitable<void> timer = run.services.idle_wait(kSessionIdlePeriod);
  if (!run.broadcast_open) {
    auto group =
        asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(frame), asio::deferred),
                                                asio::co_spawn(executor, std::move(timer), asio::deferred));
    auto [order, frame_error, timer_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)frame_error;
    co_return order[0] == 1 && !timer_error;
  }
  asio::awaitable<server::AppEventReceived> broadcast = run.receiver.recv();
  auto group =
      asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(frame), asio::deferred),
                                              asio::co_spawn(executor, std::move(broadcast), asio::deferred),
                                              asio::co_spawn(executor, std::move(timer), asio::deferred));
  auto [order, frame_error, broadcast_error, received, timer_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)frame_error;
  if (!broadcast_error && received.status != server::AppEventReceived::Status::empty)
    run.pending_broadcast = std::move(received);
  co_return order[0] == 2 && !timer_error;
}

asio::awaitable<LoopEnd> run_frame_loop(SessionRun& run) {
  ChatSocketSession& session = run.session;
  for (;;) {
    // The next frame is taken before the token is checked, so a frame sent after the token was
    // revoked is never handled: the check reads the grants as they are once the frame is here.
    std::optional<InboxFrame> frame;
    if (!session.queued_message) frame = run.inbox.take();
    const bool still_valid = co_await token_still_valid(run);
    if (!still_valid) {
      co_await send_text_to_client(session, build_grant_revoked_frame());
      co_return LoopEnd::token_rejected;
    }
    if (session.queued_message) {
      const std::string text = queued_message_frame(*session.queued_message, session.conversation_id);
      session.queued_message.reset();
      log::out("[Turn] taking the message that arrived while the previous run was finishing");
      // Named: g++ 12 may destroy a temporary of a co_await expression twice.
      InboxFrame queued{text, unix_millis(run.clock.system_now())};
      co_await handle_frame(run, std::move(queued));
      continue;
    }
    // The sources in their fixed order: a frame, then a broadcast message, then the timer.
    if (frame) {
      co_await handle_frame(run, std::move(*frame));
      continue;
    }
    if (const InboxEnd end = run.inbox.end(); end != InboxEnd::open)
      co_return end == InboxEnd::too_large ? LoopEnd::too_large : LoopEnd::connection_ended;
    if (run.pending_broadcast) {
      server::AppEventReceived received = std::move(*run.pending_broadcast);
      run.pending_broadcast.reset();
      if (received.status == server::AppEventReceived::Status::closed)
        run.broadcast_open = false;
      else
        co_await forward_broadcast(run, received);
      continue;
    }
    if (run.broadcast_open) {
      server::AppEventReceived received = run.receiver.try_recv();
      if (received.status == server::AppEventReceived::Status::closed) {
        run.broadcast_open = false;
      } else if (received.status != server::AppEventReceived::Status::empty) {
        co_await forward_broadcast(run, received);
        continue;
      }
    }
    const bool timer_fired = co_await wait_for_next(run);
    if (timer_fired) co_await offer_idle_suggestions(run);
  }
}

// The conversation the query named, when it is one of the account's own.
asio::awaitable<int64_t> owned_query_conversation(server::AppState& state, const RequestContext& ctx,
                                                  std::optional<int64_t> cid) {
  if (!cid || *cid < 1 || !state.database) co_return 0;
  server::AppState* app = &state;
  const int64_t id = *cid;
  std::function<bool()> check = [app, ctx, id] {
    auto owned = db::conversation_belongs_to_account(*app->database, &ctx, id);
    return owned && *owned;
  };
  const bool owned = co_await off_io(app, std::move(check));
  co_return owned ? id : 0;
}

asio::awaitable<void> set_up_session(ChatSocketSession& session, server::AppState& state,
                                     const ChatSocketParams& params, const ChatSessionServices& services,
                                     const Clock& clock) {
  server::AppState* app = &state;
  const RequestContext ctx = session.ctx;
  SessionLocation location{params.latitude, params.longitude, params.time_zone};
  if (state.database) {
    std::function<SessionLocation()> settle = [app, ctx, location] {
      return settle_session_location(*app->database, ctx, location);
    };
    location = co_await off_io(app, std::move(settle));
  }
  session.latitude = location.latitude;
  session.longitude = location.longitude;
  session.time_zone = location.time_zone;
  session.location_given = params.location_given;
  session.web_default = params.web;

  if (services.git_context) {
    asio::awaitable<std::string> git = services.git_context(state);
    session.git_context = co_await std::move(git);
  }
  if (services.build_system_prompt) {
    asio::awaitable<std::string> prompt = services.build_system_prompt(state, ctx);
    session.system_prompt = co_await std::move(prompt);
  }
  session.running_messages = {system_message(session.system_prompt)};

  if (state.database) {
    std::function<int64_t()> count = [app, ctx] {
      return count_session_since_consolidation(*app->database, ctx);
    };
    (void)co_await off_io(app, std::move(count));
  }

  session.turns = 0;
  const int64_t cid = co_await owned_query_conversation(state, ctx, params.conversation_id);
  session.conversation_id = cid;
  session.viewed_conversation_id = cid;
  session.kv_conversation.reset();
  session.queued_message.reset();
  session.last_activity = clock.steady_now();
  ChatTurnState& turns = *chat_state(state).turns;
  session.origin = turns.take_session_origin();
  stamp_chat_work(turns.activity, clock);
}

}  // namespace

asio::awaitable<void> run_chat_socket_session(std::shared_ptr<http::WebSocket> socket,
                                              server::AppState& state, ChatSocketParams params,
                                              std::shared_ptr<const ChatSessionServices> services) {
  const ChatSessionServices& svc = *services;
  const Clock& clock = svc.clock ? *svc.clock : static_cast<const Clock&>(SystemClock::instance());
  const Env& env = svc.env ? *svc.env : static_cast<const Env&>(ProcessEnv::instance());
  SocketEventSink sink(socket);
  ChatSocketSession session;
  session.last_activity = clock.steady_now();
  session.sink = &sink;
  session.app = &state;
  session.ctx.account_id = params.account_id;
  session.owner = params.owner;
  session.access_token = params.access_token;
  auto executor = co_await asio::this_coro::executor;
  auto inbox = std::make_shared<FrameInbox>(executor, svc.inbox_limits);
  try {
    // Subscribed before the set-up awaits anything: an event sent once the socket is open (a
    // proactive message, a notice) reaches this page even while the session is still being set up.
    // The receiver names the session's account: the app-control bus counts an account's open
    // windows by it.
    server::AppEventReceiver receiver = state.app_events.subscribe(params.account_id);
    co_await set_up_session(session, state, params, svc, clock);
    asio::co_spawn(executor, run_socket_reader(socket, inbox, session.client_gone, clock), asio::detached);
    SessionRun run{session, svc, *inbox, receiver, clock, env};
    session.install_image_model = svc.install_image_model;
    session.take_waiting_frame = [inbox]() -> std::optional<std::string> {
      std::optional<InboxFrame> frame = inbox->take();
      if (!frame) return std::nullopt;
      return std::move(frame->text);
    };
    const LoopEnd end = co_await run_frame_loop(run);
    (void)end;
  } catch (const std::exception& e) {
    log::err(std::string("[chat] the chat session failed: ") + e.what());
  }
  // A reader waiting for room gives up; one waiting on the socket ends when the socket is dropped.
  inbox->shutdown();
  try {
    co_await end_chat_session(session, svc);
  } catch (const std::exception& e) {
    log::err(std::string("[chat] the chat session's end failed: ") + e.what());
  }
}

asio::awaitable<void> run_chat_socket_session(std::shared_ptr<http::WebSocket> socket,
                                              server::AppState& state, ChatSocketParams params) {
  std::shared_ptr<const ChatSessionServices> services = default_chat_session_services();
  co_await run_chat_socket_session(std::move(socket), state, std::move(params), std::move(services));
}

}  // namespace sivo::chat
