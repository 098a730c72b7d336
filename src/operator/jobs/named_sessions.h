// Named operator sessions: a task started under a session id of the caller's choosing runs at
// once (not queued) in a worker of its own, with its own job and observable conversation, within
// the worker slots. Registration, the worker that closes the session however its run ends, and
// the cancel that stops one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/request_context.h"
#include "operator/jobs/run_conversation.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

struct NamedSessionStart {
  std::string session_id;  // trimmed, not "default"
  std::string task;
  std::optional<std::string> model;
  // The GPU lane the person chose for the run, as sent ("auto", "all" or blank: the automatic
  // choice); the run reads it when it picks the model server of its calls.
  std::optional<std::string> gpu;
  std::optional<std::string> project_dir;
  std::optional<int64_t> conversation_id;
  int64_t account_id = kOwnerAccountId;
};

// An answer of the session routes: its HTTP status and body.
struct SessionAnswer {
  int status = 200;
  nlohmann::json body;
};

// Registers the session and starts its worker; the route's answer (started, already active, at
// capacity, or cancelled while it was starting).
boost::asio::awaitable<SessionAnswer> start_named_operator_session(server::AppState& state,
                                                                   NamedSessionStart start);

// Stops the account's named session: a session with a conversation goes to "cancelling" (its
// marker event stored, its flag raised and its token fired; its worker finishes it), one without
// is cancelled at once. Another account's session is answered as an unknown one. With
// `expected_task_id`, a session that now runs another task (ended and started anew since the caller
// looked) is left alone and answered 409 "changed".
SessionAnswer cancel_named_operator_session(
    server::AppState& state, int64_t account_id, const std::string& session_id,
    const std::optional<std::string>& expected_task_id = std::nullopt);

// The highest iteration recorded in the session's stored events; 0 when none.
uint32_t latest_operator_iteration(RunConversationRows rows, int64_t conversation_id,
                                   const std::string& session_id);

}  // namespace sivo::operator_
