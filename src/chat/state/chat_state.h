// ChatState: the chat feature's values of one node, owned by its application state
// (`AppState::chat`): the chat lane's slot records (created on first use from that state's HTTP
// client and the lane supervisor's data folder), whether the sibling decision lane answers, the
// last per-slot window the chat lane reported, the chat caches, the turn state of its chat turns,
// the work admission that makes the node's own background model calls yield to them, the
// accounts whose turns saved memories the librarian has not filed yet. Two states in one process
// keep apart records.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat/state/chat_caches.h"
#include "chat/state/chat_notes.h"
#include "chat/state/chat_turn_state.h"
#include "chat/state/message_signals.h"
#include "core/async_mutex.h"
#include "lanes/work_admission.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

struct ChatLaneSlots;

class ChatState {
 public:
  ChatState() = default;
  ChatState(const ChatState&) = delete;
  ChatState& operator=(const ChatState&) = delete;

  // The chat lane's slot records, created on first use for `state` (the state that owns this).
  std::shared_ptr<ChatLaneSlots> lane_slots(server::AppState& state);
  // Installs records (tests give their own store); none makes the next use create them again.
  void set_lane_slots(std::shared_ptr<ChatLaneSlots> slots);

  // The admission of background model calls on the main lane, created on first use for `state`:
  // it reads this node's chat turns in flight, the main lane's readiness record and its key.
  std::shared_ptr<lanes::WorkAdmission> work_admission(server::AppState& state);
  // The local Ollama server and model background calls fall back to when the main lane fails (the
  // node installs the operator's finder at its start); none: they have no fallback. Read when the
  // admission is made.
  void set_ollama_fallback(std::function<std::optional<std::pair<uint16_t, std::string>>()> find);

  // An account whose chat turn saved memories; one entry per account until it is taken.
  void ask_for_memory_filing(int64_t account_id);
  // The accounts asked for since the last take, oldest first.
  std::vector<int64_t> take_memory_filing_requests();

  // Whether the sibling decision lane (port 18082) has started and answers; cleared when it stops
  // answering.
  std::atomic<bool> decision_lane_up{false};
  // Set when the decision lane stopped answering; it is started (or adopted) again once its port's
  // hold has passed.
  std::atomic<bool> decision_lane_lost{false};
  // Set once the semantic read has said that no lane can run a decision read this session.
  std::atomic<bool> semantic_no_lane_logged{false};
  // When intent routing last classified a request (Unix seconds; 0: never).
  std::atomic<int64_t> last_intent_read_secs{0};
  // The pre-think read's limit, costs and counters, shared by every conversation of the node.
  PrethinkCounters prethink;
  // Set once the chat-lane prewarm has said that a single-slot lane makes it stand down.
  std::atomic<bool> prewarm_single_slot_noted{false};
  // The last positive per-slot window the chat lane reported (0 until one was read).
  std::atomic<uint32_t> remembered_slot_size{0};
  // The prompt-prefix lists, measured reuse, context checkpoints, stable prefix hash, pinned
  // identity and capability section of this node's turns.
  ChatCaches caches;
  // The in-flight registry, activity stamps, session origins and measured prompt speed of this
  // node's turns (on the system clock). Shared so that a turn's in-flight hold keeps the registry it
  // was counted in.
  const std::shared_ptr<ChatTurnState> turns = std::make_shared<ChatTurnState>();
  // The note of operator runs that failed.
  OperatorFailureNotes operator_failures;
  // Held by the socket turn's overflow compaction from reading a conversation's compaction record
  // to storing it, so two sessions compacting at once never store over each other's cuts.
  AsyncMutex conversation_compaction_lock;

 private:
  std::mutex mutex_;
  std::shared_ptr<ChatLaneSlots> lane_slots_;
  std::shared_ptr<lanes::WorkAdmission> work_admission_;
  std::function<std::optional<std::pair<uint16_t, std::string>>()> find_ollama_fallback_;
  std::vector<int64_t> filing_requests_;
};

// The state's chat values, created on first use.
ChatState& chat_state(server::AppState& state);

// The node's task that files the memories chat turns saved.
inline constexpr const char* kMemoryFilingTask = "run_memory_filing";
// A chat turn saved memories for the account: leaves the account for that task and wakes it
// (nothing runs when the task does not, as with the librarian switched off).
void ask_for_memory_filing(server::AppState& state, int64_t account_id);

}  // namespace sivo::chat
