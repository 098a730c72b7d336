// Test helper of the live lane and chat tests: the test llama-server with the tiny model on a
// loopback port, started with the arguments a test adds, and waited for until it answers its health
// probe (with `keys`, when the test gave the engine a key).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/child_process.h"
#include "lanes/lane_api_keys.h"
#include "lanes/lane_probes.h"
#include "lanes/testing/llama_assets.h"

namespace sivo::lanes::lane_assets {

// The running engine, or null when it exited or did not answer within 120 s; its log in `log_file`.
inline std::unique_ptr<ChildProcess> start_tiny_model_engine(uint16_t port, const std::vector<std::string>& extra,
                                                             const std::filesystem::path& log_file,
                                                             const LaneApiKeys& keys = LaneApiKeys{}) {
  using namespace std::chrono_literals;
  ChildSpec spec;
  spec.program = llama_server_for_tests();
  spec.args = {"-m", tiny_model_for_tests().string(), "--host", "127.0.0.1", "--port", std::to_string(port)};
  spec.args.insert(spec.args.end(), extra.begin(), extra.end());
  spec.stderr_file = log_file;
  auto child = ChildProcess::spawn(spec);
  if (!child) return nullptr;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    if (probe_lane_health(keys, port)) return std::move(*child);
    if ((*child)->try_wait()) return nullptr;
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

}  // namespace sivo::lanes::lane_assets
