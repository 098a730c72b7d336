// The node's GPU facts and engine restart as a client sees them, with nvidia-smi replaced by fake
// tools first on the node's PATH: a recorded two-GPU output, a hung tool (answered within its three
// seconds), the operator lane's skip line on a machine without GPUs, the restart route kept to the
// owner, and the system facts and Sivolith release cards made from the same GPUs and model folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder holding an executable `nvidia-smi` with the given shell body.
fs::path fake_tool_folder(const fs::path& work, const std::string& body) {
  const fs::path dir = work / "fake-tools";
  fs::create_directories(dir);
  const fs::path tool = dir / "nvidia-smi";
  std::ofstream(tool) << "#!/bin/sh\n" << body << "\n";
  ::chmod(tool.c_str(), 0700);
  return dir;
}

// A recorded nvidia-smi: the GPU usage query and the GPU inventory query each get their own
// recorded output; any other query fails as a field the tool does not know would.
std::string recorded_nvidia_smi() {
  const fs::path fixtures = fs::path(SIVO_SOURCE_DIR) / "src/lanes/testing/fixtures";
  return "case \"$1\" in\n"
         "  --query-gpu=index,name,memory.total,memory.used,memory.free,utilization.gpu) cat '" +
         (fixtures / "nvidia_smi_query_gpu_usage.csv").string() +
         "';;\n"
         "  --query-gpu=index,name,memory.total,memory.used,memory.free,utilization.gpu,compute_cap) cat '" +
         (fixtures / "nvidia_smi_query_gpu.csv").string() +
         "';;\n"
         "  *) exit 2;;\n"
         "esac";
}

// An engine stand-in: a regular executable that answers --help and otherwise sleeps.
fs::path stand_in_engine(const fs::path& work) {
  const fs::path engine = work / "engine" / "llama-server";
  fs::create_directories(engine.parent_path());
  std::ofstream(engine) << "#!/bin/sh\ncase \"$1\" in --help) echo usage; exit 0;; esac\nexec sleep 60\n";
  ::chmod(engine.c_str(), 0700);
  return engine;
}

std::string path_with(const fs::path& first) {
  const char* old = std::getenv("PATH");
  return first.string() + ":" + (old ? old : "/usr/bin:/bin");
}

