// ChatSocketSession: the state of one chat WebSocket session, shared by the frame loop (which owns
// it, in chat/session) and the turn (this folder), and the parsed client frame `WsIn`. The session
// is one asynchronous task; its own fields need no lock. Two fields are touched from the session's
// socket reader as well, which keeps reading while a turn runs: `client_gone` and `turn_cancel`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat/turn/chat_event_sink.h"
#include "media/image/image_catalog.h"
#include "core/request_context.h"
#include "lanes/kv_slot_persistence.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

// One client frame as the session reads it. Members the session Parts read are typed; the whole
// object stays in `raw` for the members only later work reads. A member of the wrong JSON type
// reads as absent.
struct WsIn {
  std::optional<std::string> type;  // absent for a plain chat message
  std::string text;                 // untrimmed
  std::optional<int64_t> cid;
  std::optional<std::string> client_message_id;
  std::optional<nlohmann::json> web;  // any JSON value; read with is_truthy_json_value
  std::optional<std::string> model;
  std::optional<std::string> mode;
  nlohmann::json attachments;  // array, or null when absent
  nlohmann::json abilities;    // as sent, or null
  nlohmann::json interaction_turn;
  std::optional<std::string> project_dir;
  std::optional<uint8_t> level;     // set_autonomy
  std::optional<std::string> data;  // voice_audio: base64 clip
  std::optional<std::string> mime;
  std::optional<std::string> reason;
  // The client's device facts (the frame member "client_device", an object), or null.
  nlohmann::json client_device;
  nlohmann::json raw;  // the whole frame object
};

struct ChatSocketSession {
  // Connection.
  ChatEventSink* sink = nullptr;  // the session's socket as an event sink (sends are serialised)
  server::AppState* app = nullptr;
  RequestContext ctx;  // the account of the session (ctx.account_id)
  bool owner = false;  // signed in as the owner (not only the owner's account)
  std::optional<std::string> access_token;

  // From the query.
  bool web_default = false;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<std::string> time_zone;
  bool location_given = false;

  // Conversation state.
  int64_t conversation_id = 0;
  int64_t viewed_conversation_id = 0;
  std::optional<int64_t> kv_conversation;
  // The shared preamble alone that the session last put into that conversation's slot (a turn the
  // node answers itself leaves it so); none once a turn of the session asks the engine.
  std::optional<lanes::PreambleKind> kv_preamble_only;
  uint32_t turns = 0;
  uint64_t origin = 0;
  std::chrono::steady_clock::time_point last_activity{};  // set on the session's clock when it opens
  std::optional<std::string> queued_message;

  // Built once at set-up; the running list is rebuilt on a conversation switch.
  std::string system_prompt;
  std::vector<nlohmann::json> running_messages;  // {"role","content"} objects
  // The model name the running list was last held under the history cap for, right after a turn
  // on the chat lane (so its next prompt could be prefilled); the next turn with that model takes
  // the list as it is instead of capping it again. Cleared by that turn.
  std::optional<std::string> history_capped_for;
  std::string git_context;
  // The byte lengths of the last final answers (at most five, oldest first) and the note a run of
  // very short answers left for the next turn's system message.
  std::deque<uint64_t> recent_reply_lengths;
  std::optional<std::string> pending_system_note;

  // Per frame.
  bool compact_device = false;
  int64_t frame_arrival_ms = 0;

  // The next client frame that waits in the session's inbox (none when none waits): an operator
  // run relayed into the socket reads the frames sent meanwhile itself. Set by the frame loop.
  std::function<std::optional<std::string>()> take_waiting_frame;
  // Fetches the files of an image model the person picked into the models folder, each progress
  // line handed to the second argument as it comes. Set by the frame loop; empty: this node
  // installs nothing.
  using ImageInstallTell = std::function<boost::asio::awaitable<void>(std::string)>;
  std::function<boost::asio::awaitable<void>(media::DownloadableImageModel, ImageInstallTell)> install_image_model;

  // Set by the socket reader when the client closed or the socket failed, and by a failed send.
  std::shared_ptr<std::atomic<bool>> client_gone = std::make_shared<std::atomic<bool>>(false);
  // The running turn's cancel token: the frame loop makes a fresh one before each turn; the reader
  // cancels it when the client asks to stop that turn. Model calls of the turn carry it.
  std::shared_ptr<CancelToken> turn_cancel = std::make_shared<CancelToken>();
};

// Sends one event as one text frame and waits until the socket took it; false when the client is
// gone (which also sets `client_gone`). Callers may ignore the result.
boost::asio::awaitable<bool> send_session_event(ChatSocketSession& session, const nlohmann::json& event);
// The same for an event whose members keep the order they were written in.
boost::asio::awaitable<bool> send_session_event(ChatSocketSession& session,
                                                const nlohmann::ordered_json& event);

// The conversation a "view" frame may show: `cid` when it is one of the session's account's
// conversations (checked on a blocking worker), else none (0).
boost::asio::awaitable<int64_t> viewable_conversation(ChatSocketSession& session, int64_t cid);

}  // namespace sivo::chat
