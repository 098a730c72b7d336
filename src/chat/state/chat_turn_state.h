// ChatTurnState: the process-wide values of the chat turn plumbing, in one object so that a test
// builds a fresh one and the process holds exactly one: the in-flight turn registry, the activity
// stamps of the time limits, the origin counter of the mirror channel, the measured prompt speed of
// the turn preface, the once-per-process flag of the location clean-up and the seam of the
// pre-think read. Code under test builds its own and passes it by reference; the process keeps one
// behind chat_turn_state(), which the routes and turns of the server read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "chat/state/chat_time_limits.h"
#include "chat/state/inflight_turns.h"
#include "chat/state/message_signals.h"
#include "core/time.h"

namespace sivo::chat {

// The prompt speed (tokens per second) assumed until a preface measures one.
inline constexpr uint32_t kInitialPromptSpeed = 150;

class ChatTurnState {
 public:
  explicit ChatTurnState(const Clock& clock = SystemClock::instance()) : clock_(clock), inflight(clock) {}
  ChatTurnState(const ChatTurnState&) = delete;
  ChatTurnState& operator=(const ChatTurnState&) = delete;

  const Clock& clock() const { return clock_; }

  // A new origin number for a chat session: no two sessions of the process share one, and 0
  // (what a frame without an origin reads as) is never handed out.
  uint64_t take_session_origin() { return next_origin_.fetch_add(1); }

 private:
  const Clock& clock_;
  std::atomic<uint64_t> next_origin_{1};

 public:
  InflightTurnRegistry inflight;
  ChatActivityStamps activity;
  // Prompt tokens per second the chat lane last showed; concurrent turns may overwrite each other.
  std::atomic<uint32_t> measured_prompt_speed{kInitialPromptSpeed};
  // Set by the first clear_guessed_location_hint of the process.
  std::atomic<bool> location_hint_cleared{false};
  // The pre-think read of the decision subsystem, installed at start-up; empty until it exists,
  // and turns then go on with the empty signals.
  MessageSignalsReader read_message_signals;
};

// The process's chat turn state, created on first use (on the system clock). A start-up or test
// may install its own before the first use; the reset lets a test start from a fresh one.
std::shared_ptr<ChatTurnState> chat_turn_state();
void set_chat_turn_state(std::shared_ptr<ChatTurnState> state);
void reset_chat_turn_state_for_tests();

}  // namespace sivo::chat
