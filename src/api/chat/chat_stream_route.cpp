#include "api/chat/chat_stream_route.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/common/json_body.h"
#include "chat/context/active_model.h"
#include "chat/sse/sse_chat_turn.h"
#include "chat/state/chat_lane_slots.h"
#include "chat/state/chat_state.h"
#include "chat/turn/off_io.h"
#include "chat/turn/sse_turn.h"
#include "core/env.h"
#include "core/json.h"
#include "core/log.h"
#include "core/model_ref.h"
#include "core/text.h"
#include "core/time.h"
#include "db/stores/chat_turn_rows.h"
#include "db/stores/conversations.h"
#include "db/stores/messages.h"
#include "http/event_stream.h"
#include "lanes/lane_readiness.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "operator/door/run.h"
#include "providers/model_provider.h"
#include "server/app_state.h"

namespace sivo::api::chat {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using sivo::chat::off_io;

// The fields of the body as the route reads them: a field of the wrong JSON type is absent.
struct StreamBody {
  json messages = json::array();
  int64_t conversation_id = 0;
  std::string client_message_id;
  std::optional<int64_t> user_message_id;
  std::string model;
  json abilities;
  json devices;
  std::string raw_user_text;
  std::optional<uint32_t> answer_limit;
};

std::optional<int64_t> integer_field(const json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

StreamBody read_stream_body(const json& body) {
  StreamBody out;
  if (!body.is_object()) return out;
  if (auto it = body.find("messages"); it != body.end() && it->is_array()) out.messages = *it;
  out.conversation_id = integer_field(body, "conversation_id").value_or(0);
  if (auto it = body.find("request_id"); it != body.end()) {
    if (it->is_string()) out.client_message_id = it->get<std::string>();
  } else if (auto c = body.find("client_message_id"); c != body.end() && c->is_string()) {
    out.client_message_id = c->get<std::string>();
  }
  out.user_message_id = integer_field(body, "user_message_id");
  if (auto it = body.find("model"); it != body.end() && it->is_string())
    out.model = std::string(text::trim(it->get_ref<const std::string&>()));
  // An answer limit of at least one token, as the OpenAI-style bodies name it.
  for (const char* name : {"max_tokens", "max_completion_tokens"}) {
    const std::optional<int64_t> limit = integer_field(body, name);
    if (!limit || *limit < 1) continue;
    out.answer_limit = static_cast<uint32_t>(std::min<int64_t>(*limit, std::numeric_limits<uint32_t>::max()));
    break;
  }
  if (auto it = body.find("abilities"); it != body.end()) out.abilities = *it;
  if (auto it = body.find("devices"); it != body.end()) out.devices = *it;
  for (auto it = out.messages.rbegin(); it != out.messages.rend(); ++it) {
    if (!it->is_object()) continue;
    auto role = it->find("role");
    if (role == it->end() || !role->is_string() || *role != "user") continue;
    auto content = it->find("content");
    if (content != it->end() && content->is_string()) out.raw_user_text = content->get<std::string>();
    break;
  }
  return out;
}

// A provider sentence's key leaves the body as it comes in: the user's message and the user
// messages the body carries read the placeholder in its place before anything stores, shows, syncs
// or sends them to a model, and the key waits for the run that adds the provider, which stores it
// sealed.
void take_provider_key_out(server::AppState& state, int64_t account_id, StreamBody& body) {
  operator_::HeldProviderKeys& held = operator_::operator_state(state).held_provider_keys;
  body.raw_user_text = held.take_key_out(account_id, body.raw_user_text);
  held.take_keys_out_of_messages(account_id, body.messages);
}

// The reply stored right after a user message, when the next message is the assistant's.
std::optional<std::string> stored_reply_after(db::Database& db, int64_t conversation_id,
                                              int64_t user_message_id) {
  auto page = db::read_message_page(db, conversation_id, 1, db::MessageCursorKind::kAfter, user_message_id);
  if (!page || page->items.empty()) return std::nullopt;
  const json& next = page->items.front();
  if (next.value("role", "") != "assistant") return std::nullopt;
  auto content = next.find("content");
  if (content == next.end() || !content->is_string()) return std::nullopt;
  return content->get<std::string>();
}

// What the route settled about the user message before the turn starts.
struct SettledTurn {
  std::string user_text;
  std::optional<int64_t> user_message_id;
  bool duplicate = false;
  std::optional<std::string> stored_reply;  // of a duplicate request whose turn already answered
  std::vector<json> history;
  bool owned = true;
};

SettledTurn settle_user_message(server::AppState& state, const RequestContext& ctx, const StreamBody& body) {
  SettledTurn out;
  out.user_text = body.raw_user_text;
  for (const json& m : body.messages) out.history.push_back(m);
  if (body.conversation_id < 1 || !state.database) return out;
  db::Database& db = *state.database;
  // Every id a request names must be its account's: a conversation of another account is not
  // touched at all.
  auto owned = db::conversation_belongs_to_account(db, &ctx, body.conversation_id);
  if (!owned || !*owned) {
    out.owned = false;
    return out;
  }
  bool looked_up = false;
  if (body.user_message_id && *body.user_message_id > 0) {
    if (auto content = db::read_user_message_content(db, *body.user_message_id, body.conversation_id)) {
      out.user_text = *content;
      out.user_message_id = *body.user_message_id;
      looked_up = true;
    } else {
      log::out(fmt::format(
          "[Stream] user_message_id {} is not a message of conversation {} - admitting what this request "
          "carried instead",
          *body.user_message_id, body.conversation_id));
    }
  }
  if (!looked_up) {
    const std::string trimmed(text::trim(body.raw_user_text));
    if (!trimmed.empty()) {
      auto admitted =
          db::admit_chat_turn(db, ctx, body.conversation_id, body.client_message_id, trimmed, std::nullopt);
      if (admitted) {
        out.user_message_id = admitted->user_message_id;
        out.user_text = trimmed;
        out.duplicate = admitted->duplicate;
        if (out.duplicate)
          out.stored_reply = stored_reply_after(db, body.conversation_id, admitted->user_message_id);
      } else {
        log::out("[Stream] could not admit this turn: " + admitted.error().message);
      }
    }
  }
  if (out.user_message_id) {
    auto stored = sivo::chat::read_stored_turn_history(db, body.conversation_id, *out.user_message_id);
    if (stored && !stored->empty()) out.history = std::move(*stored);
  }
  return out;
}

// Moves the conversation's KV slot onto the chat lane: saves the slot's other owner, restores
// this conversation's snapshot. Blocking.
void move_kv_slot(server::AppState& state, int64_t conversation_id, uint16_t lane_port) {
  auto slots = sivo::chat::chat_lane_slots(state);
  if (!slots->kv) return;
  const uint32_t count = sivo::chat::plan_chat_slots(state);
  const auto slot = static_cast<int32_t>(lanes::conversation_slot(conversation_id, count));
  const std::optional<int64_t> owner = slots->kv->lookup_kv_slot_owner(slot);
  if (owner && *owner == conversation_id) return;
  if (owner && *owner >= 1)
    slots->kv->save_conversation_kv_slot("sse_conversation_switch", *owner, count, lane_port);
  slots->kv->restore_conversation_kv_slot("sse_new_conversation", conversation_id, count, lane_port);
}

// The events of a repeated request whose turn was admitted before: the stored answer again when
// there is one, else a done event marked as a duplicate. Nothing is generated or stored.
// The events are built outside the coroutine: g++ 12 miscompiles braced JSON initialisers holding
// string literals inside a coroutine body.
std::vector<std::string> duplicate_events(const SettledTurn& settled, int64_t conversation_id,
                                          const std::string& client_message_id) {
  std::vector<std::string> events;
  if (settled.stored_reply)
    events.push_back(dump_json(json{{"type", "token"}, {"content", *settled.stored_reply}}));
  else
    events.push_back(dump_json(json{{"type", "done"},
                                    {"content", ""},
                                    {"duplicate", true},
                                    {"dedupe", "client_message_id"},
                                    {"client_message_id", client_message_id},
                                    {"conversation_id", conversation_id},
                                    {"user_message_id", settled.user_message_id.value_or(0)}}));
  events.emplace_back(sivo::chat::kSseDoneEvent);
  return events;
}

asio::awaitable<void> replay_duplicate(http::EventSender sender, std::vector<std::string> events) {
  for (std::string& event : events) (void)co_await sender.send(std::move(event));
}

// The chat lane is asked to serve (it returns at once when it does) and its readiness is noted.
// Blocking.
void wake_chat_lane(server::AppState& state, uint16_t lane_port) {
  const auto turns = sivo::chat::chat_state(state).turns;
  turns->inflight.note_frontdesk_turn();
  if (auto supervisor = state.lanes->supervisor.get())
    supervisor->ensure_chat_lane_running("chat_turn_needs_the_lane");
  const auto readiness = turns->inflight.note_turn_lane_readiness(lane_port, state.lanes->readiness);
  if (readiness.state != lanes::LaneReadinessState::ready)
    log::out(fmt::format("[LaneReadiness] a turn arrived while the engine was {}: {}",
                         lanes::lane_readiness_state_name(readiness),
                         lanes::describe_lane_readiness(readiness)));
}

// The model the turn is answered with: the body's, else the active one, as a provider reference
// where a configured provider serves it.
asio::awaitable<std::string> turn_model(server::AppState& state, const RequestContext& ctx,
                                        std::string model) {
  if (model.empty()) {
    // A named check: g++ 12 may destroy a temporary of a co_await expression twice.
    sivo::chat::InstalledGgufCheck installed;
    model = co_await sivo::chat::resolve_active_model(state, installed);
  }
  server::AppState* app = &state;
  std::function<std::string()> normalise = [app, ctx, model] {
    if (!app->database) return model;
    return providers::split_provider_model_ref(
        model, providers::load_model_providers(*app->database, &ctx, ProcessEnv::instance(),
                                               app->lanes->ports.main));
  };
  co_return co_await off_io(app, std::move(normalise));
}

// The turn's request from what the route settled and read of the body; the transport's channel
// and the node's state are the route's to add.
sivo::chat::SseTurnRequest turn_request(SettledTurn settled, const StreamBody& body, std::string model) {
  sivo::chat::SseTurnRequest turn;
  turn.user_text = std::move(settled.user_text);
  turn.user_message_stored = settled.user_message_id.has_value();
  turn.user_message_id = settled.user_message_id.value_or(0);
  turn.conversation_id = body.conversation_id;
  turn.history = std::move(settled.history);
  turn.model_spec = std::move(model);
  turn.device_abilities = {body.abilities, body.devices};
  turn.answer_limit = body.answer_limit;
  return turn;
}

}  // namespace

std::chrono::milliseconds chat_stream_keep_alive(const Env& env) {
  const std::optional<std::string> raw = env.get("SIVO_CHAT_STREAM_KEEPALIVE_MS");
  if (!raw) return std::chrono::milliseconds(15'000);
  const std::string_view t = text::trim(*raw);
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || v == 0)
    return std::chrono::milliseconds(15'000);
  return std::chrono::milliseconds(std::min<uint64_t>(v, 15'000));
}

asio::awaitable<http::Response> chat_stream(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  StreamBody body = read_stream_body(std::get<json>(parsed));
  take_provider_key_out(state, request.context.account_id, body);
  const uint64_t arrived_at_ms = static_cast<uint64_t>(unix_millis(state.auth.clock->system_now()));
  // The turn's place in the chat lane's line is taken now: the preparations below (the stored
  // message, the move of the conversation's KV slot, which waits for the engine's slot) take
  // each turn its own time, and a turn sent later must not get ahead of it meanwhile. A request
  // that ends here leaves the line with it.
  // Its place among the turns of its conversation too, taken with it: a turn that comes while an
  // earlier one of the conversation runs reads its history once that one has stored its answer.
  auto& turns = *sivo::chat::chat_state(state).turns;
  sivo::chat::TurnArrivalLine::Place line_place;
  sivo::chat::TurnArrivalLine::Place conversation_place;
  bool behind_earlier_turn = false;
  if (body.conversation_id >= 1) {
    auto places =
        turns.conversation_lines.join_with(*turns.arrival_line, body.conversation_id, arrived_at_ms);
    line_place = std::move(places.first);
    conversation_place = std::move(places.second);
    behind_earlier_turn = !conversation_place.first();
  } else {
    line_place = turns.arrival_line->join(arrived_at_ms);
  }
  const uint16_t lane_port = state.lanes->ports.main;
  server::AppState* app = &state;
  const RequestContext ctx = request.context;
  // The person waits from now: background model work stands aside while the route stores the
  // message and moves the conversation's KV slot, which waits for the engine, as it does once the
  // turn runs.
  std::shared_ptr<void> inflight;
  if (const sivo::chat::SseTurnServices early = sivo::chat::default_sse_turn_services(state); early.hold_inflight_turn)
    inflight = early.hold_inflight_turn();

  std::function<void()> wake = [app, lane_port] { wake_chat_lane(*app, lane_port); };
  // The lane's wake-up and readiness probe need nothing of the user message's admission (its
  // ownership check, stored row and history read): both run at once on the blocking pool, and the
  // turn starts only once both are done.
  std::function<SettledTurn()> settle = [app, ctx, &body] { return settle_user_message(*app, ctx, body); };
  using namespace asio::experimental::awaitable_operators;
  asio::awaitable<void> waking = off_io(app, std::move(wake));
  asio::awaitable<SettledTurn> settling = off_io(app, std::move(settle));
  auto both = std::move(waking) && std::move(settling);
  SettledTurn settled = co_await std::move(both);
  if (!settled.owned) co_return http::Response::error(404, "no such conversation");

  http::EventStreamOptions options;
  options.keep_alive = chat_stream_keep_alive(ProcessEnv::instance());
  http::EventStreamResponse stream = http::make_event_stream_response(options);
  auto executor = co_await asio::this_coro::executor;

  if (settled.duplicate) {
    std::vector<std::string> events = duplicate_events(settled, body.conversation_id, body.client_message_id);
    asio::co_spawn(executor, replay_duplicate(std::move(stream.sender), std::move(events)), asio::detached);
    co_return std::move(stream.response);
  }

  if (body.conversation_id >= 1) {
    const int64_t cid = body.conversation_id;
    std::function<void()> move = [app, cid, lane_port] { move_kv_slot(*app, cid, lane_port); };
    co_await off_io(app, std::move(move));
  }

  std::string model = co_await turn_model(state, ctx, body.model);
  sivo::chat::SseTurnRequest turn = turn_request(std::move(settled), body, std::move(model));
  turn.conversation_place = std::move(conversation_place);
  turn.behind_earlier_turn = behind_earlier_turn;
  turn.inflight = std::move(inflight);
  // Not a coroutine itself: the awaitable refers to the captured sender, which the turn holds
  // for as long as it awaits.
  turn.events = [sender = stream.sender](std::string data) mutable { return sender.send(std::move(data)); };
  stream.sender.close();
  turn.arrived_at_ms = arrived_at_ms;
  turn.line_place = std::move(line_place);
  turn.lane_port = lane_port;
  turn.context = ctx;
  turn.app = app;
  asio::co_spawn(executor,
                 sivo::chat::run_sse_chat_turn(std::move(turn), sivo::chat::default_sse_turn_services(state)),
                 asio::detached);
  co_return std::move(stream.response);
}

}  // namespace sivo::api::chat
