// Test helper of the chat live tests: the test llama-server with the tiny model on a loopback port,
// demanding the port's per-launch key like every lane we launch, so the code under test must carry
// it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/child_process.h"
#include "core/testing/temp_dir.h"
#include "lanes/lane_api_keys.h"
#include "lanes/lane_probes.h"
#include "lanes/testing/lane_test_ports.h"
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

// A test suite sharing one engine with `Slots` slots on a free port: started before the suite's
// first test, stopped after its last; each test is skipped without the engine's files and fails
// when the engine did not come up. `Suite` (the deriving class) keeps each suite's engine its own.
template <class Suite, int Slots>
class TinyEngineSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    port_ = lanes::test_ports::quiet_free_port();
    engine_ = start_tiny_engine(port_, Slots, dir_->path() / "engine.log", keys_);
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }
  void SetUp() override {
    SIVO_REQUIRE_LLAMA_ASSETS();
    ASSERT_NE(engine_, nullptr) << "the engine did not come up on port " << port_;
  }

  static inline std::unique_ptr<sivo::testing::TempDir> dir_ = std::make_unique<sivo::testing::TempDir>();
  static inline ChildProcess* engine_ = nullptr;
  static inline uint16_t port_ = 0;
  static inline lanes::LaneApiKeys keys_;
};

}  // namespace sivo::chat::testing
