// The swarm pages' GPU cards through the built binary, with nvidia-smi replaced by a stand-in first
// on the node's PATH that answers only the argument lists the real tool is asked (anything else is
// refused as the real tool refuses it): the telemetry of two GPUs, the model the main lane really
// runs laid over the GPU its process holds memory on, and a hung tool that is killed at its limit
// while the answer still comes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/testing/stub_http_server.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kTelemetry =
    "--query-gpu=index,name,memory.total,memory.used,memory.free,utilization.gpu,temperature.gpu,power.draw "
    "--format=csv,noheader,nounits";

// The stand-in: `telemetry` is the shell run for the telemetry query; the process query names
// `lane_pid` on GPU 0, and the UUID query maps both GPUs.
fs::path stand_in_nvidia_smi(const fs::path& work, const std::string& telemetry, pid_t lane_pid) {
  const fs::path dir = work / "tools";
  fs::create_directories(dir);
  const fs::path tool = dir / "nvidia-smi";
  std::ofstream(tool)
      << "#!/bin/sh\n"
         "[ $# -eq 2 ] || [ $# -eq 4 ] || { echo 'Invalid combination of input arguments.' >&2; exit 2; }\n"
         "case \"$*\" in\n"
         "  '"
      << kTelemetry << "') " << telemetry
      << ";;\n"
         "  '--query-compute-apps=pid,gpu_uuid,used_memory --format=csv,noheader,nounits') "
         "printf '"
      << lane_pid
      << ", GPU-aaaa, 20000\\n99999, GPU-bbbb, 5\\n';;\n"
         "  '--query-gpu=index,uuid --format=csv,noheader,nounits') printf '0, GPU-aaaa\\n1, "
         "GPU-bbbb\\n';;\n"
         "  *) echo \"Field \\\"$1\\\" is not a valid field to query.\" >&2; exit 2;;\n"
         "esac\n";
  ::chmod(tool.c_str(), 0700);
  return dir;
}

std::string path_with(const fs::path& first) {
  const char* old = std::getenv("PATH");
  return first.string() + ":" + (old ? old : "/usr/bin:/bin");
}

// The main lane's stand-in: healthy, with a loaded model file. It listens in this process, so the
// process that holds GPU memory for the lane is this test.
void answer_as_lane(const testing::StubRequest& request, testing::StubConnection& c) {
  if (request.target == "/props") {
    c.send_response(200, "application/json", R"({"model_path":"/models/lane-tiny.gguf","n_ctx":4096})");
    return;
  }
  c.send_response(200, "application/json", R"({"status":"ok"})");
}

TEST(SwarmGpuStatus, CardsCarryTheTelemetryAndTheModelTheLaneRunsOnItsGpu) {
  TempDir work;
  testing::StubHttpServer lane(answer_as_lane);
  const fs::path tools = stand_in_nvidia_smi(work.path(),
                                             "printf '1, Tesla T4, 15360, 0, 15360, 0, 40, [N/A]\\n"
                                             "0, NVIDIA RTX 4090, 24564, 20480, 4084, 87, 66, 312.40\\n"
                                             "0, second line of gpu0, 1, 1, 1, 1, 1, 1\\n'",
                                             ::getpid());
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(work.path() / "data", port, lane.port(), {{"PATH", path_with(tools)}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("Headless node running", 20s)) << node.output();

  // The cards, their loads and the lanes' models are for a credential of the device to read.
  auto anonymous = http_get(port, "/api/swarm/gpus", 20s);
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401) << anonymous->body;
  auto reply = owner_get(port, "/api/swarm/gpus", 20s);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  const json status = json::parse(reply->body);
  EXPECT_EQ(status["status"], "ready");
  EXPECT_EQ(status["running_jobs"], 0);
  EXPECT_EQ(status["queued_jobs"], 0);
  ASSERT_EQ(status["gpus"].size(), 2u) << reply->body;
  const json& gpu0 = status["gpus"]["gpu0"];
  EXPECT_EQ(gpu0["name"], "NVIDIA RTX 4090");
  EXPECT_EQ(gpu0["vram_used_mb"], 20480);
  EXPECT_EQ(gpu0["gpu_util"], 87);
  EXPECT_EQ(gpu0["temperature"], 66);
  EXPECT_NEAR(gpu0["power_draw"].get<double>(), 312.4, 0.01);
  EXPECT_EQ(gpu0["telemetry_available"], true);
  EXPECT_EQ(gpu0["loaded_model"], "lane-tiny.gguf") << reply->body;
  EXPECT_EQ(gpu0["loaded_model_verified"], true);
  EXPECT_EQ(gpu0["model_source"], "lane_runtime_truth");
  EXPECT_EQ(gpu0["model_scope"], "chat");
  EXPECT_EQ(gpu0["runtime_port"], lane.port());
  const json& gpu1 = status["gpus"]["gpu1"];
  EXPECT_EQ(gpu1["name"], "Tesla T4");
  EXPECT_EQ(gpu1["power_draw"], 0);
  EXPECT_EQ(gpu1["loaded_model"], nullptr) << "the lane's process holds no memory there";
  EXPECT_EQ(gpu1["runtime_port"], nullptr);

  for (const char* path : {"/swarm/status", "/api/swarm/status", "/swarm/gpus"}) {
    auto same = owner_get(port, path, 20s);
    ASSERT_TRUE(same) << path;
    EXPECT_EQ(json::parse(same->body), status) << path;
  }
}

