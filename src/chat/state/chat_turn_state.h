// ChatTurnState: the values of one node's chat turn plumbing, in one object: the in-flight turn
// registry, the activity stamps of the time limits, the origin counter of the mirror channel, the
// measured prompt speed of the turn preface, the once-per-node flag of the location clean-up and the
// seam of the pre-think read. The node's chat state holds one (`ChatState::turns`), which the routes
// and turns of that node read; code under test builds its own and passes it by reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "chat/state/chat_time_limits.h"
#include "chat/state/inflight_turns.h"
#include "chat/state/message_signals.h"
#include "chat/state/turn_arrival_line.h"
#include "chat/state/turn_web_step.h"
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

  // A new origin number for a chat session: no two sessions of the node share one, and 0
  // (what a frame without an origin reads as) is never handed out.
  uint64_t take_session_origin() { return next_origin_.fetch_add(1); }

 private:
  const Clock& clock_;
  std::atomic<uint64_t> next_origin_{1};

 public:
  InflightTurnRegistry inflight;
  ChatActivityStamps activity;
  // The stream turns bound for the chat lane, in the order they came.
  const std::shared_ptr<TurnArrivalLine> arrival_line = TurnArrivalLine::create();
  // The stream turns of each conversation, in the order they came, until each stored its answer.
  ConversationTurnLines conversation_lines;
  // Prompt tokens per second the chat lane last showed; concurrent turns may overwrite each other.
  std::atomic<uint32_t> measured_prompt_speed{kInitialPromptSpeed};
  // Running average of the milliseconds routing takes from the start of a turn; 0 before the first.
  std::atomic<uint32_t> triage_average_ms{0};
  // Set by the first clear_guessed_location_hint of the node.
  std::atomic<bool> location_hint_cleared{false};
  // The pre-think read of the decision subsystem, installed at start-up; empty until it exists,
  // and turns then go on with the empty signals.
  MessageSignalsReader read_message_signals;
  // The web step of socket turns (web need, clock and weather, research), installed at start-up;
  // empty until then, and turns then go on without web work.
  TurnWebStep run_web_step;
  // The "/workflow <task>" command of socket turns, installed at start-up; empty until then, and
  // the message then goes the ordinary way.
  TurnWorkflowCommand run_workflow_command;
};

}  // namespace sivo::chat
