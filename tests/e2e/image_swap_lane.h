// The operator lane the VRAM swap evicts and restores, for the tests and the benchmark: the
// set-up's tiny model run on one thread as the operator lane, on a machine whose one GPU
// (nvidia-smi replaced by a recorded answer) has 2,048 MiB free.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "image_node.h"
#include "lanes/testing/llama_assets.h"
#include "node_harness.h"

namespace sivo::e2e {

namespace fs = std::filesystem;

// One GPU of 8,192 MiB with 2,048 MiB free, for every query the node makes.
inline fs::path one_small_gpu_tools(const fs::path& work) {
  const fs::path dir = work / "fake-tools";
  fs::create_directories(dir);
  std::ofstream(dir / "nvidia-smi")
      << "#!/bin/sh\n"
         "case \"$1\" in\n"
         "  --query-gpu=name,memory.total,memory.free,compute_cap) echo 'Test GPU, 8192, 2048, 8.6';;\n"
         "  --query-gpu=index,name,memory.total,memory.used,memory.free,utilization.gpu,compute_cap)"
         " echo '0, Test GPU, 8192, 6144, 2048, 0, 8.6';;\n"
         "  --query-gpu=index,name,memory.total,memory.used,memory.free,utilization.gpu)"
         " echo '0, Test GPU, 8192, 6144, 2048, 0';;\n"
         "  *) exit 2;;\n"
         "esac\n";
  ::chmod((dir / "nvidia-smi").c_str(), 0700);
  return dir;
}

// The set-up's engine on one thread, without the GPU offload flags the node adds for the GPU it is
// told of: that GPU does not exist, and an engine asked to offload to it says so in its log, which
// the node reads as a failed accelerator and stops the lane.
inline fs::path cpu_engine(const fs::path& work) {
  const fs::path engine = work / "llama-server-cpu";
  std::ofstream(engine)
      << "#!/bin/sh\n"
         "skip=\n"
         "for a; do\n"
         "  shift\n"
         "  if [ -n \"$skip\" ]; then skip=; continue; fi\n"
         "  case \"$a\" in\n"
         "    -ngl|--gpu-layers|--n-gpu-layers|-mg|--main-gpu|-ts|--tensor-split|-sm|--split-mode)"
         " skip=1; continue;;\n"
         "  esac\n"
         "  set -- \"$@\" \"$a\"\n"
         "done\n"
         "exec '"
      << lanes::lane_assets::llama_server_for_tests().string() << "' \"$@\" -t 1 -tb 1\n";
  ::chmod(engine.c_str(), 0700);
  return engine;
}

inline std::string path_with(const fs::path& first) {
  const char* old = std::getenv("PATH");
  return first.string() + ":" + (old ? old : "/usr/bin:/bin");
}

inline bool lane_answers(uint16_t port) {
  auto r = http_get(port, "/health", std::chrono::seconds(3));
  return r && r->status == 200;
}


// The node's environment with the small GPU and the tiny model as its operator lane on its port.
struct OperatorLane {
  uint16_t port = free_port();
  std::map<std::string, std::string> env;
};

// Starts `n` (its media model prepared) with the tiny model resident as the operator lane.
inline OperatorLane start_with_operator_lane(ImageNode& n, std::map<std::string, std::string> more = {}) {
  fs::create_directories(n.data / "models");
  fs::copy_file(lanes::lane_assets::tiny_model_for_tests(), n.data / "models" / "tiny-llama.gguf");
  OperatorLane lane;
  lane.env = {{"PATH", path_with(one_small_gpu_tools(n.work.path()))},
              {"SIVO_LLAMA_SERVER_BIN", cpu_engine(n.work.path()).string()},
              {"SIVO_LLAMA_PORT", std::to_string(free_port())},
              {"SIVO_OPERATOR_LLAMA_PORT", std::to_string(lane.port)}};
  for (auto& [k, v] : more) lane.env[k] = v;
  // The operator's model is named in the settings, which a first start creates.
  n.start(lane.env);
  n.node.reset();
  EXPECT_TRUE(write_node_setting(n.data / "sivora.db", 1, "operator_model", "tiny-llama.gguf"));
  n.start(lane.env);
  EXPECT_TRUE(wait_until([&] { return lane_answers(lane.port); }, std::chrono::seconds(120))) << n.node->output();
  return lane;
}


}  // namespace sivo::e2e
