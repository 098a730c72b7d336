// What one chat socket session is started with (the route's connection values) and what it asks
// of the rest of the system, as one record of replaceable calls: the turn, the system prompt, the
// idle timer, the KV slot save, the chat-lane prewarm, and the seams of subsystems that do not
// exist yet (the operator's job cancel, the git context). Tests give
// stand-ins; an empty seam is skipped the way its own failure would be.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/session/frame_inbox.h"
#include "chat/turn/chat_socket_session.h"
#include "core/env.h"
#include "core/request_context.h"
#include "core/time.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

// The connection values the route read from the upgrade request.
struct ChatSocketParams {
  int64_t account_id = kOwnerAccountId;
  bool owner = false;  // the owner's own token, or the owner's local key
  std::optional<std::string> access_token;  // trimmed; none when the connection came in without one
  std::optional<int64_t> conversation_id;   // only above 0
  bool web = false;
  std::optional<std::string> time_zone;  // trimmed, not blank
  std::optional<double> latitude;        // within -90..90
  std::optional<double> longitude;       // within -180..180
  bool location_given = false;           // both `lat` and `lon` were in the query, whatever their values
};

// The idle timer's length and the quiet time a suggestion needs.
inline constexpr std::chrono::seconds kSessionIdlePeriod{600};
// The least time between two rounds of idle suggestions in the process.
inline constexpr int64_t kIdleSuggestionGapSecs = 14400;

using SessionTurnRunner = std::function<boost::asio::awaitable<void>(ChatSocketSession&, WsIn)>;

struct ChatSessionServices {
  // The chat path of a non-control frame.
  SessionTurnRunner run_turn;
  // A spoken turn ("voice_audio"); empty: the frame ends without an answer.
  SessionTurnRunner run_voice_turn;
  // A model pack picked in the chat ("install_model_pack" with the pack's id in "pack"): its files
  // fetched, told to the client as "model_install" frames. Empty: the frame is answered that this
  // node installs nothing.
  SessionTurnRunner install_model_pack;
  // The files of an image model picked in an image turn's offer, fetched with each progress line
  // told; empty: the offer's pick installs nothing.
  std::function<boost::asio::awaitable<void>(media::DownloadableImageModel, ChatSocketSession::ImageInstallTell)>
      install_image_model;
  // The chat system prompt of the session's account, built once at set-up.
  std::function<boost::asio::awaitable<std::string>(server::AppState&, const RequestContext&)>
      build_system_prompt;
  // The "[Git Context]" block of the session; empty: none.
  std::function<boost::asio::awaitable<std::string>(server::AppState&)> git_context;
  // One wait of the idle timer; must end early when its awaiting operation is cancelled.
  std::function<boost::asio::awaitable<void>(std::chrono::seconds)> idle_wait;
  // Blocking: whether the session's token still passes the routes' token check.
  std::function<bool(server::AppState&, const std::string& token)> access_token_still_valid;
  // Blocking: saves the conversation's KV slot of the chat lane at the session's end.
  std::function<void(server::AppState&, int64_t conversation_id)> save_session_kv_slot;
  // The prefill of the chat lane with a message list for a conversation; the session starts it
  // detached and goes on at once. Empty: prewarm frames change nothing.
  std::function<boost::asio::awaitable<void>(std::vector<nlohmann::json> messages, server::AppState&,
                                             int64_t conversation_id)>
      prewarm_chat_lane;
  // Blocking: cancels the operator job of a conversation (0: the current one) and returns the
  // finished-run event to show, when there is one. Empty: nothing to cancel.
  std::function<std::optional<nlohmann::json>(server::AppState&, const RequestContext&,
                                              int64_t conversation_id)>
      cancel_operator_job;
  // Blocking: how many memories a ranked search finds for the query; nothing when the search
  // failed. Empty: no memory store, nothing found.
  std::function<std::optional<size_t>(server::AppState&, const RequestContext&, std::string_view query)>
      count_ranked_memories;
  const Clock* clock = nullptr;  // the system clock when null
  const Env* env = nullptr;      // the process environment when null
  FrameInboxLimits inbox_limits;
};

// The services of this build: the turn of the chat pipeline, the chat system prompt, a steady
// timer, the routes' token check, the chat lane's KV slot store, the chat-lane prewarm; the seams
// empty.
std::shared_ptr<const ChatSessionServices> default_chat_session_services();

// Whether a token still passes the routes' token check: signature, expiry, token version and the
// device grant it carries.
bool access_token_still_valid(server::AppState& state, const std::string& token);

}  // namespace sivo::chat
