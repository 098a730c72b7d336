// The node's clocks of a person's activity, in Unix seconds (0: nothing seen since the start):
// the last request of a person that counts as activity (starting operator work or a workflow), and
// the latest activity the page reported (it tells, while visible, how long the person has been
// idle). The chat keeps its own clock of the last chat activity (its front-desk stamp). Idle-time
// decisions (the self-improvement ticks, the self-update) read the latest of them.
#pragma once

#include <atomic>
#include <cstdint>

namespace sivo::server {

struct ActivityClocks {
  std::atomic<int64_t> last_user_activity_s{0};
  std::atomic<int64_t> ui_activity_s{0};

  void note_user_activity(int64_t now_s) { raise(last_user_activity_s, now_s); }
  // Only ever raised: two reports in either order leave the later moment.
  void note_ui_activity(int64_t at_s) { raise(ui_activity_s, at_s); }

 private:
  static void raise(std::atomic<int64_t>& clock, int64_t value) {
    int64_t seen = clock.load();
    while (value > seen && !clock.compare_exchange_weak(seen, value)) {
    }
  }
};

}  // namespace sivo::server
