// A lane supervisor's configuration for tests: its data and folders under a test's own folder,
// the test's environment, no GPUs, a main lane port no other test is handed, and the state's lane
// runtime when the test has one.
#pragma once

#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "core/env.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "lanes/testing/lane_test_ports.h"

namespace sivo::lanes::testing {

inline LaneConfig test_lane_config(const std::filesystem::path& dir, const Env* env,
                                   std::shared_ptr<LaneRuntimeState> runtime = nullptr) {
  LaneConfig c;
  c.data_dir = dir;
  c.env = env;
  FolderContext folders;
  folders.data_dir = dir;
  c.folders = folders;
  c.detect_gpus = [] { return std::vector<GpuInfo>{}; };
  c.main_port = test_ports::quiet_free_port();
  c.runtime = std::move(runtime);
  return c;
}

}  // namespace sivo::lanes::testing
