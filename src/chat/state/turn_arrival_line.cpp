#include "chat/state/turn_arrival_line.h"

namespace sivo::chat {

TurnArrivalLine::Place& TurnArrivalLine::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    leave();
    line_ = std::move(other.line_);
    key_ = other.key_;
  }
  return *this;
}

bool TurnArrivalLine::Place::first() const {
  if (!line_) return true;
  std::lock_guard lock(line_->mutex_);
  return line_->waiting_.empty() || *line_->waiting_.begin() == key_;
}

void TurnArrivalLine::Place::leave() {
  if (!line_) return;
  {
    std::lock_guard lock(line_->mutex_);
    line_->waiting_.erase(key_);
  }
  line_.reset();
}

TurnArrivalLine::Place TurnArrivalLine::join(uint64_t arrived_at_ms) {
  std::lock_guard lock(mutex_);
  const std::pair<uint64_t, uint64_t> key{arrived_at_ms, ++joined_};
  waiting_.insert(key);
  return Place(shared_from_this(), key);
}

std::pair<TurnArrivalLine::Place, TurnArrivalLine::Place> ConversationTurnLines::join_with(
    TurnArrivalLine& lane_line, int64_t conversation_id, uint64_t arrived_at_ms) {
  std::lock_guard lock(mutex_);
  std::erase_if(lines_, [](const auto& entry) { return entry.second->size() == 0; });
  std::shared_ptr<TurnArrivalLine>& line = lines_[conversation_id];
  if (!line) line = TurnArrivalLine::create();
  TurnArrivalLine::Place lane = lane_line.join(arrived_at_ms);
  return {std::move(lane), line->join(arrived_at_ms)};
}

size_t TurnArrivalLine::size() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

}  // namespace sivo::chat
