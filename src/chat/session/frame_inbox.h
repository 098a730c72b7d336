// FrameInbox: the hand-over between a chat session's socket reader and its frame loop. The reader
// keeps reading while a turn runs (so a close, an oversized message or a stop request is seen at
// once); every other frame waits here, in arrival order, until the loop takes it. The inbox is
// bounded by count and bytes: when it is full the reader stops reading, and the socket's own
// buffers push back on the client.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "chat/turn/chat_socket_session.h"
#include "core/request_context.h"

namespace sivo::chat {

struct InboxFrame {
  std::string text;
  int64_t arrived_ms = 0;  // Unix milliseconds when the reader took it off the socket
};

// Why the reader stopped.
enum class InboxEnd { open, closed, too_large };

struct FrameInboxLimits {
  size_t max_frames = 64;
  // A single frame is always taken into an empty inbox, whatever its size (up to the socket's own
  // message limit).
  size_t max_bytes = 16 * 1024 * 1024;
};

class FrameInbox {
 public:
  FrameInbox(boost::asio::any_io_executor executor, FrameInboxLimits limits = {});

  // Reader side.
  bool has_room() const;
  boost::asio::awaitable<void> wait_for_room();  // returns at once after shutdown
  void push(InboxFrame frame);
  // The reader is done; a too-large end also cancels the running turn, whose client is gone.
  void finish(InboxEnd why);
  // A stop request for the running turn: an "op_cancel" frame whose `cid` is absent, 0 or below,
  // or names the turn's conversation (any cid while the turn has no conversation yet). Cancels the
  // turn and returns true (the frame is consumed); false when no turn runs or the frame is not one.
  bool stop_running_turn(const WsIn& frame);

  // Loop side.
  std::optional<InboxFrame> take();
  InboxEnd end() const;
  bool empty() const;
  // Returns when a frame is waiting or the reader is done. May wake without either; callers check.
  boost::asio::awaitable<void> wait_for_frame();
  // A turn starts; a stop request already waiting here (it came after the turn's message) is
  // taken out and stops it at once.
  void begin_turn(int64_t conversation_id, std::shared_ptr<CancelToken> cancel);
  void end_turn();
  // The loop ended: a reader waiting for room gives up.
  void shutdown();
  bool is_shut_down() const;

 private:
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  bool has_room_locked() const;
  bool stops_turn_locked(const WsIn& frame) const;

  mutable std::mutex mutex_;
  FrameInboxLimits limits_;
  std::deque<InboxFrame> frames_;
  size_t bytes_ = 0;
  InboxEnd end_ = InboxEnd::open;
  bool shut_down_ = false;
  bool turn_running_ = false;
  int64_t turn_conversation_ = 0;
  std::shared_ptr<CancelToken> turn_cancel_;
  boost::asio::any_io_executor executor_;
  // The loop's wait is cancelled whenever another source wins, so it gets a fresh signal each
  // time: a signal whose receive was cancelled may refuse the next wake-up instead of keeping it.
  // A signal of one slot keeps a wake-up sent between the check and the wait.
  std::shared_ptr<Signal> frame_signal_;
  // The reader's wait for room is never cancelled; one signal serves it.
  Signal room_signal_;
  void wake_loop_locked();
};

}  // namespace sivo::chat
