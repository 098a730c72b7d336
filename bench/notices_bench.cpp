// The notice queue and the process table: pushes per second from eight threads at once (every
// push lands, the queue keeps the newest 100), and the time to read a process table of 300
// entries (a folder laid out as the kernel's), which GET /system/processes reads twice around its
// 200 ms sampling gap. Figures only, never pass/fail.
//   sivo_notices_bench   (BENCH_ROUNDS: rounds of the table read, default 50)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/system/proc_reader.h"
#include "core/testing/temp_dir.h"
#include "server/app_state.h"
#include "server/notification_queue.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  const char* rounds_text = std::getenv("BENCH_ROUNDS");
  const int rounds = rounds_text ? std::max(1, std::atoi(rounds_text)) : 50;

  sivo::server::AppState state{sivo::server::AppStateInit{}};
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50'000;
  const auto started = Clock::now();
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t)
    pushers.emplace_back([&state, t] {
      for (int i = 0; i < kPerThread; ++i)
        sivo::server::push_notification(state, 1 + (i % 2), "job_finished",
                                        "job " + std::to_string(t * kPerThread + i));
    });
  for (auto& p : pushers) p.join();
  const double took = ms(Clock::now() - started);
  const uint64_t taken = state.notification_seq.load();
  std::printf(
      "push_notification: %d threads x %d pushes in %.1f ms = %.0f pushes/s; %llu numbers taken, %zu kept\n",
      kThreads, kPerThread, took, kThreads * kPerThread / (took / 1000.0),
      static_cast<unsigned long long>(taken),
      state.notifications.read([](const auto& list) { return list.size(); }));

  sivo::testing::TempDir dir;
  const fs::path proc = dir.path();
  {
    std::ofstream(proc / "stat") << "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 0 0 0\n";
    std::ofstream(proc / "meminfo") << "MemTotal: 2048 kB\nMemAvailable: 1024 kB\n";
  }
  for (int pid = 1; pid <= 300; ++pid) {
    fs::create_directories(proc / std::to_string(pid));
    std::ofstream(proc / std::to_string(pid) / "stat")
        << pid << " (worker " << pid << ") S 1 1 1 0 -1 0 0 0 0 0 " << pid << " 3 0 0 20 0 1 0 1 1000 250 0";
  }
  std::vector<double> reads;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    const auto table = sivo::api::system::read_process_table(proc);
    reads.push_back(ms(Clock::now() - t0));
    if (table.size() != 300) std::printf("unexpected table size %zu\n", table.size());
  }
  std::sort(reads.begin(), reads.end());
  std::printf(
      "process table of 300: p50 %.2f ms, p95 %.2f ms over %d reads (the route adds its 200 ms gap)\n",
      reads[reads.size() / 2], reads[reads.size() * 95 / 100], rounds);
  return 0;
}
