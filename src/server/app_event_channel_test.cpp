#include "server/app_event_channel.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <thread>

namespace sivo::server {
namespace {

using Status = AppEventReceived::Status;

TEST(AppEventChannel, ReceiversSeeEventsSentAfterTheySubscribed) {
  AppEventSender tx = AppEventSender::create();
  EXPECT_EQ(tx.send({{"n", 0}}), 0u);  // nobody listens: dropped
  AppEventReceiver a = tx.subscribe();
  EXPECT_EQ(tx.send({{"n", 1}}), 1u);
  AppEventReceiver b = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(tx.send({{"n", 2}}), 2u);

  EXPECT_EQ(a.try_recv().event["n"], 1);
  EXPECT_EQ(a.try_recv().event["n"], 2);
  EXPECT_EQ(a.try_recv().status, Status::empty);
  EXPECT_EQ(b.try_recv().event["n"], 2);
  EXPECT_EQ(b.try_recv().status, Status::empty);
  {
    AppEventReceiver gone = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 3u);
  }
  EXPECT_EQ(tx.receiver_count(), 2u);
}

// The windows of an account are the receivers subscribed for it; the server's own receivers and
// other accounts' windows do not count, and a window stops counting when its receiver goes, moved
// or not.
TEST(AppEventChannel, WindowsAreCountedPerAccount) {
  AppEventSender sender = AppEventSender::create();
  AppEventReceiver own = sender.subscribe();
  AppEventReceiver first = sender.subscribe(1);
  std::optional<AppEventReceiver> second(sender.subscribe(1));
  AppEventReceiver other = sender.subscribe(2);
  EXPECT_EQ(sender.window_count(1), 2u);
  EXPECT_EQ(sender.window_count(2), 1u);
  EXPECT_EQ(sender.window_count(3), 0u);
  EXPECT_EQ(sender.receiver_count(), 4u);
  AppEventReceiver moved = std::move(*second);
  second.reset();
  EXPECT_EQ(sender.window_count(1), 2u);
  { AppEventReceiver gone = std::move(moved); }
  EXPECT_EQ(sender.window_count(1), 1u);
  first = std::move(other);
  EXPECT_EQ(sender.window_count(1), 0u);
  EXPECT_EQ(sender.window_count(2), 1u);
}

TEST(AppEventChannel, SlowReceiverIsToldHowManyItMissed) {
  AppEventSender tx = AppEventSender::create(kAppEventCapacity);
  AppEventReceiver rx = tx.subscribe();
  for (int i = 0; i < 70; ++i) tx.send({{"n", i}});
  const AppEventReceived lag = rx.try_recv();
  EXPECT_EQ(lag.status, Status::lagged);
  EXPECT_EQ(lag.skipped, 6u);
  EXPECT_EQ(rx.try_recv().event["n"], 6);  // the oldest event still kept
}

TEST(AppEventChannel, ClosesWhenTheLastSenderIsGone) {
  auto tx = std::make_unique<AppEventSender>(AppEventSender::create());
  AppEventReceiver rx = tx->subscribe();
  AppEventSender copy = *tx;
  tx->send({{"n", 1}});
  tx.reset();
  EXPECT_EQ(rx.try_recv().status, Status::event);
  EXPECT_EQ(rx.try_recv().status, Status::empty);  // a copy still lives
  copy = AppEventSender::create();                 // the last sender of the first channel goes
  EXPECT_EQ(rx.try_recv().status, Status::closed);
}

TEST(AppEventChannel, RecvWaitsForAnEventFromAnotherThread) {
  AppEventSender tx = AppEventSender::create();
  AppEventReceiver rx = tx.subscribe();
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  auto got = boost::asio::co_spawn(io, rx.recv(), boost::asio::use_future);
  std::thread runner([&] { io.run(); });
  // The receiver may or may not be waiting yet; either way the event reaches it.
  tx.send({{"hello", "world"}});
  const AppEventReceived r = got.get();
  work.reset();
  runner.join();
  EXPECT_EQ(r.status, Status::event);
  EXPECT_EQ(r.event["hello"], "world");
}

TEST(AppEventChannel, RecvEndsWhenTheChannelCloses) {
  auto tx = std::make_unique<AppEventSender>(AppEventSender::create());
  AppEventReceiver rx = tx->subscribe();
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  auto got = boost::asio::co_spawn(io, rx.recv(), boost::asio::use_future);
  std::thread runner([&] { io.run(); });
  tx.reset();
  EXPECT_EQ(got.get().status, Status::closed);
  work.reset();
  runner.join();
}

TEST(AppEventChannel, CloseEndsAWaitingRecvWhileSendersRemainAndLaterSendsReachNobody) {
  AppEventSender tx = AppEventSender::create();
  AppEventSender other = tx;
  AppEventReceiver rx = tx.subscribe();
  ASSERT_EQ(tx.send({{"type", "before"}}), 1u);
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  // What was sent before the close is still read, then the close.
  EXPECT_EQ(boost::asio::co_spawn(io, rx.recv(), boost::asio::use_future).get().status, Status::event);
  auto waiting = boost::asio::co_spawn(io, rx.recv(), boost::asio::use_future);
  other.close();
  EXPECT_EQ(waiting.get().status, Status::closed);
  EXPECT_EQ(tx.send({{"type", "after"}}), 0u);
  EXPECT_EQ(rx.try_recv().status, Status::closed);
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace sivo::server
