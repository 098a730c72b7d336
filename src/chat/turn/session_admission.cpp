#include "chat/turn/session_admission.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "chat/context/history_cap.h"
#include "chat/context/turn_history_cut.h"
#include "chat/state/chat_lane_slots.h"
#include "chat/state/chat_state.h"
#include "chat/state/chat_time_limits.h"
#include "chat/turn/chat_mirror.h"
#include "chat/turn/end_of_turn_saves.h"
#include "chat/turn/image_description.h"
#include "chat/turn/off_io.h"
#include "chat/turn/session_utilities.h"
#include "core/json.h"
#include "core/json_member.h"
#include "core/log.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "db/stores/chat_turn_rows.h"
#include "db/stores/conversations.h"
#include "db/stores/messages.h"
#include "lanes/kv_slot_persistence.h"
#include "lanes/lane_readiness.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "server/app_state.h"
#include "server/database_status.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::chrono::seconds kChatActiveFor{180};
constexpr uint64_t kDefaultPriorityYieldMs = 15'000;
constexpr uint64_t kMinPriorityYieldMs = 500;
constexpr uint64_t kMaxPriorityYieldMs = 20'000;

// Events are built outside the coroutine bodies: g++ 12 miscompiles braced JSON initialisers
// holding string literals inside a coroutine.
json thinking_status_event() {
  return json{{"type", "response_status"}, {"status", "thinking"}, {"text", "Preparing the reply."}};
}
json voice_ready_event() { return json{{"type", "voice_ready"}}; }
json builds_pausing_event() {
  return json{{"type", "response_status"},
              {"status", "thinking"},
              {"text", "The Operator is finishing its current build step on the local model; your reply starts right "
                       "after."}};
}
json long_context_event(uint32_t tokens) {
  return json{{"type", "info"}, {"content", fmt::format("Preparing long context (~{} tokens)...", tokens)}};
}
json no_such_conversation_event() { return json{{"type", "error"}, {"content", "no such conversation"}}; }
json user_message_mirror_event(const std::string& text) {
  return json{{"type", "user_message_mirror"}, {"content", text}};
}
json admission_failed_event() {
  return json{{"type", "error"}, {"content", "The message could not be taken in; please send it again."}};
}
json chat_message(std::string_view role, std::string content) {
  return json{{"role", std::string(role)}, {"content", std::move(content)}};
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The lower-cased extension of a path's last segment (without the dot); empty when none.
std::string path_extension(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 >= name.size()) return {};
  return lower_ascii(name.substr(dot + 1));
}

