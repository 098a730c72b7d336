// Ollama port order and the choice of the server for a model, against stand-ins that answer for
// the fixed ports.
#include "providers/ollama_ports.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "core/testing/closed_port.h"
#include "providers/testing/provider_fixtures.h"

namespace sivo::providers {
namespace {

using namespace testing;
using Ports = std::vector<uint16_t>;

TEST(OllamaPorts, OrderBySizeReservationAndPin) {
  MapEnv env;
  EXPECT_EQ(ollama_port_order("qwen3:8b", std::nullopt, env), (Ports{11437, 11434, 11436, 11435}));
  EXPECT_EQ(ollama_port_order("ollama/QWEN3:0.6B", std::nullopt, env), (Ports{11437, 11434, 11436, 11435}));
  EXPECT_EQ(ollama_port_order("qwen3:32b", std::nullopt, env), (Ports{11434, 11437, 11436, 11435}));
  EXPECT_EQ(ollama_port_order("qwen3:32b", 11436, env), (Ports{11436, 11434, 11437, 11435}));
  env.set("SIVO_CHAT_RESERVED_OLLAMA_PORT", "11434");
  EXPECT_EQ(ollama_port_order("qwen3:32b", std::nullopt, env), (Ports{11437, 11436, 11435, 11434}));
  // Not trimmed: a padded value does not read and keeps 11435 reserved.
  env.set("SIVO_CHAT_RESERVED_OLLAMA_PORT", " 11434");
  EXPECT_EQ(chat_reserved_ollama_port(env), 11435);
}

TEST(OllamaPorts, LaneNamesAndConfiguredPorts) {
  EXPECT_EQ(normalise_lane_name("cpu"), "cpu");
  EXPECT_EQ(normalise_lane_name("gpu 1"), "gpu1");
  EXPECT_EQ(normalise_lane_name("nvidia0"), "gpu0");
  EXPECT_EQ(normalise_lane_name("igpu"), "igpu");
  MapEnv env{{"SIVO_OLLAMA_GPU_PORTS", "gpu1=11434, cpu = 11435 ,bad, x=notaport, GPU 2=11437"}};
  EXPECT_EQ(ollama_gpu_ports(env),
            (std::map<std::string, uint16_t>{{"cpu", 11435}, {"gpu1", 11434}, {"gpu2", 11437}}));
}

// Stand-ins for some of the four fixed ports; the others map onto a closed port.
class OllamaScan : public ::testing::Test {
 protected:
  void serve(uint16_t logical, std::string ps_body, int tags_status = 200) {
    servers_[logical] =
        std::make_unique<StubHttpServer>([ps_body, tags_status](const StubRequest& r, StubConnection& c) {
          if (r.target == "/api/ps") {
            c.send_response(200, "application/json", ps_body);
          } else {
            c.send_response(tags_status, "application/json", R"({"models":[]})");
          }
        });
  }
  OllamaReach reach() {
    return {http_, [this](uint16_t port) {
              auto it = servers_.find(port);
              return it == servers_.end() ? loopback_base_url(closed_port_) : it->second->url();
            }};
  }
  std::vector<std::string> seen(uint16_t logical) {
    std::vector<std::string> out;
    for (const auto& r : servers_.at(logical)->requests()) out.push_back(r.target);
    return out;
  }

  sivo::testing::RefusingLoopbackPort refusing_;
  uint16_t closed_port_ = refusing_.port();
  HttpClient http_;
  MapEnv env_;
  std::map<uint16_t, std::unique_ptr<StubHttpServer>> servers_;
};

TEST_F(OllamaScan, LoadedModelWinsOverIdleAndIdleOverLive) {
  serve(11434, R"({"models":[{"name":"qwen3:8b"}]})");
  serve(11437, R"({"models":[]})");
  // A small model prefers 11437, but the server that has it loaded wins.
  EXPECT_EQ(resolve_ollama_port(reach(), env_, "ollama/Qwen3:8B"), 11434);
  // Another model: the idle server.
  EXPECT_EQ(resolve_ollama_port(reach(), env_, "llama3:70b"), 11437);

  servers_.clear();
  serve(11436, R"({"models":[{"model":"other:1b"}]})");
  serve(11435, R"({"models":[{"name":"other:2b"}]})");
  // Neither serves it nor is idle: the first live one in the model's order (11436 before 11435).
  EXPECT_EQ(resolve_ollama_port(reach(), env_, "qwen3:32b"), 11436);
  EXPECT_EQ(seen(11436), (std::vector<std::string>{"/api/ps", "/api/tags"}));
  // A model named by `model` when `name` is absent.
  EXPECT_EQ(resolve_ollama_port(reach(), env_, "other:1b"), 11436);

  servers_.clear();
  EXPECT_EQ(resolve_ollama_port(reach(), env_, "qwen3:8b"), std::nullopt);
  EXPECT_EQ(resolve_ollama_port(reach(), env_, "  "), std::nullopt);
}

TEST_F(OllamaScan, OverrideAndPinnedLane) {
  serve(11434, R"({"models":[{"name":"qwen3:8b"}]})");
  serve(11437, R"({"models":[]})");
  env_.set("SIVO_OLLAMA_GPU_PORTS", "gpu1=11437");
  EXPECT_EQ(resolve_ollama_port(reach(), env_, "qwen3:8b", " GPU 1 "), 11437);
  EXPECT_EQ(resolve_ollama_port(reach(), env_, "qwen3:8b", "auto"), 11434);
  // A pinned lane whose server does not answer falls through to the scan.
  EXPECT_EQ(resolve_ollama_port(reach(), env_, "qwen3:8b", "cpu"), 11434);

  env_.set("SIVO_OLLAMA_PORT", "12000");
  const size_t before = servers_.at(11434)->request_count();
  EXPECT_EQ(resolve_ollama_port(reach(), env_, "qwen3:8b", "gpu1"), 12000);
  EXPECT_EQ(servers_.at(11434)->request_count(), before);  // no probe at all
}

}  // namespace
}  // namespace sivo::providers
