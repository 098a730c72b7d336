#include "chat/session/frame_inbox.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace sivo::chat {
namespace {

InboxFrame frame(std::string text) { return InboxFrame{std::move(text), 0}; }

TEST(FrameInbox, IsBoundedByCountAndBytesButAlwaysTakesOneFrame) {
  boost::asio::io_context io;
  FrameInbox by_count(io.get_executor(), {.max_frames = 2, .max_bytes = 1000});
  by_count.push(frame("a"));
  EXPECT_TRUE(by_count.has_room());
  by_count.push(frame("b"));
  EXPECT_FALSE(by_count.has_room());
  EXPECT_EQ(by_count.take()->text, "a");
  EXPECT_TRUE(by_count.has_room());

  FrameInbox by_bytes(io.get_executor(), {.max_frames = 10, .max_bytes = 8});
  by_bytes.push(frame(std::string(20, 'x')));  // larger than the byte bound, but the inbox was empty
  EXPECT_FALSE(by_bytes.has_room());
  (void)by_bytes.take();
  EXPECT_TRUE(by_bytes.has_room());
  by_bytes.shutdown();
  by_bytes.push(frame("late"));
  EXPECT_TRUE(by_bytes.empty());
  EXPECT_TRUE(by_bytes.has_room()) << "a reader waiting for room must not wait after the end";
}

TEST(FrameInbox, AStopThatArrivedBeforeTheTurnBeganStopsItAndIsTakenOut) {
  boost::asio::io_context io;
  FrameInbox inbox(io.get_executor());
  inbox.push(frame(R"({"type":"voice_end"})"));
  inbox.push(frame(R"({"type":"op_cancel","cid":8})"));
  inbox.push(frame(R"({"type":"op_cancel","cid":7})"));
  auto cancel = std::make_shared<CancelToken>();
  inbox.begin_turn(7, cancel);
  EXPECT_TRUE(cancel->is_cancelled());
  EXPECT_EQ(inbox.take()->text, R"({"type":"voice_end"})");
  EXPECT_EQ(inbox.take()->text, R"({"type":"op_cancel","cid":8})") << "another conversation's cancel is kept";
  EXPECT_FALSE(inbox.take());
  inbox.end_turn();

  // Between turns nothing is a stop.
  WsIn stop;
  stop.type = "op_cancel";
  EXPECT_FALSE(inbox.stop_running_turn(stop));
}

TEST(FrameInbox, ATooLargeEndCancelsTheRunningTurn) {
  boost::asio::io_context io;
  FrameInbox inbox(io.get_executor());
  auto cancel = std::make_shared<CancelToken>();
  inbox.begin_turn(0, cancel);
  inbox.finish(InboxEnd::closed);
  EXPECT_FALSE(cancel->is_cancelled())
      << "a closed client does not stop the turn, whose answer is still saved";
  inbox.finish(InboxEnd::too_large);
  EXPECT_EQ(inbox.end(), InboxEnd::closed) << "the first end stands";
  inbox.end_turn();

  FrameInbox refused(io.get_executor());
  auto second = std::make_shared<CancelToken>();
  refused.begin_turn(3, second);
  refused.finish(InboxEnd::too_large);
  EXPECT_TRUE(second->is_cancelled());
}

}  // namespace
}  // namespace sivo::chat