template <size_t N>
bool one_of(const std::string& word, const std::string_view (&words)[N]) {
  return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

constexpr std::string_view kVideoExtensions[] = {"mp4", "mov", "m4v", "webm", "mkv", "avi", "mpeg", "mpg"};

bool attachment_is_video(const json& a) {
  if (lower_ascii(text_member_or(a, "kind")) == "video") return true;
  if (lower_ascii(text_member_or(a, "mime")).starts_with("video/")) return true;
  return one_of(path_extension(text::trim(text_member_or(a, "path"))), kVideoExtensions);
}

template <class Test>
std::string first_attachment_path(const json& attachments, Test is_kind) {
  if (!attachments.is_array()) return {};
  for (const json& a : attachments) {
    if (!a.is_object() || !is_kind(a)) continue;
    return std::string(text::trim(text_member_or(a, "path")));
  }
  return {};
}

uint64_t unix_ms_now(const Clock& clock) { return static_cast<uint64_t>(unix_millis(clock.system_now())); }

// Steps G1 to G4: the system prompt, the durable summary and up to 80 stored messages before the
// turn's own message.
std::vector<json> rebuild_turn_messages(db::Database* db, const std::string& system_prompt,
                                        int64_t conversation_id, std::optional<int64_t> user_message_id) {
  std::vector<json> messages;
  messages.push_back(chat_message("system", system_prompt));
  if (!db) return messages;
  if (auto summary = db::read_context_snapshot_summary(*db, conversation_id))
    messages.push_back(chat_message("system", "[Durable conversation state]\n" + *summary));
  // What stands before the turn's own message in the conversation's order: an answer stored after
  // it for an earlier question is history, a question stored after it is not.
  auto rows =
      db::read_message_page(*db, conversation_id, kSwitchHistoryMessages,
                            user_message_id ? db::MessageCursorKind::kBefore : db::MessageCursorKind::kNewest,
                            user_message_id.value_or(0));
  if (!rows) {
    log::err(fmt::format("[chat] could not read the history of cid={}: {}", conversation_id,
                         rows.error().message));
    return messages;
  }
  for (const json& row : rows->items) {
    const std::string role = text_member_or(row, "role");
    auto content = row.find("content");
    if (role != "user" && role != "assistant" && role != "system") continue;
    if (content == row.end() || !content->is_string()) continue;
    messages.push_back(chat_message(role, content->get<std::string>()));
  }
  return messages;
}

// Step F's slot move; blocking. A conversation without a snapshot of its own gets the warmed
// preamble its turn's prompt will begin with: the light persona for a short message, else the full
// system prompt.
std::optional<lanes::PreambleKind> switch_kv_slot(server::AppState& app, int64_t conversation_id,
                                                  std::optional<int64_t> session_kv, lanes::PreambleKind preamble) {
  auto slots = chat_lane_slots(app);
  if (!slots->kv) return std::nullopt;
  const uint32_t count = plan_chat_slots(app);
  const auto slot = static_cast<int32_t>(lanes::conversation_slot(conversation_id, count));
  std::optional<int64_t> owner = slots->kv->lookup_kv_slot_owner(slot);
  if (!owner) owner = session_kv;
  if (owner && *owner >= 1 && *owner != conversation_id)
    slots->kv->save_conversation_kv_slot("conversation_switch", *owner, count, app.lanes->ports.main);
  std::optional<lanes::PreambleKind> preamble_only;
  slots->kv->restore_conversation_kv_slot("ws_new_conversation", conversation_id, count, app.lanes->ports.main,
                                          preamble, &preamble_only);
  return preamble_only;
}

// Whether the conversation's slot holds other text than this session left there: another
// session's conversation, the start's warm text or a reply worded apart from the conversation took
// it since the session's last turn. Blocking.
bool kv_slot_taken_from(server::AppState& app, int64_t conversation_id) {
  auto slots = chat_lane_slots(app);
  if (!slots->kv) return false;
  const auto slot = static_cast<int32_t>(lanes::conversation_slot(conversation_id, plan_chat_slots(app)));
  return slots->kv->lookup_kv_slot_owner(slot) != conversation_id;
}

// Holds the background builds' yield requests until the turn lets go of it.
std::shared_ptr<void> hold_build_yield(std::function<size_t()> resume) {
  return std::shared_ptr<void>(nullptr, [resume = std::move(resume)](void*) {
    const size_t resumed = resume ? resume() : 0;
    if (resumed > 0) log::out(fmt::format("[Broker] reply finished - resuming {} build(s)", resumed));
  });
}

struct AdmissionRun {
  ChatSocketSession& session;
  const WsIn& frame;
  const SessionAdmissionServices& services;
  std::shared_ptr<ChatTurnState> turns_owner;
  ChatTurnState* turns = nullptr;
  SessionAdmission out;

  const Clock& clock() const { return *services.clock; }
  db::Database* database() const { return session.app ? session.app->database.get() : nullptr; }
  uint16_t lane_port() const { return session.app ? session.app->lanes->ports.main : 0; }

  template <class R>
  asio::awaitable<R> blocking(std::function<R()> job) {
    co_return co_await off_io(session.app, std::move(job));
  }

  asio::awaitable<void> send(const json& event) { (void)co_await send_session_event(session, event); }

  void end(FrameEnd why) {
    out.turn.reset();
    out.ended = why;
  }

  asio::awaitable<void> run();
  asio::awaitable<void> wake_the_lane();
  asio::awaitable<void> take_operator_priority(ChatTurnStart& turn);
  asio::awaitable<bool> settle_conversation(ChatTurnStart& turn);
  asio::awaitable<void> switch_conversation(ChatTurnStart& turn);
};

asio::awaitable<void> AdmissionRun::wake_the_lane() {
  const uint16_t port = lane_port();
  ChatTurnState* state = turns;
  std::function<void(const std::string&)> ensure = services.ensure_chat_lane_running;
  std::shared_ptr<lanes::LaneRuntimeState> lane_state =
      session.app ? session.app->lanes : std::make_shared<lanes::LaneRuntimeState>();
  std::function<void()> job = [port, state, ensure, lane_state] {
    if (ensure) ensure("chat_turn_needs_the_lane");
    const lanes::LaneReadiness readiness =
        state->inflight.note_turn_lane_readiness(port, lane_state->readiness);
    if (readiness.state != lanes::LaneReadinessState::ready)
      log::out(fmt::format("[LaneReadiness] a turn arrived while the engine was {}: {}",
                           lanes::lane_readiness_state_name(readiness),
                           lanes::describe_lane_readiness(readiness)));
  };
  co_await blocking(std::move(job));
}

asio::awaitable<void> AdmissionRun::take_operator_priority(ChatTurnStart& turn) {
  if (!services.operator_run) co_return;
  const OperatorRunView run = services.operator_run();
  if (!operator_priority_applies(run, lane_port())) co_return;
  const uint64_t until = unix_ms_now(clock()) + chat_priority_yield_ms(*services.env);
  turn.chat_priority_until_ms = until;
  db::Database* db = database();
  if (!db) co_return;
  const RequestContext ctx = session.ctx;
  // Both writes are advisory: a failed one leaves the operator to find out at its next step.
  std::function<void()> write = [db, ctx, until] {
    (void)db::upsert_setting(*db, &ctx, ctx.account_id, "operator_chat_priority_pending", "true");
    (void)db::upsert_setting(*db, &ctx, ctx.account_id, "operator_chat_priority_until_ms",
                             std::to_string(until));
  };
  co_await blocking(std::move(write));
}

// Step E up to the admission; false when the frame ended.
asio::awaitable<bool> AdmissionRun::settle_conversation(ChatTurnStart& turn) {
  db::Database* db = database();
  const RequestContext ctx = session.ctx;
  const int64_t framed = frame.cid.value_or(0) >= 1 ? *frame.cid : 0;
  int64_t cid = framed >= 1 ? framed : session.conversation_id;

  // A conversation of another account is treated as missing: nothing is read from it or written
  // to it, and the person is told, as for a conversation that does not exist.
  if (cid >= 1 && db) {
    std::function<bool()> check = [db, ctx, cid] {
      auto owned = db::conversation_belongs_to_account(*db, &ctx, cid);
      return owned && *owned;
    };
    if (!co_await blocking(std::move(check))) {
      log::out(fmt::format("[chat] turn refused: conversation {} is not one of this account's", cid));
      co_await send(no_such_conversation_event());
      end(FrameEnd::foreign_conversation);
      co_return false;
    }
  }

  session.turns += 1;
  if (framed >= 1) {
    session.viewed_conversation_id = framed;
    if (!turn.message_text.empty() && session.app)
      mirror_chat_event(*session.app, ctx, framed, session.origin,
                        user_message_mirror_event(turn.message_text));
  } else if (cid < 1 && db) {
    const std::string title = text::utf8_prefix_chars(turn.message_text, kNewConversationTitleChars);
    std::function<Result<int64_t>()> create = [db, ctx, title] {
      return db::insert_conversation_row(*db, &ctx, title);
    };
    Result<int64_t> created = co_await blocking(std::move(create));
    if (created) {
      cid = *created;
    } else {
      log::err("[chat] could not create a conversation for the turn: " + created.error().message);
      cid = 0;
    }
  }
  turn.conversation_id = cid;
  session.conversation_id = cid;
  if (cid < 1 || !db) co_return true;

  const std::string client_id(text::trim(frame.client_message_id.value_or("")));
  const std::string words = turn.message_text;
  std::function<Result<db::ChatTurnAdmission>()> admit = [db, ctx, cid, client_id, words] {
    return admit_chat_turn(*db, ctx, cid, client_id, words, std::nullopt);
  };
  Result<db::ChatTurnAdmission> admission = co_await blocking(std::move(admit));
  if (!admission) {
    log::err("chat turn admission failed: " + admission.error().message);
  } else if (admission->duplicate) {
    const nlohmann::ordered_json done =
        duplicate_done_event(client_id, cid, admission->turn_id, admission->user_message_id);
    (void)co_await send_session_event(session, done);
    end(FrameEnd::duplicate);
    co_return false;
  } else {
    turn.admitted = true;
    turn.user_message_id = admission->user_message_id;
  }

  std::function<json()> directives = [db, ctx, cid] { return json(load_standing_directives(*db, ctx, cid)); };
  turn.standing_directives = co_await blocking(std::move(directives));
  co_return true;
}

// Steps F and G, for a turn whose conversation is not the one the session last placed in the slot.
asio::awaitable<void> AdmissionRun::switch_conversation(ChatTurnStart& turn) {
  const int64_t cid = turn.conversation_id;
  server::AppState* app = session.app;
  if (app) {
    const std::optional<int64_t> session_kv = session.kv_conversation;
    const lanes::PreambleKind preamble =
        message_may_be_light(turn.message_text) ? lanes::PreambleKind::light : lanes::PreambleKind::full_block;
    std::function<std::optional<lanes::PreambleKind>()> move = [app, cid, session_kv, preamble] {
      return switch_kv_slot(*app, cid, session_kv, preamble);
    };
    asio::awaitable<std::optional<lanes::PreambleKind>> moving = blocking(std::move(move));
    session.kv_preamble_only = co_await std::move(moving);
  }
  session.kv_conversation = cid;

  db::Database* db = database();
  const std::string system_prompt = session.system_prompt;
  const std::optional<int64_t> before =
      turn.admitted ? std::optional<int64_t>(turn.user_message_id) : std::nullopt;
  std::function<std::vector<json>()> rebuild = [db, system_prompt, cid, before] {
    return rebuild_turn_messages(db, system_prompt, cid, before);
  };
  session.running_messages = co_await blocking(std::move(rebuild));

  const RequestContext ctx = session.ctx;
  const std::optional<std::string> framed_model = frame.model;
  std::function<std::string()> pick = [db, ctx, framed_model] {
    return history_cap_model(db, ctx, framed_model);
  };
  std::string model = co_await blocking(std::move(pick));
  if (app) {
    lanes::BackendWindowProbes* probes = &chat_lane_slots(*app)->window_probes;
    co_await apply_stable_history_cap(*app, cid, std::move(model), session.running_messages, probes);
  }
  turn.context_rebuilt = true;
}

asio::awaitable<void> AdmissionRun::run() {
  // A. The chat path's first checks.
  if (auto ephemeral = server::read_database_ephemeral_state()) {
    co_await send(build_database_ephemeral_frame(*ephemeral));
    end(FrameEnd::database_ephemeral);
    co_return;
  }
  ChatTurnStart turn;
  turn.message_text = std::string(text::trim(frame.text));
  turn.is_voice_audio = frame.type && *frame.type == "voice_audio";
  turns->inflight.note_frontdesk_turn();
  co_await wake_the_lane();
  if (!turn.message_text.empty() && !frame.type) co_await send(thinking_status_event());
  if (turn.is_voice_audio && services.voice_turn) {
    std::optional<std::string> transcript = co_await services.voice_turn(session, frame);
    if (!transcript) {
      end(FrameEnd::voice_ended);
      co_return;
    }
    turn.message_text = std::string(text::trim(*transcript));
  }

  // B. The turn starts.
  turn.reply_time_limit_secs = read_chat_reply_budget_secs(*services.env);
  turn.clock = std::make_unique<TurnClock>(turns->inflight, clock(), turn.reply_time_limit_secs);
  turn.turn_start = turn.clock->start();
  turn.turn_id = turn.clock->turn_id();
  if (services.ask_background_builds_to_yield) {
    const size_t asked = services.ask_background_builds_to_yield();
    if (asked > 0)
      log::out(fmt::format("[Broker] a reply is starting: asked {} background build(s) to yield now", asked));
    turn.build_yield_hold = hold_build_yield(services.resume_background_builds);
    // The person is told why the first words may take a moment.
    if (asked > 0 && !turn.message_text.empty()) co_await send(builds_pausing_event());
  }
  const auto active_until = clock().system_now() + kChatActiveFor;
  turns->activity.chat_active_until_ms.store(static_cast<uint64_t>(unix_millis(active_until)));
  turn.inflight.emplace(turns->inflight.register_inflight_chat_turn());
  mark_turn_milestone(*turn.clock, "admission");
  turn.web_wanted = frame.web ? is_truthy_json_value(*frame.web) : session.web_default;
  turn.image_path = first_image_attachment_path(frame.attachments);
  turn.video_path = first_video_attachment_path(frame.attachments);
  if (turn.message_text.empty()) {
    if (frame.mode && *frame.mode == "voice_call") co_await send(voice_ready_event());
    end(FrameEnd::empty_text);
    co_return;
  }
  stamp_chat_work(turns->activity, clock());

  // C. Operator priority.
  co_await take_operator_priority(turn);

  // D. Facts and very long messages. A location an earlier run of the node guessed is not the
  // person's: it is cleared once per process, before anything reads it.
  if (db::Database* db = database()) {
    ChatTurnState* state = turns;
    std::function<void()> clear = [state, db] { clear_guessed_location_hint(*state, *db); };
    co_await blocking(std::move(clear));
  }
  if (services.learn_user_facts_from_message) {
    std::function<void()> learn = [learn_facts = services.learn_user_facts_from_message, ctx = session.ctx,
                                   message = turn.message_text] { learn_facts(ctx, message); };
    co_await blocking(std::move(learn));
  }
  if (text::char_count(turn.message_text) > kLongMessageChars) {
    const uint32_t tokens = context::estimate_text_tokens(frame.model.value_or(""), turn.message_text);
    co_await send(long_context_event(tokens));
  }

  // E. Conversation and admission.
  if (!co_await settle_conversation(turn)) co_return;

  // F and G. The KV slot and the context, on a conversation switch only; the slot alone when it
  // was taken since the session's last turn, so the turn reads only what follows that turn.
  if (turn.conversation_id >= 1 && session.kv_conversation != turn.conversation_id) {
    co_await switch_conversation(turn);
  } else if (turn.conversation_id >= 1 && session.app) {
    server::AppState* app = session.app;
    const int64_t cid = turn.conversation_id;
    const lanes::PreambleKind preamble =
        message_may_be_light(turn.message_text) ? lanes::PreambleKind::light : lanes::PreambleKind::full_block;
    const std::optional<lanes::PreambleKind> held = session.kv_preamble_only;
    std::function<std::optional<lanes::PreambleKind>()> take_back = [app, cid, preamble, held] {
      if (!kv_slot_taken_from(*app, cid)) return held;
      return switch_kv_slot(*app, cid, std::nullopt, preamble);
    };
    asio::awaitable<std::optional<lanes::PreambleKind>> taking = blocking(std::move(take_back));
    session.kv_preamble_only = co_await std::move(taking);
  }

  out.turn.emplace(std::move(turn));
}

}  // namespace