// The GPUs come in the order of the tool's lines, with the six fields the route asks for; a short
// line is skipped and a value the tool reports as not available reads as 0.
TEST(GpuRoutes, RecordedGpuOutputIsServedWithItsFieldsInItsOrder) {
  TempDir work;
  const fs::path tools = fake_tool_folder(work.path(), recorded_nvidia_smi());
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(work.path() / "data", port, 0, {{"PATH", path_with(tools)}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("Headless node running", 20s)) << node.output();
  auto reply = owner_get(port, "/api/gpu", 10s);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  const auto body = nlohmann::json::parse(reply->body);
  ASSERT_EQ(body["gpus"].size(), 3u) << reply->body;  // the five-field and the blank line are skipped
  EXPECT_EQ(
      body["gpus"][0],
      nlohmann::json::parse(R"({"free_mb":11776,"index":1,"name":"NVIDIA GeForce RTX 3060","total_mb":12288,
                                      "used_mb":512,"utilization":7,"vendor":"nvidia"})"));
  EXPECT_EQ(
      body["gpus"][1],
      nlohmann::json::parse(R"({"free_mb":23540,"index":0,"name":"NVIDIA GeForce RTX 4090","total_mb":24564,
                                      "used_mb":1024,"utilization":12,"vendor":"nvidia"})"));
  EXPECT_EQ(body["gpus"][2],
            nlohmann::json::parse(R"({"free_mb":15360,"index":3,"name":"Tesla T4","total_mb":15360,
                                      "used_mb":0,"utilization":0,"vendor":"nvidia"})"));
  EXPECT_EQ(body["multi_gpu_supported"], true);
  EXPECT_EQ(body["llama_server"], "stopped");
}

// The system facts carry the setup recommendation made from the same GPUs and this machine's
// memory and the Sivolith seeds found in the node's models folder; the release cards mark the same
// seed, and the family's contract is served to anyone.
TEST(GpuRoutes, SystemInfoAndReleaseCardsFindTheSeedsAndTheGpus) {
  TempDir work;
  const fs::path tools = fake_tool_folder(work.path(), recorded_nvidia_smi());
  const fs::path data = work.path() / "data";
  fs::create_directories(data / "models");
  std::ofstream(data / "models" / "MiniCPM5-1B-Q4_K_M.gguf") << "GGUF seed";
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, 0, {{"PATH", path_with(tools)}}), work.path());
  ASSERT_TRUE(node.wait_for_line("Headless node running", 20s)) << node.output();
  // The host's facts are the owner's: asked with the node's local key.
  auto reply =
      http_request(port, "GET", "/api/system/info", {{"x-sivo-local-key", read_local_key(data)}}, 10s);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  const auto info = nlohmann::json::parse(reply->body);
  ASSERT_EQ(info["gpus"].size(), 2u) << reply->body;
  const auto& profile = info["smart_defaults"]["profile"];
  EXPECT_EQ(profile["vram_mb"], 24564 + 12288) << reply->body;
  EXPECT_EQ(profile["biggest_vram_mb"], 24564);
  EXPECT_EQ(profile["ram_mb"], info["total_memory_mb"]);
  EXPECT_TRUE(info["smart_defaults"]["by_role"].is_object()) << reply->body;
  EXPECT_EQ(info["sivolith_candidates"]["count"], 3);
  EXPECT_EQ(info["sivolith_candidates"]["installed_count"], 1) << reply->body;

  // The release cards see the same seed; they are this device's own, the contract is anyone's.
  const std::string release_path = "/api/sivolith/release?current_model=llama-server/MiniCPM5-1B-Q4_K_M.gguf";
  auto refused = http_get(port, release_path, 10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(nlohmann::json::parse(refused->body)["ok"], false) << refused->body;
  auto release = http_request(port, "GET", release_path, {{"x-sivo-local-key", read_local_key(data)}}, 10s);
  ASSERT_TRUE(release);
  ASSERT_EQ(release->status, 200) << release->body;
  const auto cards = nlohmann::json::parse(release->body);
  EXPECT_EQ(cards["model_store_status"]["current_core"], "sivolith-1b") << release->body;
  EXPECT_EQ(cards["cards"][0]["installed"], true);
  EXPECT_EQ(cards["cards"][1]["installed"], false);
  auto contract = http_get(port, "/api/sivolith/contract", 10s);
  ASSERT_TRUE(contract);
  ASSERT_EQ(contract->status, 200) << contract->body;
  const auto both = nlohmann::json::parse(contract->body);
  EXPECT_EQ(both["machine"]["version"], "2026-07-08.p15.13");
  // The served document is the checked compiled-in contract, with its rules and prompt appendix.
  EXPECT_EQ(both["machine"]["universal_contract"].size(), 11u) << contract->body;
  EXPECT_EQ(both["machine"]["chat_repair_target"]["id"], "ornith_chat_repair");
  EXPECT_EQ(both["machine"]["drives"]["prompts"]["prompt_appendix"].get<std::string>().rfind(
                "Full Sivolith at every size:", 0),
            0u);
  EXPECT_EQ(both["human_markdown"].get<std::string>().rfind("# Sivolith Shared Behavior Contract", 0), 0u);
}

