// Chat slot plan.
#include "lanes/chat_slot_plan.h"

#include <algorithm>
#include <charconv>

#include "core/log.h"
#include "core/text.h"

namespace sivo::lanes {
namespace {

uint32_t configured_slots(const ChatSlotInputs& in) {
  const std::optional<std::string>& raw = in.chat_slots_effective ? in.chat_slots_effective : in.chat_slots;
  if (!raw) return 1;
  const std::string_view t = text::trim(*raw);
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || v == 0) return 1;
  return v;
}

}  // namespace

uint32_t ChatSlotPlan::plan(const ChatSlotInputs& in) {
  const uint32_t n = std::max(configured_slots(in), in.engine_slot_count);
  const bool cloud = in.answered_in_cloud;
  bool borrow;
  bool sibling_serves = false;
  if (in.operator_port == in.chat_port) {
    borrow = !cloud && n >= 2;
  } else {
    sibling_serves = in.sibling_healthy && in.sibling_healthy(in.operator_port);
    borrow = !cloud && n >= 2 && (!sibling_serves || !in.engine_kv_unified);
  }
  const bool every = cloud || borrow;
  if (borrow && in.engine_kv_unified && n >= 2 && !sibling_serves && !logged_unified_.exchange(true)) {
    log::out(
        "[Slots] unified KV wants decisions on a sibling engine, but nothing serves one - borrowing chat "
        "lane slot "
        "instead. Costs the cached prefix; keeps the gates.");
  }
  if (cloud && !borrow && !logged_cloud_.exchange(true)) {
    log::out(
        "[Slots] this conversation is answered in the cloud, so the local engine holds no prefix to protect "
        "- "
        "decisions use every slot instead of queueing on one.");
  }
  decisions_on_chat_lane_.store(every);
  decision_slot_id_.store(borrow ? n - 1 : kNoDecisionSlot);
  return n >= 2 ? n : 1;
}

}  // namespace sivo::lanes
