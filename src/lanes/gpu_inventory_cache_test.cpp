// The GPU inventory cache: a list is reused for two seconds, one probe runs at a time however many
// callers ask, and the real probe through outside tools first on PATH: a recorded nvidia-smi
// output gives ordered entries, a hung nvidia-smi is answered within its three seconds and leaves
// no process behind.
#include "core/testing/source_paths.h"
#include "lanes/gpu_inventory_cache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "core/testing/temp_dir.h"
#include "core/time.h"
#include "lanes/lane_runtime_state.h"

namespace sivo::lanes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<GpuInventoryEntry> one_gpu_list() {
  GpuInventoryEntry e;
  e.name = "stand-in";
  e.vendor = "nvidia";
  e.vram_total_mb = 8192;
  return {e};
}

TEST(GpuInventoryCache, ReusesTheListForTwoSeconds) {
  ManualClock clock;
  int probes = 0;
  GpuInventoryCache cache(
      [&] {
        ++probes;
        return one_gpu_list();
      },
      &clock);
  EXPECT_EQ(cache.read(), one_gpu_list());
  clock.advance(1900ms);
  cache.read();
  EXPECT_EQ(probes, 1);
  clock.advance(100ms);  // 2.0 s after the probe: stale
  cache.read();
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(cache.probes_run(), 2u);
}

TEST(GpuInventoryCache, CallersDuringAProbeShareIt) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> probes{0};
  GpuInventoryCache cache([&] {
    ++probes;
    released.wait();
    return one_gpu_list();
  });
  std::vector<std::future<std::vector<GpuInventoryEntry>>> callers;
  for (int i = 0; i < 4; ++i) callers.push_back(std::async(std::launch::async, [&] { return cache.read(); }));
  std::this_thread::sleep_for(100ms);  // every caller is inside read(), one of them probing
  release.set_value();
  for (auto& c : callers) EXPECT_EQ(c.get(), one_gpu_list());
  EXPECT_EQ(probes.load(), 1);
}

TEST(GpuInventoryCache, AThrowingProbeGivesAnEmptyListAndFreesTheCache) {
  ManualClock clock;
  bool fail = true;
  GpuInventoryCache cache(
      [&]() -> std::vector<GpuInventoryEntry> {
        if (fail) throw std::runtime_error("probe broke");
        return one_gpu_list();
      },
      &clock);
  EXPECT_TRUE(cache.read().empty());
  fail = false;
  clock.advance(2s);
  EXPECT_EQ(cache.read(), one_gpu_list());
}