uint64_t chat_priority_yield_ms(const Env& env) {
  const std::optional<std::string> raw = env.get("SIVO_CHAT_PRIORITY_YIELD_MS");
  uint64_t value = kDefaultPriorityYieldMs;
  if (raw) {
    const std::string_view t = text::trim(*raw);
    uint64_t parsed = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), parsed);
    if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) value = parsed;
    // A number too large to read is still a request for the longest hold.
    if (ec == std::errc::result_out_of_range) value = kMaxPriorityYieldMs;
  }
  return std::clamp(value, kMinPriorityYieldMs, kMaxPriorityYieldMs);
}

bool operator_priority_applies(const OperatorRunView& run, uint16_t chat_port) {
  if (!run.active) return false;
  if (run.operator_port == chat_port) return true;
  const bool apart = run.operator_gpu && run.chat_gpu && *run.operator_gpu != *run.chat_gpu;
  return !apart;
}

bool is_truthy_json_value(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  // Only a whole number that fits a signed 64-bit integer counts: 1.0 and 1.5 are false.
  if (value.is_number_unsigned()) return value.get<uint64_t>() != 0 && value.get<uint64_t>() <= INT64_MAX;
  if (value.is_number_integer()) return value.get<int64_t>() != 0;
  if (value.is_string()) {
    const std::string s = text::to_lower(text::trim(value.get_ref<const std::string&>()));
    return !s.empty() && s != "0" && s != "false" && s != "off";
  }
  return false;
}

