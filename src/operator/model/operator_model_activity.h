// OperatorModelActivity: the process-wide readings of the operator's model calls (calls in
// flight, the last activity time, calls active, the last local context window learned). The lane
// watchdogs, the background-call scheduler, the capacity check and the health route read them;
// the operator model call and the local window probe write them. The application state owns
// one; tests build their own. Plain atomics: readers need no ordering with other data.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/time.h"

namespace sivo::operator_ {

struct OperatorModelActivity {
  std::atomic<uint64_t> calls_in_flight{0};
  std::atomic<uint64_t> last_activity_ms{0};  // Unix milliseconds
  std::atomic<uint64_t> calls_active{0};
  std::atomic<uint32_t> context_window{0};  // the last local context window a call learned

  // Back to the start values (for tests that share one instance).
  void reset();
};

// last activity := now; calls in flight += 1.
void mark_operator_model_call_started(OperatorModelActivity& activity, const Clock& clock);
// calls in flight -= 1 (never below 0); last activity := now.
void mark_operator_model_call_finished(OperatorModelActivity& activity, const Clock& clock);

// Holds one operator model call's share of the counters: calls active and calls in flight go up
// when it is made and come down when it is destroyed, however the call ends (a reply, an error,
// an exception, or the caller giving up on it).
class OperatorModelCallMark {
 public:
  OperatorModelCallMark(OperatorModelActivity& activity, const Clock& clock);
  ~OperatorModelCallMark();
  OperatorModelCallMark(const OperatorModelCallMark&) = delete;
  OperatorModelCallMark& operator=(const OperatorModelCallMark&) = delete;

 private:
  OperatorModelActivity& activity_;
  const Clock& clock_;
};

}  // namespace sivo::operator_