// Puts a folder holding an `nvidia-smi` script first on PATH for the life of the object.
class FakeNvidiaSmiOnPath {
 public:
  explicit FakeNvidiaSmiOnPath(const std::string& body) {
    const fs::path tool = dir_.path() / "nvidia-smi";
    std::ofstream(tool) << "#!/bin/sh\n" << body << "\n";
    ::chmod(tool.c_str(), 0700);
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  ~FakeNvidiaSmiOnPath() { ::setenv("PATH", old_path_.c_str(), 1); }
  const fs::path& dir() const { return dir_.path(); }

 private:
  sivo::testing::TempDir dir_;
  std::string old_path_;
};

TEST(GpuInventoryProbeWithFakeTools, RecordedOutputGivesOrderedEntries) {
  const fs::path fixture = fs::path(SIVO_LANES_FIXTURES) / "nvidia_smi_query_gpu.csv";
  FakeNvidiaSmiOnPath fake("cat '" + fixture.string() + "'");
  LaneRuntimeState state;
  auto list = read_gpu_inventory_cached(state);
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list[0].index, 0u);
  EXPECT_EQ(list[0].name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(list[0].vram_free_mb, 23540u);
  EXPECT_EQ(list[0].compute_capability, "8.9");
  EXPECT_EQ(list[1].index, 1u);
  EXPECT_EQ(list[1].utilization_pct, 7);
  // The five-field row is skipped: no NVIDIA entry with index 2.
  for (const auto& e : list) EXPECT_FALSE(e.vendor == "nvidia" && e.index == 2);
}

// The usage query's rows keep the order of nvidia-smi's lines; short and blank lines give none,
// pieces past the sixth are ignored and a value the tool reports as not available reads as 0.
TEST(NvidiaGpuUsage, LinesInOrderShortOnesSkippedUnreadableValuesZero) {
  struct Case {
    const char* line;
    std::optional<NvidiaGpuUsage> row;
  };
  const Case cases[] = {
      {"0, NVIDIA RTX A4000, 16376, 420, 15956, 3",
       NvidiaGpuUsage{0, "NVIDIA RTX A4000", 16376, 420, 15956, 3}},
      {"7,  Spaced Name , 8192,0,8192, 100, 8.6, extra",
       NvidiaGpuUsage{7, "Spaced Name", 8192, 0, 8192, 100}},
      {"x, Tesla T4, [N/A], [N/A], 15360, [N/A]", NvidiaGpuUsage{0, "Tesla T4", 0, 0, 15360, 0}},
      {"1, NVIDIA Broken Row, 8192, 0, 8192", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto rows = parse_nvidia_usage_csv(c.line);
    if (!c.row) {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], *c.row);
  }
  const auto two = parse_nvidia_usage_csv("1, B, 1, 0, 1, 0\n0, A, 2, 0, 2, 0\n");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].index, 1u);  // not sorted by index
  EXPECT_EQ(two[1].index, 0u);
}

TEST(GpuInventoryProbeWithFakeTools, UsageQueryIsAskedOfTheToolAndKeepsItsLineOrder) {
  const fs::path fixture = fs::path(SIVO_LANES_FIXTURES) / "nvidia_smi_query_gpu_usage.csv";
  // The stand-in answers only the usage query, as the real tool answers only the fields it is asked.
  FakeNvidiaSmiOnPath fake(
      "[ \"$1\" = --query-gpu=index,name,memory.total,memory.used,memory.free,utilization.gpu ] && "
      "[ \"$2\" = --format=csv,noheader,nounits ] || exit 2\ncat '" +
      fixture.string() + "'");
  const auto rows = read_nvidia_gpu_usage();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (NvidiaGpuUsage{1, "NVIDIA GeForce RTX 3060", 12288, 512, 11776, 7}));
  EXPECT_EQ(rows[1], (NvidiaGpuUsage{0, "NVIDIA GeForce RTX 4090", 24564, 1024, 23540, 12}));
  EXPECT_EQ(rows[2], (NvidiaGpuUsage{3, "Tesla T4", 15360, 0, 15360, 0}));
}

TEST(GpuInventoryProbeWithFakeTools, FailingToolGivesNoNvidiaEntries) {
  FakeNvidiaSmiOnPath fake("echo 'NVIDIA-SMI has failed' >&2; exit 9");
  auto out = run_nvidia_smi({"--query-gpu=index", "--format=csv"});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->exit_code, 9);
  for (const auto& e : probe_gpu_inventory()) EXPECT_NE(e.vendor, "nvidia");
  EXPECT_TRUE(read_nvidia_gpu_usage().empty());
}

TEST(GpuInventoryProbeWithFakeTools, HungToolIsKilledAtThreeSecondsAndReaped) {
  sivo::testing::TempDir work;
  const fs::path pid_file = work.path() / "pid";
  FakeNvidiaSmiOnPath fake("echo $$ > '" + pid_file.string() + "'; exec sleep 60");
  const auto start = std::chrono::steady_clock::now();
  auto out = run_nvidia_smi({"--query-gpu=index", "--format=csv"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, "nvidia-smi timed out after 3s");
  EXPECT_LT(took, 4s);
  EXPECT_GE(took, 2900ms);
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  // Killed and reaped: the process is gone, not left as a zombie.
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace sivo::lanes