TEST(GpuRoutes, HungToolIsAnsweredWithinItsThreeSeconds) {
  TempDir work;
  const fs::path tools = fake_tool_folder(work.path(), "exec sleep 60");
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(work.path() / "data", port, 0, {{"PATH", path_with(tools)}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("Headless node running", 20s)) << node.output();
  const auto start = std::chrono::steady_clock::now();
  auto reply = owner_get(port, "/api/gpu", 10s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(nlohmann::json::parse(reply->body)["gpus"], nlohmann::json::array());
  // One probe of at most 3 s (a probe the node's own start began may be shared), plus the lane check.
  EXPECT_LT(took, 6s);
}

TEST(GpuRoutes, NoGpuSkipsTheOperatorLaneAndRestartIsTheOwners) {
  TempDir work;
  const fs::path tools = fake_tool_folder(work.path(), "echo 'NVIDIA-SMI has failed' >&2; exit 9");
  const uint16_t port = free_port();
  const fs::path data = work.path() / "data";
  NodeProcess node(headless_node_env(data, port, 0,
                                     {{"PATH", path_with(tools)},
                                      {"SIVO_LLAMA_SERVER_BIN", stand_in_engine(work.path()).string()}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("Headless node running", 20s)) << node.output();
  EXPECT_TRUE(node.wait_for_line(
      "[Sivo] Operator autostart skipped: no usable operator GPU indices from configured=[]", 20s))
      << node.output();

  auto anonymous = http_request(port, "POST", "/api/engine/restart", {});
  ASSERT_TRUE(anonymous);
  EXPECT_NE(anonymous->status, 200) << anonymous->body;
  auto owner =
      http_request(port, "POST", "/api/engine/restart", {{"x-sivo-local-key", read_local_key(data)}});
  ASSERT_TRUE(owner);
  ASSERT_EQ(owner->status, 200) << owner->body;
  EXPECT_EQ(owner->body,
            R"({"detail":"No engine process could be found on that port, so nothing was restarted.",)"
            R"("found_by":"port table","ok":false,"port":)" +
                std::to_string(nlohmann::json::parse(owner->body)["port"].get<int>()) +
                R"(,"stopped_processes":0})");
}

// The capability audit reads the node's own runtime folders and model folder at each request: with
// the image server in the working folder's binaries but no image model, the image stays a gap; a
// model file dropped into the models folder while the node runs makes it ready. The support
// profile answers without a token and refuses a body that is not JSON.
TEST(GpuRoutes, CapabilityAuditAndSupportProfileReadThisInstall) {
  TempDir work;
  const fs::path data = work.path() / "data";
  fs::create_directories(work.path() / "binaries");
  std::ofstream(work.path() / "binaries" / "sd-server") << "x";
  std::ofstream(work.path() / "video-server") << "x";
  const fs::path tools = work.path() / "tools";
  fs::create_directories(tools);
  std::ofstream(tools / "pandoc") << "x";
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, 0, {{"PATH", path_with(tools)}}), work.path());
  ASSERT_TRUE(node.wait_for_line("Headless node running", 20s)) << node.output();

  auto first = owner_get(port, "/api/capabilities/audit", 10s);
  ASSERT_TRUE(first && first->status == 200) << (first ? first->body : "no answer");
  const auto before = nlohmann::json::parse(first->body)["audit"];
  EXPECT_EQ(before["capabilities"]["image"]["bundled_runtime_present"], true) << first->body;
  EXPECT_EQ(before["capabilities"]["image"]["out_of_box_ready"], false) << first->body;
  EXPECT_EQ(before["capabilities"]["video"]["out_of_box_ready"], true) << first->body;
  EXPECT_EQ(before["capabilities"]["documents"]["docx_preview_ready"], true) << first->body;
  EXPECT_EQ(before["gaps"],
            nlohmann::json::array(
                {"Local image generation is not fully bundled on this install yet.",
                 "AI 3D generation is not bundled yet; Rarerorid can still create 3D starter projects.",
                 "The full offline audio stack is not bundled yet."}));

  fs::create_directories(data / "models");
  std::ofstream(data / "models" / "sdxl-lightning-4step.Q8_0.gguf") << "GGUF";
  auto second = owner_get(port, "/api/capabilities/audit", 10s);
  ASSERT_TRUE(second && second->status == 200);
  const auto after = nlohmann::json::parse(second->body)["audit"];
  EXPECT_EQ(after["capabilities"]["image"]["out_of_box_ready"], true) << second->body;
  EXPECT_EQ(after["gaps"].size(), 2u) << second->body;

  const std::vector<std::pair<std::string, std::string>> json_type = {{"Content-Type", "application/json"}};
  auto profile = http_send(port, "POST", "/api/system/support-profile", json_type,
                           R"({"task":"Build a WEBSITE for my bakery"})", 10s);
  ASSERT_TRUE(profile && profile->status == 200) << (profile ? profile->body : "no answer");
  EXPECT_EQ(nlohmann::json::parse(profile->body),
            nlohmann::json::parse(R"({"profile":{"bounded_flow_boost_ready":true,"domain":"build",
              "open_ended_parity_ready":false,"parallel_specialists":["designer"],"primary_surface":"rarerorid",
              "rarerorid_kind":"full_stack","specialists":["coder","designer"]}})"));
  auto no_task = http_send(port, "POST", "/api/system/support-profile", json_type, R"({"task":7})", 10s);
  ASSERT_TRUE(no_task && no_task->status == 200);
  EXPECT_EQ(nlohmann::json::parse(no_task->body)["profile"]["domain"], "general");
  auto broken = http_send(port, "POST", "/api/system/support-profile", json_type, "{task", 10s);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 400) << broken->body;
}

