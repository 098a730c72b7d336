#include "server/world_sense_sample.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::server {
namespace {

TEST(WorldSenseSample, ProbeOutputsParseAsTheirToolsWriteThem) {
  EXPECT_EQ(df_used_percent("Use%\n 41%\n"), 41);
  EXPECT_EQ(df_used_percent("Use%\n"), std::nullopt);
  EXPECT_EQ(meminfo_used_percent("MemTotal:  1000 kB\nMemFree: 10 kB\nMemAvailable:  333 kB\n"), 66);
  EXPECT_EQ(meminfo_used_percent("MemTotal: 0 kB\nMemAvailable: 0 kB\n"), std::nullopt);
  EXPECT_EQ(loadavg_percent("3.00 2.50 1.00 2/300 4000\n", 8), 38) << "37.5 rounds up";
  EXPECT_EQ(loadavg_percent("900000.0 1 1\n", 1), 65535) << "clamped";
  EXPECT_EQ(loadavg_percent("", 4), std::nullopt);
  const auto pressure =
      memory_pressure_avg10("some avg10=7.25 avg60=1.00 avg300=0.00 total=1\nfull avg10=9.00\n");
  ASSERT_TRUE(pressure.has_value());
  EXPECT_FLOAT_EQ(*pressure, 7.25f);
  EXPECT_EQ(memory_pressure_avg10("full avg10=3.00\n"), std::nullopt);
}

TEST(WorldSenseSample, TheLockAndTheMicrophoneAreYesNoOrUnknown) {
  struct Case {
    std::optional<std::string_view> output;
    TriState locked;
    TriState mic;
  };
  const Case cases[] = {
      {std::nullopt, TriState::unknown, TriState::unknown},
      {"LockedHint=no\n", TriState::no, TriState::no},
      {"LockedHint=yes  \n", TriState::yes, TriState::no},
      {"Other=1\n", TriState::unknown, TriState::no},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(locked_hint(c.output), c.locked) << c.output.value_or("(none)");
    EXPECT_EQ(microphone_live_from(c.output), c.mic) << c.output.value_or("(none)");
  }
  const std::string_view live =
      R"([{"info":{"props":{"media.class":"Stream/Input/Audio"},"state": "running"}}])";
  const std::string_view idle =
      R"([{"info":{"props":{"media.class":"Stream/Input/Audio"},"state": "idle"}}])";
  EXPECT_EQ(microphone_live_from(live), TriState::yes);
  EXPECT_EQ(microphone_live_from(idle), TriState::no);
  WorldSenseSample sample;
  EXPECT_FALSE(person_unavailable(sample)) << "unknown is not away";
  sample.microphone_live = TriState::yes;
  EXPECT_TRUE(person_unavailable(sample));
}

TEST(WorldSenseSample, AnotherProgramOnAGpuIsItsNeighbourButNotOurOwnModelServers) {
  auto gpus = nvidia_gpu_loads("0, 35, 2048, 8192\n1, 0, 10, 8192\nbad line\n2, x, 1, 1\n");
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(gpus[0].utilization_percent, 35u);
  EXPECT_EQ(gpus[1].memory_total_mb, 8192u);
  const std::string uuids = "0, GPU-aaa\n1, GPU-bbb\n";
  const std::string apps =
      "GPU-aaa, 111, /opt/engine/bin/llama-server, 1500\n"
      "GPU-bbb, 222, /usr/bin/blender, 700\n"
      "GPU-aaa, 999, /usr/bin/me, 50\n";
  mark_gpu_neighbours(gpus, apps, uuids, 999);
  EXPECT_EQ(gpus[0].shared_with, std::nullopt) << "our own engine and our own process never count";
  EXPECT_EQ(gpus[1].shared_with, "blender (700MB)");
}

TEST(WorldSenseSample, WithoutToolsOrFilesOnlyTheClockAndTheListeningLanesAreKnown) {
  sivo::testing::TempDir empty;
  WorldSenseSources sources;
  sources.unix_time = 7200 * 3 + 5;  // 06:00:05 UTC
  sources.proc = empty.path();
  sources.disk = empty.path();
  sources.cpu_count = 2;
  sources.tool_path = empty.path().string();
  const WorldSenseSample s = sample_world_sense(1, 0, 1, sources);
  EXPECT_EQ(s.unix_time, sources.unix_time);
  EXPECT_EQ(s.hour, 6);
  EXPECT_EQ(s.disk_used_percent, std::nullopt);
  EXPECT_EQ(s.memory_used_percent, std::nullopt);
  EXPECT_EQ(s.load_percent, std::nullopt);
  EXPECT_TRUE(s.gpus.empty());
  EXPECT_EQ(s.idle_seconds, std::nullopt);
  EXPECT_EQ(s.recent_error_count, 0u);
  EXPECT_EQ(s.active_window, std::nullopt);
  EXPECT_EQ(s.session_locked, TriState::unknown);
  EXPECT_EQ(s.microphone_live, TriState::unknown);
  EXPECT_EQ(s.online, TriState::unknown);
  EXPECT_EQ(s.battery_saver, 1);
  EXPECT_EQ(s.plugged, 1);
}

}  // namespace
}  // namespace sivo::server
