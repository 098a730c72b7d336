// What tells a lane that answers /health from one that can serve: one short completion over a
// loopback socket against scripted engines (what a real engine cannot be made to answer on
// demand), and the lane's own log, the only place an engine reports its accelerator failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "core/env.h"
#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "lanes/lane_readiness.h"
#include "lanes/lane_supervisor.h"

namespace sivo::lanes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct LaneFolder {
  testing::TempDir dir;
  MapEnv env;
  LaneConfig config() {
    LaneConfig c;
    c.data_dir = dir.path();
    c.env = &env;
    FolderContext f;
    f.data_dir = dir.path();
    c.folders = f;
    c.detect_gpus = [] { return std::vector<GpuInfo>{}; };
    return c;
  }
};

TEST(LaneGenerationProbe, OnlyA200WithAnswerTextAndNoErrorMemberPasses) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool passes;
  };
  const Case cases[] = {
      {"an answer", 200, R"({"choices":[{"message":{"role":"assistant","content":"OK"}}]})", true},
      {"white space only", 200, R"({"choices":[{"message":{"content":"  \n"}}]})", false},
      {"an error member beside the choices", 200,
       R"({"choices":[{"message":{"content":"OK"}}],"error":{"message":"slot failed"}})", false},
      {"still loading", 503, R"({"error":{"code":503,"message":"Loading model"}})", false},
      {"no choices", 200, R"({"id":"x"})", false},
  };
  for (const Case& c : cases) {
    LaneFolder folder;
    LaneSupervisor lanes(folder.config());
    std::string asked;
    sivo::testing::StubHttpServer engine(
        [&](const sivo::testing::StubRequest& req, sivo::testing::StubConnection& conn) {
          if (req.method == "POST") asked = req.body;
          conn.send_response(c.status, "application/json", c.body);
        });
    EXPECT_EQ(lanes.probe_lane_generation(engine.port(), 5s), c.passes) << c.name;
    const auto sent = nlohmann::json::parse(asked, nullptr, false);
    ASSERT_TRUE(sent.is_object()) << c.name;
    EXPECT_EQ(sent["messages"][0]["content"], "Reply exactly OK") << c.name;
    EXPECT_EQ(sent["max_tokens"], 2) << c.name;
    EXPECT_EQ(sent["cache_prompt"], false) << c.name;
    const auto record = lanes.runtime().readiness.lookup(engine.port());
    ASSERT_TRUE(record.has_value()) << c.name;
    if (c.passes) {
      EXPECT_TRUE(record->measurement.has_value()) << c.name;
      EXPECT_TRUE(record->ready_at_ms.has_value()) << c.name;
    } else {
      EXPECT_FALSE(record->measurement.has_value()) << c.name;
      EXPECT_EQ(record->last_loss, "this lane was asked for a token and did not produce one") << c.name;
    }
  }
}

TEST(LaneLogEvidence, TheRecentTailShowsAnAcceleratorFailure) {
  LaneFolder folder;
  LaneSupervisor lanes(folder.config());
  const uint16_t port = 18231;
  const fs::path log = lanes.lane_log_path(port);
  fs::create_directories(log.parent_path());
  const auto write = [&](const std::string& text) { std::ofstream(log, std::ios::binary) << text; };

  EXPECT_EQ(lanes.read_lane_log_tail(port), "") << "no log yet";
  write("load_tensors: offloading 32 layers\r\nggml_cuda_init: CUDA error: no kernel image\r\n");
  EXPECT_EQ(lanes.read_lane_log_tail(port),
            "load_tensors: offloading 32 layers\nggml_cuda_init: CUDA error: no kernel image");
  EXPECT_TRUE(lanes.lane_log_shows_accelerator_failure(port));
  write("ggml_vulkan: vk_error out of device memory\n");
  EXPECT_TRUE(lanes.lane_log_shows_accelerator_failure(port));
  write("main: server is listening on http://127.0.0.1\n");
  EXPECT_FALSE(lanes.lane_log_shows_accelerator_failure(port));

  // A long log keeps its last 4000 bytes, moved forward to the start of a character.
  write(std::string(6001, 'a') + "\xC3\xA9" + std::string(3999, 'b'));
  const std::string tail = lanes.read_lane_log_tail(port);
  EXPECT_EQ(tail, std::string(3999, 'b'));

  // A log nobody wrote for five minutes belongs to an earlier engine: it shows nothing.
  write("CUDA error: the launch failed\n");
  fs::last_write_time(log, fs::file_time_type::clock::now() - 301s);
  EXPECT_EQ(lanes.read_lane_log_tail(port), "");
  EXPECT_FALSE(lanes.lane_log_shows_accelerator_failure(port));
}

}  // namespace
}  // namespace sivo::lanes
