// The model-call priority registry: background model calls register here, and an interactive
// chat turn that begins while some are active asks them to step aside (their yield flags, and a
// hold of 20 seconds during which new background calls wait too). Streaming background calls ask
// at every chunk whether the chat holds priority. The chat session owns the turn side; the
// application state holds one registry; tests build their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "core/time.h"

namespace sivo::providers {

class ModelCallPriorityRegistry {
 public:
  static constexpr std::chrono::seconds kChatHold{20};

  explicit ModelCallPriorityRegistry(const Clock& clock) : clock_(clock) {}

  // A background call announces itself (active) and gets its id; it leaves with `unregister_call`.
  uint64_t register_call();
  void unregister_call(uint64_t id);
  void set_active(uint64_t id, bool active);

  // A chat turn begins: when registered calls are active, their yield flags go up and the hold
  // lasts 20 s from now.
  void chat_turn_started();

  // True when a registered call has its yield flag up, or while the hold has not expired.
  bool chat_priority_requested() const;

 private:
  struct Entry {
    bool active = true;
    bool yield_requested = false;
  };
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::map<uint64_t, Entry> calls_;
  uint64_t next_id_ = 1;
  std::optional<std::chrono::steady_clock::time_point> hold_until_;
};

}  // namespace sivo::providers