// The GPU facts asked for again and again beside the active model (as the dashboard's performance
// section does) leave the node serving: an answer that released the lanes' shared state once too
// often ended the node within a few dozen requests.
TEST(GpuRoutes, RepeatedGpuAnswersLeaveTheNodeServing) {
  TempDir work;
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(work.path() / "data", port), work.path());
  ASSERT_TRUE(node.wait_for_line("Headless node running", 20s)) << node.output();
  const std::vector<std::pair<std::string, std::string>> owner = {
      {"x-sivo-local-key", read_local_key(work.path() / "data")}};
  for (int round = 0; round < 150; ++round) {
    for (const char* route : {"/api/gpu", "/api/models/active"}) {
      auto reply = http_send(port, "GET", route, owner, "", 10s);
      ASSERT_TRUE(reply) << route << " unanswered in round " << round << "\n" << node.output();
      ASSERT_EQ(reply->status, 200) << route << " " << reply->body;
    }
  }
  auto health = http_get(port, "/health", 10s);
  ASSERT_TRUE(health && health->status == 200) << node.output();
}

// The lane listing compares where a lane's process really holds GPU memory with where it should:
// on a two-GPU machine whose second card is a third of the first on a narrower link, an all-GPU
// lane is expected on the first card only, so a process spread over both drifts, and the node
// says which card its choice skipped; forced to every card, the same process does not drift. The
// lane's process is this test (it holds the main lane port); the stand-in nvidia-smi reports its
// pid on both cards.
TEST(GpuRoutes, AnAllGpuLaneIsExpectedOnTheCardsTheAutomaticChoiceKeeps) {
  TempDir work;
  const std::string pid = std::to_string(::getpid());
  const fs::path tools = fake_tool_folder(
      work.path(),
      "case \"$1\" in\n"
      "  --query-gpu=index,uuid) printf '0, GPU-aaa\\n1, GPU-bbb\\n';;\n"
      "  --query-compute-apps=pid,gpu_uuid,used_memory) printf '" + pid + ", GPU-aaa, 5000\\n" + pid +
          ", GPU-bbb, 3000\\n';;\n"
      "  --query-gpu=index,name,memory.total,pcie.link.gen.current,pcie.link.width.current)\n"
      "    printf '0, NVIDIA GeForce RTX 4090, 24576, 4, 16\\n1, NVIDIA GeForce RTX 4090, 8192, 3, 8\\n';;\n"
      "  *) exit 2;;\n"
      "esac");
  const uint16_t lane = free_port();
  PortHolder lane_process(lane);
  ASSERT_TRUE(lane_process.ok());
  const auto main_lane_of = [&](const std::map<std::string, std::string>& more) {
    std::map<std::string, std::string> env = {{"PATH", path_with(tools)},
                                              {"SIVO_LLAMA_SERVER_BIN", stand_in_engine(work.path()).string()},
                                              {"SIVO_SELF_HEALING_WATCH_PORT", "0"},
                                              // The stand-in is a shell script: a loaded machine
                                              // may take longer than the default to start it.
                                              {"SIVO_NVIDIA_SMI_TIMEOUT_MS", "20000"}};
    env.insert(more.begin(), more.end());
    const uint16_t port = free_port();
    NodeProcess node(headless_node_env(work.path() / "data", port, lane, env), work.path());
    EXPECT_TRUE(node.wait_for_line("Headless node running", 20s)) << node.output();
    auto reply = owner_get(port, "/api/gpu/lanes", 20s);
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no answer");
    nlohmann::json main = reply ? nlohmann::json::parse(reply->body)["lanes"][0] : nlohmann::json();
    // The node's log reaches the test through a pipe: the choice's line may still be on its way.
    if (more.empty()) node.wait_for_line("[GPU] auto multi-GPU selection", 10s);
    return std::make_pair(main, node.output());
  };

  const auto [chosen, said] = main_lane_of({});
  EXPECT_EQ(chosen["port"], lane);
  EXPECT_EQ(chosen["pid"], ::getpid()) << chosen.dump();
  EXPECT_EQ(chosen["actual_gpus"], nlohmann::json::array({0, 1})) << chosen.dump();
  EXPECT_EQ(chosen["actual_vram_mb"], 8000);
  EXPECT_EQ(chosen["configured_combined"], true);
  EXPECT_EQ(chosen["drift_reason"], "configured GPU all, actual GPU(s) G0+G1") << chosen.dump();
  EXPECT_NE(said.find("[GPU] auto multi-GPU selection kept [0] and skipped gpu1 NVIDIA GeForce RTX 4090 "
                      "(8192MB, pcie gen3 x8)"),
            std::string::npos)
      << said;

  const auto [forced, forced_said] = main_lane_of({{"SIVO_GPU_FORCE_INCLUDE_ALL", "1"}, {"SIVO_LLAMA_FORCE_ALL_GPUS", "0"}});
  EXPECT_EQ(forced["drift"], false) << forced.dump();
  EXPECT_EQ(forced_said.find("[GPU] auto multi-GPU selection"), std::string::npos);
}

