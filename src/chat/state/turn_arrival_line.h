// The order in which chat turns bound for the chat lane came. Each turn prepares its request
// (recall, reads, the fit) in its own time, so the order in which turns reach the engine is not
// the order in which people sent them; a turn that waits here until every turn that came before
// it has taken the engine (or left) is answered in the order it came as the slot frees.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace sivo::chat {

class TurnArrivalLine : public std::enable_shared_from_this<TurnArrivalLine> {
 public:
  // A turn's place in the line, left when destroyed or when `leave` is called.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept : line_(std::move(other.line_)), key_(other.key_) {}
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { leave(); }
    // True while the place is in the line.
    bool held() const { return line_ != nullptr; }
    // True when no turn that came before this one is still in the line (a left place is first).
    bool first() const;
    void leave();

   private:
    friend class TurnArrivalLine;
    Place(std::shared_ptr<TurnArrivalLine> line, std::pair<uint64_t, uint64_t> key)
        : line_(std::move(line)), key_(key) {}
    std::shared_ptr<TurnArrivalLine> line_;
    std::pair<uint64_t, uint64_t> key_{};
  };

  static std::shared_ptr<TurnArrivalLine> create() {
    return std::shared_ptr<TurnArrivalLine>(new TurnArrivalLine);
  }

  // Joins with the turn's arrival time (Unix ms); turns of the same millisecond keep the order
  // they joined in.
  Place join(uint64_t arrived_at_ms);
  size_t size() const;

 private:
  TurnArrivalLine() = default;
  mutable std::mutex mutex_;
  std::set<std::pair<uint64_t, uint64_t>> waiting_;  // (arrival ms, join number)
  uint64_t joined_ = 0;
};

// A line per conversation: the stream turns of one conversation in the order they came, each
// holding its place until it has stored its answer, so a later turn can wait for the answers
// before it. A conversation's line goes once no turn holds a place in it.
class ConversationTurnLines {
 public:
  // Joins `lane_line` and the conversation's line at once: two turns of one conversation stand in
  // both in the same order, so neither waits in one line for a turn that waits for it in the other.
  // The lane's place first, the conversation's second.
  std::pair<TurnArrivalLine::Place, TurnArrivalLine::Place> join_with(TurnArrivalLine& lane_line,
                                                                      int64_t conversation_id,
                                                                      uint64_t arrived_at_ms);

 private:
  std::mutex mutex_;
  std::map<int64_t, std::shared_ptr<TurnArrivalLine>> lines_;
};

}  // namespace sivo::chat
