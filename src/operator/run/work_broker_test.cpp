#include "operator/run/work_broker.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"

namespace sivo::operator_ {
namespace {

namespace asio = boost::asio;
using Kind = BrokerDecision::Kind;

TEST(WorkBroker, OneDeviceBuildsWaitAndChatRepliesPauseThem) {
  MapEnv env;
  ManualClock now;
  WorkBroker broker(env, now);
  EXPECT_EQ(broker.devices(), std::vector<std::string>{"local"});
  auto [first, start] = broker.request("a build (one)", Qos::background);
  EXPECT_EQ(start.kind, Kind::start);
  auto [second, wait] = broker.request("a build (two)", Qos::background);
  EXPECT_EQ(describe_decision(wait), "Wait { position: 1, running: [\"a build (one)\"] }");
  EXPECT_FALSE(broker.may_start(second));
  auto [reply, paused] = broker.request("a chat reply", Qos::interactive);
  EXPECT_EQ(paused.kind, Kind::after_pausing);
  EXPECT_EQ(paused.paused, (std::vector<uint64_t>{first, second}));
  EXPECT_TRUE(broker.should_yield(first));
  auto [reply2, again] = broker.request("a chat reply", Qos::interactive);
  EXPECT_EQ(again.kind, Kind::start) << "the builds already carry their pause requests";
  EXPECT_TRUE(broker.release(reply).empty()) << "another reply still runs";
  EXPECT_EQ(broker.release(reply2), (std::vector<uint64_t>{first, second}));
  EXPECT_FALSE(broker.should_yield(first));
  // The first build ends: the waiting one starts, first in first out.
  broker.release(first);
  EXPECT_TRUE(broker.may_start(second));
}

TEST(WorkBroker, WaitersStartInTheOrderTheyCame) {
  MapEnv env;
  WorkBroker broker(env);
  const uint64_t a = broker.request("a build (a)", Qos::background).first;
  const uint64_t b = broker.request("a build (b)", Qos::background).first;
  const uint64_t c = broker.request("a build (c)", Qos::background).first;
  broker.release(a);
  EXPECT_FALSE(broker.may_start(c)) << "b came first";
  EXPECT_TRUE(broker.may_start(b));
  EXPECT_FALSE(broker.may_start(c)) << "b now holds the device";
  broker.release(b);
  EXPECT_TRUE(broker.may_start(c));
}

TEST(WorkBroker, DevicesPinsAndHolds) {
  {
    MapEnv env{{"SIVO_COMPUTE_DEVICES", " gpu0, ,gpu1"}};
    log::Capture logged;
    WorkBroker broker(env);
    EXPECT_EQ(broker.devices(), (std::vector<std::string>{"gpu0", "gpu1"}));
    ASSERT_EQ(logged.lines().size(), 1u);
    EXPECT_EQ(logged.lines()[0].text, R"([Broker] placing work across pinned devices: ["gpu0", "gpu1"])");
    EXPECT_EQ(broker.request("a build (1)", Qos::background).second.kind, Kind::start);
    EXPECT_EQ(broker.request("a build (2)", Qos::background).second.kind, Kind::start);
    EXPECT_EQ(broker.request("a build (3)", Qos::background).second.kind, Kind::wait);
  }
  {
    MapEnv env{{"SIVO_COMPUTE_DEVICES", "gpu0,gpu1"},
               {"SIVO_LANE_DEVICE_MAP", "a video=gpu1,a build=gpu9,broken"}};
    WorkBroker broker(env);
    const uint64_t render = broker.request("a video render", Qos::background).first;
    // gpu0 is free, yet the pinned render went to gpu1: a second render waits for it.
    EXPECT_EQ(broker.request("a video render", Qos::background).second.kind, Kind::wait);
    EXPECT_EQ(broker.request("a build (x)", Qos::background).second.kind, Kind::start) << "gpu0 was free";
    (void)render;
  }
  {
    MapEnv env;
    ManualClock now;
    WorkBroker broker(env, now);
    EXPECT_EQ(broker.pause_builds_for_reply(), 0u);
    EXPECT_FALSE(broker.any_should_yield()) << "no build, no hold";
    const uint64_t build = broker.request("a build (x)", Qos::background).first;
    EXPECT_EQ(broker.pause_builds_for_reply(), 1u);
    EXPECT_TRUE(broker.should_yield(999)) << "an unregistered ticket yields while the hold lasts";
    broker.release(999);  // clears the pause requests and the hold: no interactive work is left
    EXPECT_FALSE(broker.should_yield(build));
    broker.pause_builds_for_reply();
    now.advance(std::chrono::seconds(21));
    broker.release(12345);
    EXPECT_FALSE(broker.any_should_yield());
  }
}

TEST(WorkBroker, ASecondBuildWaitsThenStartsWhenTheFirstEnds) {
  MapEnv env;
  WorkBroker broker(env);
  asio::io_context io;
  std::vector<std::string> order;
  const uint64_t first = broker.request("a build (first)", Qos::background).first;
  auto [second, decision] = broker.request("a build (second)", Qos::background);
  ASSERT_EQ(decision.kind, Kind::wait);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Awaited results are named: g++ 12 may destroy a temporary of a co_await expression twice.
        boost::asio::awaitable<bool> waiting =
            wait_for_turn(broker, second, {}, std::chrono::milliseconds(2));
        const bool started = co_await std::move(waiting);
        order.push_back(started ? "second started" : "second gave up");
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
        order.push_back("first ended");
        broker.release(first);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"first ended", "second started"}));

  // A cancelled wait gives up.
  const uint64_t third = broker.request("a build (third)", Qos::background).first;
  bool gave_up = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::function<bool()> cancelled = [] { return true; };
        boost::asio::awaitable<bool> waiting =
            wait_for_turn(broker, third, std::move(cancelled), std::chrono::milliseconds(2));
        gave_up = !co_await std::move(waiting);
      },
      asio::detached);
  io.restart();
  io.run();
  EXPECT_TRUE(gave_up);
}

}  // namespace
}  // namespace sivo::operator_

namespace sivo::operator_ {
namespace {

TEST(WorkBroker, ChatRepliesPauseBuildsUntilTheLastReplyEnds) {
  MapEnv env;
  WorkBroker broker(env);
  const uint64_t build = broker.request("a build (x)", Qos::background).first;
  EXPECT_EQ(broker.begin_chat_reply(), 1u);
  EXPECT_EQ(broker.begin_chat_reply(), 0u) << "already asked";
  EXPECT_TRUE(broker.should_yield(build));
  EXPECT_EQ(broker.end_chat_reply(), 0u) << "the other reply still runs";
  EXPECT_TRUE(broker.should_yield(build));
  EXPECT_EQ(broker.end_chat_reply(), 1u);
  EXPECT_FALSE(broker.should_yield(build));
  EXPECT_EQ(broker.end_chat_reply(), 0u) << "an end without a beginning releases nothing";
  {
    log::Capture logged;
    {
      ChatReplyHold hold(&broker);
      EXPECT_TRUE(broker.should_yield(build));
    }
    broker.release(build);
    ChatReplyHold alone(&broker);
    EXPECT_TRUE(logged.contains("[Broker] chat reply asked 1 build(s) to pause"));
    EXPECT_TRUE(logged.contains("[Broker] chat reply asked 0 build(s) to pause"))
        << "a reply with no build to ask still logs its count";
  }
  EXPECT_FALSE(broker.should_yield(build));
}

}  // namespace
}  // namespace sivo::operator_
