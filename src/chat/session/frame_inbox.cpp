#include "chat/session/frame_inbox.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chat/session/parse_ws_in.h"

namespace sivo::chat {

namespace asio = boost::asio;

FrameInbox::FrameInbox(asio::any_io_executor executor, FrameInboxLimits limits)
    : limits_(limits), executor_(executor), room_signal_(executor, 1) {}

void FrameInbox::wake_loop_locked() {
  if (frame_signal_) frame_signal_->try_send(boost::system::error_code{});
}

bool FrameInbox::has_room_locked() const {
  if (frames_.empty()) return true;
  return frames_.size() < limits_.max_frames && bytes_ < limits_.max_bytes;
}

bool FrameInbox::has_room() const {
  std::lock_guard lock(mutex_);
  return shut_down_ || has_room_locked();
}

asio::awaitable<void> FrameInbox::wait_for_room() {
  for (;;) {
    if (has_room()) co_return;
    auto [ec] = co_await room_signal_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

void FrameInbox::push(InboxFrame frame) {
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
    bytes_ += frame.text.size();
    frames_.push_back(std::move(frame));
    wake_loop_locked();
  }
}

void FrameInbox::finish(InboxEnd why) {
  {
    std::lock_guard lock(mutex_);
    if (end_ == InboxEnd::open) end_ = why;
    if (why == InboxEnd::too_large && turn_running_ && turn_cancel_) turn_cancel_->cancel();
    wake_loop_locked();
  }
}

bool FrameInbox::stops_turn_locked(const WsIn& frame) const {
  if (frame.type != "op_cancel" || !turn_running_ || !turn_cancel_) return false;
  const int64_t cid = frame.cid.value_or(0);
  return cid <= 0 || turn_conversation_ <= 0 || cid == turn_conversation_;
}

bool FrameInbox::stop_running_turn(const WsIn& frame) {
  std::lock_guard lock(mutex_);
  if (!stops_turn_locked(frame)) return false;
  turn_cancel_->cancel();
  return true;
}

std::optional<InboxFrame> FrameInbox::take() {
  std::optional<InboxFrame> out;
  {
    std::lock_guard lock(mutex_);
    if (frames_.empty()) return std::nullopt;
    out = std::move(frames_.front());
    frames_.pop_front();
    bytes_ -= out->text.size();
  }
  room_signal_.try_send(boost::system::error_code{});
  return out;
}

InboxEnd FrameInbox::end() const {
  std::lock_guard lock(mutex_);
  return end_;
}

bool FrameInbox::empty() const {
  std::lock_guard lock(mutex_);
  return frames_.empty();
}

asio::awaitable<void> FrameInbox::wait_for_frame() {
  std::shared_ptr<Signal> signal;
  {
    // Check and register under one lock, so a frame pushed after the check finds the signal.
    std::lock_guard lock(mutex_);
    if (!frames_.empty() || end_ != InboxEnd::open) co_return;
    signal = std::make_shared<Signal>(executor_, 1);
    frame_signal_ = signal;
  }
  auto [ec] = co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

void FrameInbox::begin_turn(int64_t conversation_id, std::shared_ptr<CancelToken> cancel) {
  std::lock_guard lock(mutex_);
  turn_running_ = true;
  turn_conversation_ = conversation_id;
  turn_cancel_ = std::move(cancel);
  // A reader that stopped during the turn's set-up must still end it when the frame was too large.
  if (end_ == InboxEnd::too_large) turn_cancel_->cancel();
  // Every waiting frame arrived after the turn's message: a stop among them was meant for this turn.
  for (auto it = frames_.begin(); it != frames_.end(); ++it) {
    if (it->text.find("op_cancel") == std::string::npos) continue;
    Result<WsIn> frame = parse_ws_in(it->text);
    if (!frame || !stops_turn_locked(*frame)) continue;
    turn_cancel_->cancel();
    bytes_ -= it->text.size();
    frames_.erase(it);
    break;
  }
}

void FrameInbox::end_turn() {
  std::lock_guard lock(mutex_);
  turn_running_ = false;
  turn_conversation_ = 0;
  turn_cancel_.reset();
}

void FrameInbox::shutdown() {
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    frames_.clear();
    bytes_ = 0;
  }
  room_signal_.try_send(boost::system::error_code{});
}

bool FrameInbox::is_shut_down() const {
  std::lock_guard lock(mutex_);
  return shut_down_;
}

}  // namespace sivo::chat
