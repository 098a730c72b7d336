// Turn admission in a chat WebSocket session: a non-control frame is taken from the chat path's
// first checks to an admitted turn. The user's message is saved once per client message id, the
// conversation exists and belongs to the session's account, background work is told a reply is
// starting, the chat lane's KV slot holds the conversation, and on a conversation switch the
// session's running message list is rebuilt from the durable summary and the stored history. The
// turn's values live in `ChatTurnStart` until the turn ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "chat/state/chat_turn_state.h"
#include "chat/state/inflight_turns.h"
#include "chat/state/turn_clock.h"
#include "chat/turn/chat_socket_session.h"
#include "core/env.h"
#include "core/time.h"
#include "db/database.h"
#include "lanes/lane_runtime_state.h"

namespace sivo::chat {

// The transport every session turn's clock carries.
inline constexpr std::string_view kSessionTransport = "ws";
// The model the history cap is sized for when neither the frame nor the settings name one.
inline constexpr std::string_view kHistoryCapFallbackModel = "Qwen3.5-2B-Q4_0.gguf";
// A message longer than this many characters gets the "Preparing long context" notice.
inline constexpr size_t kLongMessageChars = 100'000;
// Stored messages read back when a turn switches conversation.
inline constexpr int64_t kSwitchHistoryMessages = 80;
// Conversation titles made from a first message keep this many characters.
inline constexpr size_t kNewConversationTitleChars = 40;

// The per-turn values of one admitted turn. Movable; dropping it releases the in-flight handle and
// withdraws the background builds' yield requests.
struct ChatTurnStart {
  std::string message_text;  // trimmed
  bool is_voice_audio = false;
  std::string turn_id;  // "t" + the process-wide turn counter (the clock's id)
  std::chrono::steady_clock::time_point turn_start;
  uint64_t reply_time_limit_secs = 60;
  std::string transport = std::string(kSessionTransport);
  std::unique_ptr<TurnClock> clock;  // marked "admission"
  std::optional<InflightTurnGuard> inflight;
  bool web_wanted = false;
  std::string image_path;  // first image attachment, trimmed; empty when none
  std::string video_path;  // first video attachment, trimmed; empty when none
  bool has_image() const { return !image_path.empty(); }
  bool has_video() const { return !video_path.empty(); }
  int64_t conversation_id = 0;  // 0 when no conversation could be made
  bool admitted = false;
  int64_t user_message_id = 0;  // of the saved user message when admitted
  nlohmann::json standing_directives = nlohmann::json::array();
  // True when this turn switched the KV conversation and rebuilt `session.running_messages`.
  bool context_rebuilt = false;
  // Unix ms until which the chat holds priority over a running operator step; none when not taken.
  std::optional<uint64_t> chat_priority_until_ms;
  // Withdraws the yield requests of background builds when released (the end of the turn).
  std::shared_ptr<void> build_yield_hold;
};

// Why a frame ended in admission without a turn. Every event owed was sent before returning.
enum class FrameEnd {
  database_ephemeral,    // the database runs in memory: the error event was sent
  empty_text,            // nothing to answer (a voice call got "voice_ready")
  duplicate,             // this client message id was admitted before: one marked "done" was sent
  foreign_conversation,  // the frame named a conversation the account does not have: an error event
  voice_ended,           // the voice path ended the frame itself
  failed,                // admission broke off unexpectedly: an error event
};

struct SessionAdmission {
  std::optional<ChatTurnStart> turn;  // set when the turn goes on
  std::optional<FrameEnd> ended;      // set when the frame ended here
};

// What an operator run looks like to the chat, for the priority step.
struct OperatorRunView {
  bool active = false;  // a run or job whose status is not terminal
  uint16_t operator_port = 0;
  std::optional<uint32_t> operator_gpu;  // the GPU lane table's index of the operator port, when known
  std::optional<uint32_t> chat_gpu;      // the same for the chat lane port
};

// The services admission calls that other parts of the system provide. A callback left empty is a
// service that is absent: admission takes the path its absence implies.
struct SessionAdmissionServices {
  const Clock* clock = &SystemClock::instance();
  const Env* env = &ProcessEnv::instance();
  ChatTurnState* turns = nullptr;  // none: the turn state of the session's node
  // Asks the lane supervisor to bring the chat lane up (returns at once when it runs). Blocking.
  std::function<void(const std::string& reason)> ensure_chat_lane_running;
  // The voice path: the transcript to answer, or none when the voice turn ended there.
  std::function<boost::asio::awaitable<std::optional<std::string>>(ChatSocketSession&, const WsIn&)>
      voice_turn;
  // Marks every active background build not yet asked as asked to yield; how many it marked.
  std::function<size_t()> ask_background_builds_to_yield;
  // Withdraws the yield requests at the end of the reply; how many builds resume.
  std::function<size_t()> resume_background_builds;
  // The operator run state and its lane; absent: no operator run exists.
  std::function<OperatorRunView()> operator_run;
  // Stores the facts the user states in the message, for the session's account. Blocking.
  std::function<void(const RequestContext& ctx, const std::string& message)> learn_user_facts_from_message;
};

// The running server's services; the chat lane is asked of the node's lane supervisor.
SessionAdmissionServices default_session_admission_services(std::shared_ptr<lanes::LaneRuntimeState> lanes);

// Steps A to G of the chat path for one non-control frame. Sends its events through the session;
// updates the session's conversation, viewed conversation, turn count, KV conversation and (on a
// switch) running message list. Never throws.
boost::asio::awaitable<SessionAdmission> admit_session_turn(ChatSocketSession& session, const WsIn& frame,
                                                            const SessionAdmissionServices& services);

// SIVO_CHAT_PRIORITY_YIELD_MS, trimmed: 15000 when unset or unparsable, held to 500..20000.
uint64_t chat_priority_yield_ms(const Env& env);
// Whether a chat turn takes priority over the operator run: only while a run is active, and then
// unless both lanes are known to sit on different GPUs (the same port always shares).
bool operator_priority_applies(const OperatorRunView& run, uint16_t chat_port);

// Booleans as they are, numbers when not zero, strings other than "0", "false" and "off"; anything
// else (null, arrays, objects) is false.
bool is_truthy_json_value(const nlohmann::json& value);
// A picture address or path that stands for no picture: it holds "/placeholder/" (any case).
bool is_placeholder_image(std::string_view path_or_url);
// The trimmed path of the first image attachment (kind "image", a MIME type beginning "image/", or
// an image file extension) of a frame's `attachments` that is not a placeholder picture; empty
// when there is none.
std::string first_image_attachment_path(const nlohmann::json& attachments);
// The same for the first video attachment (kind "video", "video/" MIME type, a video extension).
std::string first_video_attachment_path(const nlohmann::json& attachments);

// The model the history cap is sized for on a conversation switch: the frame's `model` trimmed,
// else the account's "active_model" setting trimmed, else the built-in name. Blocking.
std::string history_cap_model(db::Database* db, const RequestContext& ctx,
                              const std::optional<std::string>& framed);

// The `done` event of a repeated client message id, members in their fixed order.
nlohmann::ordered_json duplicate_done_event(const std::string& client_message_id, int64_t conversation_id,
                                            int64_t turn_id, int64_t user_message_id);

}  // namespace sivo::chat
