// The message signals of one turn: the pre-think read starts as a background task when the turn
// begins, and the turn waits for it only where it needs it. A turn that routed without the read
// (its wait ran out) lets it run on beside the answer and takes it later, once. A read still
// running when the turn ends is cancelled with the slot. Also the switch of the local tagger that
// the session and the pre-think read consult.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "chat/decide/local_tagger.h"
#include "chat/state/chat_turn_state.h"
#include "chat/state/message_signals.h"
#include "core/env.h"
#include "core/request_context.h"
#include "server/app_state.h"

namespace sivo::chat {

struct SignalsTask;

// Pending or finished signals of one turn.
struct SignalsSlot {
  std::optional<MessageSignals> signals;  // known once read (or once the wait gave the default)
  // The running read; taken out by the wait that receives it. Past a bounded wait it stays here,
  // running, while `signals` holds the empty record the turn went on with.
  std::shared_ptr<SignalsTask> task;
  std::chrono::steady_clock::time_point started;
  std::string label;  // "ws" or "sse", for the log
  // What the local tagger said of the message when the turn-read gate asked it; none when it was
  // not asked or did not answer. Later steps of the turn take this answer instead of asking again.
  std::optional<LocalTurnTags> tagger;
  const Clock* clock = &SystemClock::instance();

  SignalsSlot() = default;
  SignalsSlot(SignalsSlot&&) noexcept = default;
  SignalsSlot& operator=(SignalsSlot&&) noexcept = default;
  // Cancels a read that is still running (end_signals_slot).
  ~SignalsSlot();
};

// Starts run_spawned_signals_read as a detached task on `executor` and returns the pending slot.
// The task first awaits `after`, when given (a read the lane should take before this one).
SignalsSlot start_message_signals_read(server::AppState& state, const ChatTurnState& turns,
                                       const boost::asio::any_io_executor& executor, std::string message,
                                       int64_t conversation_id, std::string label,
                                       std::string abilities_sentence,
                                       std::function<boost::asio::awaitable<void>()> after = {});

// The helper trials' note on the router's reading of chat turns (the account's own when
// `context` is given), from the node's copy of the ledger, read again when it is 30 seconds old:
// with a note a turn's pre-think read is not asked.
boost::asio::awaitable<std::optional<std::string>> router_helper_bypass_note(server::AppState& state,
                                                                             const RequestContext* context);

// The body of that task: the conversation's latest assistant reply (among its newest 4 messages)
// as the previous reply, then the pre-think read; the empty record when no reader is installed.
boost::asio::awaitable<MessageSignals> run_spawned_signals_read(
    server::AppState& state, const ChatTurnState& turns, std::string message, int64_t conversation_id,
    std::string abilities_sentence);

// The turn's signals: the first call waits for the read (a failed or cancelled read gives the
// empty record) and logs one "[Signals]" line; later calls return at once.
boost::asio::awaitable<MessageSignals> await_message_signals(SignalsSlot& slot);

// The same, waiting at most `limit` (none: as long as the read runs): past it the turn takes the
// empty record and the read runs on (late_message_signals_pending), so a slow read bounds the wait
// of the step that needs it rather than holding the turn.
boost::asio::awaitable<MessageSignals> await_message_signals_within(
    SignalsSlot& slot, std::optional<std::chrono::milliseconds> limit);

// Whether the turn went on without a read that still runs beside it.
bool late_message_signals_pending(const SignalsSlot& slot);

// That read, waited for as long as its own limits let it run (the slot's cancel ends it sooner);
// none when none runs, or it failed or was cancelled. Logs one "[Signals]" line when one was
// awaited. Later calls return none.
boost::asio::awaitable<std::optional<MessageSignals>> await_late_message_signals(SignalsSlot& slot);

inline constexpr std::chrono::milliseconds kPrethinkWaitLimit{0};
// SIVO_CHAT_PRETHINK_WAIT_MS: how long the socket turn waits for the pre-think read before it
// routes the message; 0 (only a read that has already finished is used) when unset or not a whole
// number, at most 120000. A read not in by then runs on beside the answer.
std::chrono::milliseconds prethink_wait_limit(const Env& env);

inline constexpr std::chrono::milliseconds kIntentWaitLimit{2600};
// SIVO_CHAT_INTENT_WAIT_MS: how long the socket turn waits for its intent read where the message
// shows a road of its own, and the bound of a read that runs beside the answer (from when it asked
// the lane) and of the wait before the reads beside an answer ask the lane; 2600 (the read's own
// bound) when unset or not a whole number, at most 120000 (0: only a read that has already
// finished is used).
std::chrono::milliseconds intent_wait_limit(const Env& env);

inline constexpr std::chrono::milliseconds kReadingsWaitLimit{45'000};
// SIVO_CHAT_READINGS_WAIT_MS: how long the socket turn waits for its weather reading and clock
// judge together; 45000 when unset or not a whole number, at most 120000.
std::chrono::milliseconds readings_wait_limit(const Env& env);

// Cancels a read that is still running; the slot then waits for nothing.
void end_signals_slot(SignalsSlot& slot);

}  // namespace sivo::chat
