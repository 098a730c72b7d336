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
#include "lanes/testing/tiny_model_engine.h"

namespace sivo::chat::testing {

// Starts the engine on `port` with `slots` parallel slots and a 2048-token window, its log in
// `log_file`, its key recorded in `keys`; the running engine (the caller deletes it to stop it), or
// null when it exited or did not answer its health probe within 120 s.
inline ChildProcess* start_tiny_engine(uint16_t port, int slots, const std::filesystem::path& log_file,
                                       lanes::LaneApiKeys& keys) {
  const std::string key = lanes::new_lane_api_key();
  keys.set(port, key);
  auto child = lanes::lane_assets::start_tiny_model_engine(
      port, {"--alias", "tiny-llama.gguf", "-np", std::to_string(slots), "-c", "2048", "-t", "2", "--api-key", key},
      log_file, keys);
  return child ? child.release() : nullptr;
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
