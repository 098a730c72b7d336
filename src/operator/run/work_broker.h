// The work broker: the node's register of long local work (operator builds, chat replies, media
// renders) competing for the same compute devices. Each job asks it before it starts and is
// placed on a device; a chat reply goes first by asking running builds to pause (they poll
// between steps); a background job finding its device busy with other background work waits
// behind it, and the waiters start first in, first out as the device frees. The broker stops
// nothing itself. One per node, owned by the operator's run registry.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/time.h"

namespace sivo::operator_ {

enum class Qos { interactive, background };

struct BrokerDecision {
  enum class Kind { start, after_pausing, wait };
  Kind kind = Kind::start;
  std::vector<uint64_t> paused;      // after_pausing: the builds just asked to pause
  std::vector<std::string> running;  // wait: the background jobs in the way
  size_t position = 0;               // wait: the waiting list's length after this job joined
};

// "Start", "StartAfterPausing([1, 2])", "Wait { position: 1, running: [\"a\"] }".
std::string describe_decision(const BrokerDecision& decision);

class WorkBroker {
 public:
  // Devices from SIVO_COMPUTE_DEVICES (else "local"); pins from SIVO_LANE_DEVICE_MAP, read at each
  // request; the hold a chat reply puts on builds lasts SIVO_BROKER_REPLY_HOLD_SECS (20) on the
  // clock's steady time.
  explicit WorkBroker(const Env& env, const Clock& clock = SystemClock::instance());

  // Registers the job (whatever the decision) and decides.
  std::pair<uint64_t, BrokerDecision> request(const std::string& label, Qos qos);
  // Removes the job; when no interactive work is left, clears every pause request and the hold
  // and returns the tickets of the builds to resume.
  std::vector<uint64_t> release(uint64_t ticket);
  // True while this job is asked to pause, or a chat reply's hold is in force.
  bool should_yield(uint64_t ticket) const;
  bool any_should_yield() const;
  // A chat message arrived: every running background job is asked to pause and, when there is
  // any, a hold is put on builds. Returns how many were newly asked.
  size_t pause_builds_for_reply();
  // A job answered Wait may start once it is the first waiter of its device and no other
  // background job that is not waiting runs there; it then leaves the waiting list.
  bool may_start(uint64_t ticket);

  // A chat reply begins: builds are asked to pause (how many newly) and the reply is registered
  // as interactive work; its end releases one such registration (how many builds resume).
  size_t begin_chat_reply();
  size_t end_chat_reply();

  const std::vector<std::string>& devices() const { return devices_; }

 private:
  struct Job {
    std::string label;
    std::string device;
    uint64_t ticket = 0;
    Qos qos = Qos::background;
    bool pause_requested = false;
  };
  struct Waiter {
    uint64_t ticket = 0;
    std::string label;
  };
  bool is_waiting_locked(uint64_t ticket) const;

  const Env& env_;
  const Clock& clock_;
  std::vector<std::string> devices_;
  std::chrono::seconds hold_;
  std::atomic<uint64_t> next_ticket_{1};
  mutable std::mutex mutex_;
  std::vector<Job> running_;
  std::vector<Waiter> waiting_;
  std::optional<std::chrono::steady_clock::time_point> hold_until_;
  std::mutex replies_mutex_;
  std::vector<uint64_t> reply_tickets_;
};

// Waits, polling every `poll`, until a job answered Wait may start; false when `cancelled` says
// so first.
boost::asio::awaitable<bool> wait_for_turn(WorkBroker& broker, uint64_t ticket,
                                           std::function<bool()> cancelled, std::chrono::milliseconds poll);

// The poll of broker waits: SIVO_BROKER_POLL_MS (250, at least 5).
std::chrono::milliseconds broker_poll_interval(const Env& env);

// A chat reply's place with the broker: builds are asked to pause when it is made, and the
// release when it goes resumes them ("[Broker] reply finished - resuming {} build(s)").
class ChatReplyHold {
 public:
  explicit ChatReplyHold(WorkBroker* broker);
  ~ChatReplyHold();
  ChatReplyHold(const ChatReplyHold&) = delete;
  ChatReplyHold& operator=(const ChatReplyHold&) = delete;

 private:
  WorkBroker* broker_;
};

}  // namespace sivo::operator_