TEST(SwarmGpuStatus, AHungToolIsKilledAtItsLimitAndTheAnswerStillComes) {
  TempDir work;
  testing::StubHttpServer lane(answer_as_lane);
  const fs::path pid_file = work.path() / "hung.pid";
  const fs::path tools =
      stand_in_nvidia_smi(work.path(), "echo $$ > '" + pid_file.string() + "'; exec tail -f /dev/null", ::getpid());
  const uint16_t port = free_port();
  // The tool's limit is set short: the test shows the kill, not the default wait.
  NodeProcess node(headless_node_env(work.path() / "data", port, lane.port(),
                                     {{"PATH", path_with(tools)}, {"SIVO_NVIDIA_SMI_TIMEOUT_MS", "300"}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("Headless node running", 20s)) << node.output();

  auto reply = owner_get(port, "/api/swarm/status", 30s);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  const json status = json::parse(reply->body);
  // No GPU the driver lists on this machine: the one "local" card.
  ASSERT_TRUE(status["gpus"].contains("local")) << reply->body;
  EXPECT_EQ(status["gpus"].size(), 1u);
  EXPECT_EQ(status["gpus"]["local"]["name"], "Local");

  ASSERT_TRUE(fs::exists(pid_file)) << "the telemetry query was never asked";
  pid_t hung = 0;
  std::ifstream(pid_file) >> hung;
  ASSERT_GT(hung, 0);
  EXPECT_TRUE(wait_until([&] { return ::kill(hung, 0) == -1 && errno == ESRCH; }, 5s))
      << "the hung nvidia-smi outlived its limit";
}

// The swarm page's system panel: the machine's memory, the uptime, and which servers answer (the
// main lane here while its stand-in runs, and not once it has gone).
TEST(SwarmSystemSnapshot, ThePanelShowsTheMachineAndWhichServersAnswer) {
  TempDir work;
  auto lane = std::make_unique<testing::StubHttpServer>(answer_as_lane);
  const uint16_t lane_port = lane->port();
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(work.path() / "data", port, lane_port), work.path());
  ASSERT_TRUE(node.wait_for_line("Headless node running", 20s)) << node.output();

  // The host's facts are the owner's: asked with the node's local key.
  const std::vector<std::pair<std::string, std::string>> owner = {
      {"x-sivo-local-key", read_local_key(work.path() / "data")}};
  auto reply = http_request(port, "GET", "/api/swarm/system", owner, 20s);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  const json snapshot = json::parse(reply->body);
  EXPECT_EQ(snapshot["services"]["app_server"], true);
  EXPECT_EQ(snapshot["services"]["llama_server"], true) << reply->body;
  EXPECT_TRUE(snapshot["services"]["ollama"].is_boolean());
  EXPECT_EQ(snapshot["uptime_str"], "0h 0m");
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t total_kb = 0;
  meminfo >> key >> total_kb;
  ASSERT_EQ(key, "MemTotal:");
  EXPECT_EQ(snapshot["ram_total_mb"], total_kb / 1024);
  EXPECT_LE(snapshot["ram_used_mb"].get<uint64_t>(), total_kb / 1024);
  EXPECT_LE(snapshot["ram_percent"].get<int>(), 100);
  EXPECT_TRUE(snapshot["cpu_percent"].is_number()) << reply->body;
  EXPECT_EQ(snapshot["gpu_percent"], nullptr);
  EXPECT_EQ(snapshot["disk_total_gb"], 0);
  if (snapshot["network"].is_object()) {
    for (const char* field : {"rx_per_sec", "tx_per_sec", "rx_total", "tx_total"})
      EXPECT_TRUE(snapshot["network"][field].is_number()) << field;
  }

  lane.reset();
  auto without_lane = http_request(port, "GET", "/swarm/system", owner, 20s);
  ASSERT_TRUE(without_lane);
  EXPECT_EQ(json::parse(without_lane->body)["services"]["llama_server"], false) << without_lane->body;
}

// The swarm models list needs a credential; it lists the model files of the device under the first
// GPU card, the one the main lane runs marked served and the other with the hint.
TEST(SwarmModelsView, InstalledModelsAreListedUnderTheFirstCardWithWhatTheLaneServes) {
  TempDir work;
  // The lane also lists its model, as llama-server does, so the chat's choice of model sees it.
  testing::StubHttpServer lane([](const testing::StubRequest& request, testing::StubConnection& c) {
    if (request.target == "/v1/models") {
      c.send_response(200, "application/json", R"({"data":[{"id":"lane-tiny.gguf"}]})");
      return;
    }
    answer_as_lane(request, c);
  });
  const fs::path tools = stand_in_nvidia_smi(
      work.path(), "printf '2, Tesla T4, 15360, 0, 15360, 0, 40, 30\\n1, RTX, 8192, 0, 8192, 0, 40, 30\\n'",
      ::getpid());
  const fs::path data = work.path() / "data";
  fs::create_directories(data / "models");
  std::ofstream(data / "models" / "lane-tiny.gguf") << "GGUF lane";
  std::ofstream(data / "models" / "spare-model.gguf") << "GGUF spare";
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, lane.port(), {{"PATH", path_with(tools)}}), work.path());
  ASSERT_TRUE(node.wait_for_line("Headless node running", 20s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());

  auto anonymous = http_get(port, "/api/swarm/models", 20s);
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  auto reply =
      http_request(port, "GET", "/swarm/models/detailed", {{"Authorization", "Bearer " + tokens.owner}}, 30s);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  const json view = json::parse(reply->body);
  ASSERT_TRUE(view["gpus"].contains("gpu1")) << reply->body;
  EXPECT_EQ(view["gpus"].size(), 1u);
  std::map<std::string, json> by_name;
  for (const auto& m : view["gpus"]["gpu1"]["models"]) by_name[m.value("name", "")] = m;
  ASSERT_TRUE(by_name.contains("lane-tiny.gguf")) << reply->body;
  ASSERT_TRUE(by_name.contains("spare-model.gguf")) << reply->body;
  EXPECT_EQ(by_name["lane-tiny.gguf"]["served"], true) << reply->body;
  EXPECT_FALSE(by_name["lane-tiny.gguf"].contains("status_hint"));
  EXPECT_EQ(by_name["spare-model.gguf"]["served"], false);
  EXPECT_EQ(by_name["spare-model.gguf"]["status_hint"],
            "Installed locally, but not loaded by the active runtime.");
  for (const auto& [name, entry] : by_name) EXPECT_FALSE(entry.contains("path")) << name;
  // No model was chosen: the one the lane serves is the one chat uses, and it is marked active.
  EXPECT_EQ(by_name["lane-tiny.gguf"]["active"], true) << reply->body;
  EXPECT_EQ(by_name["spare-model.gguf"]["active"], false) << reply->body;
}

}  // namespace
}  // namespace sivo::e2e
