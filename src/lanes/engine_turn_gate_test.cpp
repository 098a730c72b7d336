#include "lanes/engine_turn_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace sivo::lanes {
namespace {

using namespace std::chrono_literals;

const EngineClaim kWhole = EngineClaim::whole_port();
EngineClaim slot(int32_t n) { return EngineClaim::of_slot(n); }

// Pieces enter in order and each asks for its turn at once: which of them start.
TEST(EngineTurnGate, WhoStartsAndWhoWaits) {
  struct Case {
    const char* name;
    std::vector<EngineClaim> arrivals;
    std::vector<bool> starts;
  } cases[] = {
      {"answers on different slots run side by side", {slot(0), slot(1), slot(2)}, {true, true, true}},
      {"a second piece on a busy slot waits", {slot(1), slot(1)}, {true, false}},
      {"a slot action waits for nothing on other slots", {slot(0), slot(3)}, {true, true}},
      {"whole-port work waits for any slot's work", {slot(1), kWhole}, {true, false}},
      {"slot work waits for whole-port work", {kWhole, slot(1)}, {true, false}},
      {"two whole-port pieces take turns", {kWhole, kWhole}, {true, false}},
      {"slot work queues behind a waiting whole-port piece",
       {slot(1), kWhole, slot(2)},
       {true, false, false}},
      {"a waiter on another slot does not hold slot work back",
       {slot(1), slot(1), slot(2)},
       {true, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = EngineTurnGate::create();
    std::vector<EngineTurnGate::Place> places;
    for (const auto& claim : c.arrivals) places.push_back(gate->enter(claim));
    std::vector<EngineTurn> turns;
    std::vector<bool> started;
    for (auto& place : places) {
      auto turn = place.take();
      started.push_back(turn.has_value());
      if (turn) turns.push_back(std::move(*turn));
    }
    EXPECT_EQ(started, c.starts);
    EXPECT_EQ(gate->holding(), turns.size());
  }
}

// As holders give back, waiters start in arrival order among the pieces they share a slot with.
TEST(EngineTurnGate, WaitersStartInArrivalOrderAsHoldersGiveBack) {
  auto gate = EngineTurnGate::create();
  std::vector<EngineTurnGate::Place> places;
  for (const auto& claim : {slot(1), slot(1), kWhole, slot(3)}) places.push_back(gate->enter(claim));
  std::vector<std::optional<EngineTurn>> turns(places.size());
  // What has started after each give-back: the first answer on slot 1, the second, the whole-port
  // piece, then the slot-3 piece that arrived after it.
  struct Step {
    const char* name;
    std::optional<size_t> give_back;
    std::vector<bool> holding;
  } steps[] = {
      {"at first", std::nullopt, {true, false, false, false}},
      {"the first answer ends", 0, {false, true, false, false}},
      {"the second answer ends", 1, {false, false, true, false}},
      {"the whole-port piece ends", 2, {false, false, false, true}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.give_back) turns[*step.give_back].reset();
    std::vector<bool> holding;
    for (size_t i = 0; i < places.size(); ++i) {
      if (!turns[i]) turns[i] = places[i].take();  // a place already taken gives nothing more
      holding.push_back(turns[i].has_value());
    }
    EXPECT_EQ(holding, step.holding);
  }
}

// A stream of slot work arriving after a whole-port piece does not keep it waiting, and a
// waiter that leaves lets the pieces behind it go.
TEST(EngineTurnGate, WholePortWorkIsNotStarvedAndALeavingWaiterFreesThoseBehind) {
  auto gate = EngineTurnGate::create();
  auto first = gate->try_acquire(slot(0));
  ASSERT_TRUE(first);
  auto whole = gate->enter(kWhole);
  for (int32_t n = 1; n < 6; ++n) EXPECT_FALSE(gate->try_acquire(slot(n))) << "slot " << n;
  EXPECT_EQ(gate->waiting(), 1u) << "a refused try leaves no place behind";
  first.reset();
  auto took = whole.take();
  ASSERT_TRUE(took);
  EXPECT_FALSE(gate->try_acquire(slot(1)));
  took.reset();

  auto holder = gate->try_acquire(slot(2));
  ASSERT_TRUE(holder);
  std::optional<EngineTurnGate::Place> leaving = gate->enter(kWhole);
  EXPECT_FALSE(gate->try_acquire(slot(4)));
  leaving.reset();
  EXPECT_TRUE(gate->try_acquire(slot(4))) << "the place of a waiter that left still held others back";
}

// The blocking wait: it ends when the holder gives back, or without a turn when the caller gives
// up, leaving no place in the queue.
TEST(EngineTurnGate, BlockingWaitEndsOnGiveBackOrGiveUp) {
  auto gate = EngineTurnGate::create();
  auto holder = gate->try_acquire(kWhole);
  ASSERT_TRUE(holder);
  std::atomic<bool> got{false};
  std::thread waiter([&] { got = gate->acquire(slot(1)).has_value(); });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got.load());
  holder.reset();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(gate->holding(), 0u);

  holder = gate->try_acquire(slot(1));
  std::atomic<bool> stop{false};
  std::optional<EngineTurn> gave_up_turn;
  std::thread quitter([&] { gave_up_turn = gate->acquire(slot(1), [&] { return stop.load(); }); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate->waiting(), 1u);
  stop = true;
  quitter.join();
  EXPECT_FALSE(gave_up_turn.has_value());
  EXPECT_EQ(gate->waiting(), 0u);
}

TEST(EngineTurnGates, OneGatePerPort) {
  EngineTurnGates gates;
  EXPECT_EQ(gates.gate(18080), gates.gate(18080));
  EXPECT_NE(gates.gate(18080), gates.gate(18081));
  auto held = gates.gate(18080)->try_acquire(kWhole);
  EXPECT_TRUE(gates.gate(18081)->try_acquire(kWhole)) << "ports share a gate";
}

TEST(EngineClaimOfBody, ThePinnedSlotOrTheWholePort) {
  struct Case {
    std::string body;
    std::optional<int32_t> slot;
  } cases[] = {
      {R"({"messages":[],"id_slot":3})", 3},
      {R"({"id_slot":0})", 0},
      {R"({"messages":[]})", std::nullopt},
      {R"({"id_slot":-1})", std::nullopt},
      {R"({"id_slot":"2"})", std::nullopt},
      {R"({"id_slot":1.5})", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(engine_claim_of_body(c.body).slot, c.slot);
  }
}

}  // namespace
}  // namespace sivo::lanes
