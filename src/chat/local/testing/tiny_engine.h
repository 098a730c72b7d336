// Test helper of the chat live tests: the test llama-server with the tiny model on a loopback port,
// demanding the port's per-launch key like every lane we launch, so the code under test must carry
// it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/child_process.h"
#include "lanes/lane_api_keys.h"
#include "lanes/lane_probes.h"
#include "lanes/testing/llama_assets.h"

namespace sivo::chat::testing {

// Starts the engine on `port` with `slots` parallel slots and a 2048-token window, its log in
// `log_file`, its key recorded in `keys`; the running engine (the caller deletes it to stop it), or
// null when it exited or did not answer its health probe within 120 s.
inline ChildProcess* start_tiny_engine(uint16_t port, int slots, const std::filesystem::path& log_file,
                                       lanes::LaneApiKeys& keys) {
  using namespace std::chrono_literals;
  const std::string key = lanes::new_lane_api_key();
  keys.set(port, key);
  ChildSpec spec;
  spec.program = lanes::lane_assets::llama_server_for_tests();
  spec.args = {"-m",        lanes::lane_assets::tiny_model_for_tests().string(),
               "--alias",   "tiny-llama.gguf",
               "--host",    "127.0.0.1",
               "--port",    std::to_string(port),
               "-np",       std::to_string(slots),
               "-c",        "2048",
               "-t",        "2",
               "--api-key", key};
  spec.stderr_file = log_file;
  auto child = ChildProcess::spawn(spec);
  if (!child) return nullptr;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    if (lanes::probe_lane_health(keys, port)) return child->release();
    if ((*child)->try_wait()) return nullptr;
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

}  // namespace sivo::chat::testing
