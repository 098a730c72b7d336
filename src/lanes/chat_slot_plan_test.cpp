// Chat slot plan: slot counts from settings and the engine, borrowing of the last slot, cloud
// conversations, and the once-only log lines.
#include "lanes/chat_slot_plan.h"

#include <gtest/gtest.h>

#include "core/log.h"

namespace sivo::lanes {
namespace {

TEST(ChatSlotPlanTest, SlotsAndDecisionPlacement) {
  auto healthy = [](uint16_t) { return true; };
  auto down = [](uint16_t) { return false; };
  struct Case {
    const char* label;
    ChatSlotInputs in;
    uint32_t slots;
    uint32_t decision_slot;
    bool on_chat_lane;
  };
  const Case cases[] = {
      {"nothing known", {{}, {}, 0, false, 18080, 18080, false, {}}, 1, kNoDecisionSlot, false},
      {"four effective slots, one lane", {"4", "2", 0, false, 18080, 18080, false, {}}, 4, 3, true},
      {"healthy sibling with unified KV",
       {"4", {}, 0, true, 18080, 18081, false, healthy},
       4,
       kNoDecisionSlot,
       false},
      {"healthy sibling without unified KV", {"4", {}, 0, false, 18080, 18081, false, healthy}, 4, 3, true},
      {"unified KV, sibling down", {"4", {}, 0, true, 18080, 18081, false, down}, 4, 3, true},
      {"cloud conversation", {"4", {}, 0, false, 18080, 18080, true, {}}, 4, kNoDecisionSlot, true},
      {"unparsable setting, engine reports two", {{}, "abc", 2, false, 18080, 18080, false, {}}, 2, 1, true},
      {"zero falls back to one", {"0", {}, 0, false, 18080, 18080, false, {}}, 1, kNoDecisionSlot, false},
      {"padded value", {" 3 ", {}, 0, false, 18080, 18080, false, {}}, 3, 2, true},
  };
  for (const auto& c : cases) {
    ChatSlotPlan plan;
    EXPECT_EQ(plan.plan(c.in), c.slots) << c.label;
    EXPECT_EQ(plan.decision_slot_id(), c.decision_slot) << c.label;
    EXPECT_EQ(plan.decisions_on_chat_lane(), c.on_chat_lane) << c.label;
  }
}

TEST(ChatSlotPlanTest, LinesAreLoggedOnce) {
  ChatSlotPlan plan;
  log::Capture capture;
  const ChatSlotInputs cloud{"4", {}, 0, false, 1, 1, true, {}};
  const ChatSlotInputs unified{"4", {}, 0, true, 1, 2, false, [](uint16_t) { return false; }};
  for (int i = 0; i < 3; ++i) {
    plan.plan(cloud);
    plan.plan(unified);
  }
  size_t cloud_lines = 0, unified_lines = 0;
  for (const auto& l : capture.lines()) {
    cloud_lines += l.text.starts_with("[Slots] this conversation is answered in the cloud");
    unified_lines += l.text.starts_with("[Slots] unified KV wants decisions on a sibling engine");
  }
  EXPECT_EQ(cloud_lines, 1u);
  EXPECT_EQ(unified_lines, 1u);
}

}  // namespace
}  // namespace sivo::lanes