bool is_placeholder_image(std::string_view path_or_url) {
  return text::ascii_lower(text::trim(path_or_url)).find("/placeholder/") != std::string::npos;
}

std::string first_image_attachment_path(const json& attachments) {
  return first_attachment_path(attachments, [](const json& attachment) {
    return attachment_is_image(attachment) && !is_placeholder_image(text_member_or(attachment, "path"));
  });
}

std::string first_video_attachment_path(const json& attachments) {
  return first_attachment_path(attachments, attachment_is_video);
}

nlohmann::ordered_json duplicate_done_event(const std::string& client_message_id, int64_t conversation_id,
                                            int64_t turn_id, int64_t user_message_id) {
  nlohmann::ordered_json event;
  event["type"] = "done";
  event["content"] = "";
  event["duplicate"] = true;
  event["dedupe"] = "client_message_id";
  event["client_message_id"] = client_message_id;
  event["conversation_id"] = conversation_id;
  event["turn_id"] = turn_id;
  event["user_message_id"] = user_message_id;
  return event;
}

std::string history_cap_model(db::Database* db, const RequestContext& ctx,
                              const std::optional<std::string>& framed) {
  if (framed) {
    const std::string_view named = text::trim(*framed);
    if (!named.empty()) return std::string(named);
  }
  if (db) {
    if (auto active = db::get_setting(*db, &ctx, ctx.account_id, "active_model")) {
      const std::string_view named = text::trim(*active);
      if (!named.empty()) return std::string(named);
    }
  }
  return std::string(kHistoryCapFallbackModel);
}

