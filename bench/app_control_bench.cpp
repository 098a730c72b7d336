// The app-control round trip in the process: one request published on the application event
// channel, read by a window on its own thread, claimed, reported applied, and the waiting caller's
// outcome. Figures only, never pass/fail.
//   sivo_app_control_bench   (BENCH_ROUNDS: rounds, default 2000)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "core/time.h"
#include "operator/tools/app_control_bus.h"
#include "server/app_event_channel.h"

namespace {

using Steady = std::chrono::steady_clock;
using nlohmann::json;

double p(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
  using namespace sivo;
  const int rounds =
      std::max(1, std::atoi(std::getenv("BENCH_ROUNDS") ? std::getenv("BENCH_ROUNDS") : "2000"));
  operator_::AppControlBus bus;
  server::AppEventSender events = server::AppEventSender::create();
  server::AppEventReceiver window = events.subscribe(1);
  std::atomic<bool> stop{false};
  std::thread answering([&] {
    while (!stop) {
      server::AppEventReceived got = window.try_recv();
      if (got.status != server::AppEventReceived::Status::event) {
        std::this_thread::yield();
        continue;
      }
      const std::string id = got.event["request_id"];
      const uint64_t generation = got.event["generation"];
      bus.claim(1, id, "bench", generation);
      bus.report(1, id, generation, operator_::AppControlAck{"bench", "", "theme=dark", true});
    }
  });
  const json action = {{"type", "action"}, {"action", {{"type", "set_theme"}, {"theme", "dark"}}}};
  std::vector<double> micros;
  int applied = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Steady::now();
    const operator_::AppControlOutcome outcome =
        bus.publish_request(&events, 1, action, "chat", SystemClock::instance(), std::chrono::seconds(5));
    micros.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
    if (outcome.kind == operator_::AppControlOutcome::Kind::applied_by_window) ++applied;
  }
  stop = true;
  answering.join();
  std::printf("app-control round trip (publish, claim, report, outcome): %d rounds, %d applied\n", rounds,
              applied);
  std::printf("  p50 %.1f us   p90 %.1f us   p99 %.1f us\n", p(micros, 0.5), p(micros, 0.9), p(micros, 0.99));
  return 0;
}