// A lane added by hand is listed, and a body that is not JSON is refused before the route reads
// it: not answered as a lane without a model, and nothing is added.
TEST(GpuRoutes, AddedLanesAndBodiesThatAreNotJson) {
  TempDir work;
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(work.path() / "data", port, free_port(), {}), work.path());
  ASSERT_TRUE(node.wait_for_line("Headless node running", 20s)) << node.output();
  const std::vector<std::pair<std::string, std::string>> owner = {
      {"x-sivo-local-key", read_local_key(work.path() / "data")}, {"Content-Type", "application/json"}};
  const auto not_json = http_send(port, "POST", "/api/gpu/lanes", owner, "{model: m.gguf");
  ASSERT_TRUE(not_json);
  EXPECT_EQ(not_json->status, 400) << not_json->body;
  EXPECT_TRUE(not_json->body.starts_with("Failed to parse the request body as JSON")) << not_json->body;
  const auto undeclared = http_send(port, "POST", "/api/gpu/lanes", {owner[0]}, R"({"model":"m.gguf","port":18085})");
  ASSERT_TRUE(undeclared);
  EXPECT_EQ(undeclared->status, 415) << undeclared->body;

  const auto added =
      http_send(port, "POST", "/api/gpu/lanes", owner, R"({"model":"m.gguf","port":18085,"device":" GPU:1 "})");
  ASSERT_TRUE(added && added->status == 200) << (added ? added->body : "no answer");
  const auto lane = nlohmann::json::parse(added->body);
  EXPECT_EQ(lane["device"], "gpu:1");
  EXPECT_EQ(lane["status"], "created");
  EXPECT_EQ(lane["id"].get<std::string>().size(), 36u);
  const auto listed = owner_get(port, "/api/gpu/lanes", 20s);
  ASSERT_TRUE(listed && listed->status == 200);
  const auto lanes = nlohmann::json::parse(listed->body)["lanes"];
  const auto ids = std::count_if(lanes.begin(), lanes.end(), [&](const nlohmann::json& l) {
    return l.value("id", "") == lane["id"] && l.value("port", 0) == 18085;
  });
  EXPECT_EQ(ids, 1) << listed->body;
}

}  // namespace
}  // namespace sivo::e2e