SessionAdmissionServices default_session_admission_services(std::shared_ptr<lanes::LaneRuntimeState> lanes) {
  SessionAdmissionServices s;
  s.ensure_chat_lane_running = [lanes = std::move(lanes)](const std::string& reason) {
    if (auto supervisor = lanes->supervisor.get()) supervisor->ensure_chat_lane_running(reason);
  };
  return s;
}

asio::awaitable<SessionAdmission> admit_session_turn(ChatSocketSession& session, const WsIn& frame,
                                                     const SessionAdmissionServices& services) {
  AdmissionRun run{session, frame, services, nullptr, nullptr, {}};
  if (services.turns) {
    run.turns = services.turns;
  } else {
    // The session's node keeps the turn state; a session without one counts in a state of its own.
    run.turns_owner = session.app ? chat_state(*session.app).turns : std::make_shared<ChatTurnState>();
    run.turns = run.turns_owner.get();
  }
  bool failed = false;
  try {
    co_await run.run();
  } catch (const std::exception& e) {
    log::err(std::string("[chat] turn admission stopped: ") + e.what());
    failed = true;
  }
  if (failed) {
    // The client is told, so it does not wait for a reply that will not come.
    run.end(FrameEnd::failed);
    co_await run.send(admission_failed_event());
  }
  co_return std::move(run.out);
}

}  // namespace sivo::chat
