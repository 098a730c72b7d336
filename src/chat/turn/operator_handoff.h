// The chat's hand-off of a turn that is operator work: the message becomes an operator run of the
// conversation (the command word cut off, the frame's options settled, the task told what the
// conversation settled), claiming the live operator record, and the turn stays as the run's relay
// until it ends: the run's events go to the same socket as they are stored, the client's frames are
// read meanwhile (a cancel, a change folded into the running build, a message kept for after the
// run), a quiet run gets a heartbeat, and the end leaves the closing line with its card, the build
// folder for follow-ups and a lesson for later runs. A message that comes while another run of the
// same person works is answered about that run, handed to it, or queued behind it.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/request_context.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

struct ChatSocketSession;

// The task of a message: without a leading "/op ", "/operator " or role word.
std::string operator_task_of(std::string_view message);
// The role the message's role word names ("/tester " gives "tester"), else "operator".
std::string operator_role_of(std::string_view message);

using OperatorEventSend = std::function<boost::asio::awaitable<bool>(const nlohmann::ordered_json&)>;
// A short reply a model words from a system text and the person's words; none when none answers.
using OperatorReplyWriter =
    std::function<boost::asio::awaitable<std::optional<std::string>>(std::string system, std::string user)>;

// The socket as the relay uses it.
struct OperatorHandoffIo {
  OperatorEventSend send;
  // The next client frame that waited while the run worked; none when none waits.
  std::function<std::optional<std::string>()> take_frame;
  // Fired by the socket reader when the client asks to stop the running turn.
  std::shared_ptr<CancelToken> stop;
  // Set by the socket reader once the client's socket has ended; absent: never told.
  std::shared_ptr<const std::atomic<bool>> client_gone;
  OperatorReplyWriter write_reply;
  // Copies an event to the conversation's other views; absent: none.
  std::function<void(const nlohmann::json& event)> mirror;
  // The session a "view" frame sent during the run changes: it shows that conversation from then
  // on (the frame's "cid", when it is the account's); none: such frames are passed over.
  ChatSocketSession* session = nullptr;
  // How long a run may be quiet before the client is told it still works.
  std::chrono::milliseconds heartbeat{std::chrono::seconds(20)};
};

struct OperatorHandoff {
  int64_t account_id = kOwnerAccountId;
  int64_t conversation_id = 0;
  std::string message;
  nlohmann::json frame;  // the whole client frame (its options)
  // Told once the message's own run holds the operator (not for a message queued or answered
  // about another run).
  std::function<void()> on_run_started;
};

// How the turn ends.
struct OperatorHandoffEnd {
  std::string closing;                 // the words the turn ends with
  nlohmann::json result;               // the run's card; null when no run of this turn ended
  std::optional<uint64_t> queued_job;  // a message queued behind a running job
  std::optional<std::string> next_message;
  // The "open_panel" action offering the built page, sent after the turn's "done".
  std::optional<nlohmann::json> panel_offer;
  bool stored_reply = false;  // the closing words are stored in the conversation already
};

// SIVO_OPERATOR_HEARTBEAT_SECS (20 by default, 1 to 600).
std::chrono::milliseconds operator_heartbeat_window(server::AppState& state);

boost::asio::awaitable<OperatorHandoffEnd> hand_turn_to_operator(server::AppState& state,
                                                                 OperatorHandoff handoff,
                                                                 OperatorHandoffIo io);

}  // namespace sivo::chat
