// The lane busy probe against stand-in /slots answers (the decision slot by id or position, every
// slot busy, a slow lane, a refused one), and the port holds placed after refused connections.
#include "chat/decide/lane_busy.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include <nlohmann/json.hpp>
#include <string>

#include "chat/local/testing/local_fixtures.h"

namespace sivo::chat {
namespace {

using namespace testing;

json slot(int id, bool busy) { return {{"id", id}, {"is_processing", busy}}; }

TEST(SlotsBusyReason, TheDecisionSlotByIdThenByPosition) {
  const json shuffled = json::array({slot(2, true), slot(0, false), slot(1, false)});
  EXPECT_EQ(slots_busy_reason(shuffled, 2, 18080), "lane 18080 slot 2 is busy");
  EXPECT_EQ(slots_busy_reason(shuffled, 0, 18080), std::nullopt);
  // No id 2 among two entries: nothing to examine.
  EXPECT_EQ(slots_busy_reason(json::array({slot(0, true), slot(1, true)}), 2, 18080), std::nullopt);
  // No ids at all: the entry at the slot's position.
  const json anonymous = json::array({{{"is_processing", false}}, {{"is_processing", true}}});
  EXPECT_EQ(slots_busy_reason(anonymous, 1, 7), "lane 7 slot 1 is busy");
  // "is_processing" must be the value true, not a truthy text.
  EXPECT_EQ(slots_busy_reason(json::array({{{"id", 0}, {"is_processing", "true"}}}), 0, 7), std::nullopt);
}

TEST(SlotsBusyReason, WithoutADecisionSlotOnlyAFullLaneIsBusy) {
  EXPECT_EQ(slots_busy_reason(json::array(), -1, 9), std::nullopt);
  EXPECT_EQ(slots_busy_reason(json::array({slot(0, true), slot(1, false)}), -1, 9), std::nullopt);
  EXPECT_EQ(slots_busy_reason(json::array({slot(0, true), slot(1, true)}), -1, 9), "every slot on lane 9 is busy");
  EXPECT_EQ(slots_busy_reason(json::object(), -1, 9), std::nullopt);
}

TEST(ProbeLaneSlotsBusy, AsksTheLaneItsSlotsWithItsKey) {
  FixedLane lane{.body = json::array({slot(0, true), slot(1, true)}).dump()};
  HttpClient http;
  lanes::LaneApiKeys keys;
  keys.set(lane.server.port(), "k-123");
  LocalReach reach{.http = http, .api_keys = &keys};
  auto reason = run_awaitable(probe_lane_slots_busy(reach, -1, lane.server.port()));
  EXPECT_EQ(reason, fmt::format("every slot on lane {} is busy", lane.server.port()));
  ASSERT_EQ(lane.count(), 1u);
  EXPECT_EQ(lane.server.requests()[0].method, "GET");
  EXPECT_EQ(lane.server.requests()[0].target, "/slots");
  EXPECT_EQ(lane.server.requests()[0].header("authorization"), "Bearer k-123");
}

TEST(ProbeLaneSlotsBusy, SlowIsBusyButRefusedOrUnreadableIsNot) {
  HttpClient http;
  LocalReach reach{.http = http};
  StubHttpServer slow([](const StubRequest&, StubConnection& c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    c.send_response(200, "application/json", "[]");
  });
  auto reason = run_awaitable(probe_lane_slots_busy(reach, -1, slow.port()));
  EXPECT_EQ(reason, fmt::format("lane {} did not answer /slots within 500ms - busy", slow.port()));

  EXPECT_EQ(run_awaitable(probe_lane_slots_busy(reach, 1, dead_port())), std::nullopt);
  FixedLane garbled{.status = 503, .body = "not json"};
  EXPECT_EQ(run_awaitable(probe_lane_slots_busy(reach, 1, garbled.server.port())), std::nullopt);
  // The status is not looked at: a readable body decides.
  FixedLane odd{.status = 500, .body = json::array({slot(0, false), slot(1, true)}).dump()};
  EXPECT_EQ(run_awaitable(probe_lane_slots_busy(reach, 1, odd.server.port())),
            fmt::format("lane {} slot 1 is busy", odd.server.port()));
}

TEST(LaneHolds, RefusedConnectionsHoldTheMainLaneBrieflyAndOthersLong) {
  lanes::PortHolds holds;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const HttpError refused{.kind = HttpErrorKind::connect_refused, .message = "refused"};
  hold_lane_after_refused_connection(holds, 18080, 18080, refused, t0);
  hold_lane_after_refused_connection(holds, 18082, 18080, refused, t0);
  EXPECT_EQ(lane_hold_reason(holds, 18080, t0 + std::chrono::seconds(4)),
            "lane 18080 on hold after a refused connection");
  EXPECT_EQ(lane_hold_reason(holds, 18080, t0 + std::chrono::seconds(6)), std::nullopt);
  EXPECT_TRUE(lane_hold_reason(holds, 18082, t0 + std::chrono::seconds(599)).has_value());
  EXPECT_FALSE(lane_hold_reason(holds, 18082, t0 + std::chrono::seconds(601)).has_value());

  // Time-outs and other failures hold nothing.
  for (HttpErrorKind kind : {HttpErrorKind::total_timeout, HttpErrorKind::connect_timeout, HttpErrorKind::other}) {
    hold_lane_after_refused_connection(holds, 18090, 18080, HttpError{.kind = kind}, t0);
    EXPECT_FALSE(lane_hold_reason(holds, 18090, t0).has_value()) << http_error_kind_name(kind);
  }
  // A lane launched moments ago is not held.
  holds.reset_lane_port_state(18091, t0);
  hold_lane_after_refused_connection(holds, 18091, 18080, refused, t0 + std::chrono::seconds(3));
  EXPECT_FALSE(lane_hold_reason(holds, 18091, t0 + std::chrono::seconds(4)).has_value());
}

}  // namespace
}  // namespace sivo::chat
