// Operator model call counters.
#include "operator/model/operator_model_activity.h"

namespace sivo::operator_ {

namespace {

uint64_t now_ms(const Clock& clock) {
  const int64_t ms = unix_millis(clock.system_now());
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Subtracts one unless the counter is already 0: a stray extra release must not wrap it around to
// a huge "busy" value that would hold the watchdogs off forever.
void decrement_to_zero(std::atomic<uint64_t>& counter) {
  uint64_t v = counter.load(std::memory_order_relaxed);
  while (v > 0 && !counter.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
  }
}

}  // namespace

void OperatorModelActivity::reset() {
  calls_in_flight.store(0);
  last_activity_ms.store(0);
  calls_active.store(0);
  context_window.store(0);
}

void mark_operator_model_call_started(OperatorModelActivity& activity, const Clock& clock) {
  activity.last_activity_ms.store(now_ms(clock), std::memory_order_relaxed);
  activity.calls_in_flight.fetch_add(1, std::memory_order_relaxed);
}

void mark_operator_model_call_finished(OperatorModelActivity& activity, const Clock& clock) {
  decrement_to_zero(activity.calls_in_flight);
  activity.last_activity_ms.store(now_ms(clock), std::memory_order_relaxed);
}

OperatorModelCallMark::OperatorModelCallMark(OperatorModelActivity& activity, const Clock& clock)
    : activity_(activity), clock_(clock) {
  activity_.calls_active.fetch_add(1, std::memory_order_relaxed);
  mark_operator_model_call_started(activity_, clock_);
}

OperatorModelCallMark::~OperatorModelCallMark() {
  mark_operator_model_call_finished(activity_, clock_);
  decrement_to_zero(activity_.calls_active);
}

}  // namespace sivo::operator_
