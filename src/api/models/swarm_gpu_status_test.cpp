// The swarm GPU cards from nvidia-smi's telemetry, from the driver's GPU list when the tool cannot
// report (with the reason), and with the lanes' models laid over them.
#include "api/models/swarm_gpu_status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.h"

namespace sivo::api::models {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sivo::testing::TempDir;

const std::string kFormat = "--format=csv,noheader,nounits";

// A runner answering each argument list it knows; any other list is a fault of the caller.
struct ScriptedSmi {
  std::map<std::vector<std::string>, Result<lanes::NvidiaSmiOutput>> answers;
  std::vector<std::vector<std::string>> seen;
  NvidiaSmiRun runner() {
    return [this](const std::vector<std::string>& args) -> Result<lanes::NvidiaSmiOutput> {
      seen.push_back(args);
      auto it = answers.find(args);
      if (it == answers.end()) {
        ADD_FAILURE() << "unexpected nvidia-smi arguments";
        return fail("unexpected");
      }
      return it->second;
    };
  }
};

std::vector<std::string> telemetry_args() { return {std::string(kGpuTelemetryQuery), kFormat}; }
std::vector<std::string> minor_args(int minor) {
  return {"-i", std::to_string(minor), std::string(kGpuTelemetryQuery), kFormat};
}

void driver_gpu(const fs::path& root, const std::string& folder, const std::string& info) {
  fs::create_directories(root / folder);
  std::ofstream(root / folder / "information") << info;
}

TEST(SwarmGpuStatus, TelemetryRowsBecomeCardsOrderedByTheirKeys) {
  const auto rows = parse_gpu_telemetry_rows(
      "0, RTX A, 24576, 1024, 23552, 12, 41, 85.50\n"
      "0, RTX duplicate, 1, 1, 1, 1, 1, 1\n"
      "x, not a gpu, 1, 1, 1, 1, 1, 1\n"
      "3, short, 1, 1\n"
      "10, RTX B, 8192, 0, 8192, 0, 30, [N/A]\n"
      "2, RTX C, [N/A], 5, 6, [N/A], 7, 60\n");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].name, "RTX A");
  EXPECT_FLOAT_EQ(rows[0].power_draw, 85.5F);
  EXPECT_EQ(rows[2].index, 10u);
  EXPECT_FLOAT_EQ(rows[2].power_draw, 0.0F);
  EXPECT_EQ(rows[3].vram_total_mb, 0u);
  EXPECT_EQ(rows[3].gpu_util, 0u);
  EXPECT_EQ(rows[3].temperature, 7u);

  ScriptedSmi smi;
  smi.answers[telemetry_args()] = lanes::NvidiaSmiOutput{
      0, "0, RTX A, 24576, 1024, 23552, 12, 41, 85.50\n0, RTX duplicate, 1, 1, 1, 1, 1, 1\n"
         "10, RTX B, 8192, 0, 8192, 0, 30, [N/A]\n2, RTX C, 1, 1, 0, 3, 7, 60\n",
      ""};
  SwarmGpuStatusInputs in{.running_jobs = 2, .queued_jobs = 1};
  in.nvidia_smi = smi.runner();
  in.proc_gpus = "/nonexistent";
  // Two lanes on GPU 0: the later one shows; a lane on a GPU without a card adds nothing.
  in.assignments = {{.model = "a.gguf", .role = "chat", .gpu_index = 0, .port = 8080},
                    {.model = "b.gguf", .role = "operator", .gpu_index = 0, .port = 8081},
                    {.model = "c.gguf", .role = "extra", .gpu_index = 5, .port = 8090}};
  const json status = swarm_gpu_status(in);
  EXPECT_EQ(status["status"], "ready");
  EXPECT_EQ(status["running_jobs"], 2);
  EXPECT_EQ(status["queued_jobs"], 1);
  std::vector<std::string> keys;
  for (const auto& [key, card] : status["gpus"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"gpu0", "gpu10", "gpu2"})) << status.dump();
  const json& gpu0 = status["gpus"]["gpu0"];
  EXPECT_EQ(gpu0["name"], "RTX A") << "the first line of an index is kept";
  EXPECT_EQ(gpu0["loaded_model"], "b.gguf");
  EXPECT_EQ(gpu0["model_scope"], "operator");
  EXPECT_EQ(gpu0["runtime_port"], 8081);
  EXPECT_EQ(gpu0["model_source"], "lane_runtime_truth");
  EXPECT_EQ(gpu0["loaded_model_verified"], true);
  EXPECT_EQ(gpu0["telemetry_available"], true);
  EXPECT_FALSE(gpu0.contains("degraded_reason"));
  const json& gpu10 = status["gpus"]["gpu10"];
  EXPECT_EQ(gpu10["power_draw"], 0);
  EXPECT_EQ(gpu10["telemetry_available"], true);
  EXPECT_EQ(gpu10["loaded_model"], nullptr);
  EXPECT_EQ(gpu10["runtime_port"], nullptr);
  EXPECT_EQ(gpu10["loaded_model_verified"], false);
  EXPECT_EQ(smi.seen.size(), 1u) << "the driver's list is not read when the tool reports";
}

TEST(SwarmGpuStatus, NoGpuGivesTheLocalCardOnly) {
  TempDir dir;
  ScriptedSmi smi;
  smi.answers[telemetry_args()] = fail("No such file or directory");
  SwarmGpuStatusInputs in;
  in.nvidia_smi = smi.runner();
  in.proc_gpus = dir.path() / "gpus";
  const json status = swarm_gpu_status(in);
  EXPECT_EQ(status["gpus"], (json{{"local",
                                   {{"cpu_util", nullptr},
                                    {"gpu_util", nullptr},
                                    {"loaded_model", nullptr},
                                    {"loaded_model_verified", false},
                                    {"name", "Local"},
                                    {"online", true},
                                    {"power_draw", 0},
                                    {"temperature", 0},
                                    {"vram_free_mb", 0},
                                    {"vram_total_mb", 0},
                                    {"vram_used_mb", 0}}}}));
}

// The driver lists GPUs the telemetry query could not: each is asked alone, and a GPU it still
// cannot read keeps a card that says why.
TEST(SwarmGpuStatus, DriverListedGpusAreAskedOneByOneAndKeepACardWithTheReason) {
  TempDir dir;
  const fs::path gpus = dir.path() / "gpus";
  driver_gpu(gpus, "0000:02:00.0",
             "Model: \t RTX Two\nIRQ: 90\nGPU UUID: GPU-two\nDevice Minor: 2\nBus Location: 0000:02:00.0\n");
  driver_gpu(gpus, "0000:01:00.0", "Model: RTX One\nGPU UUID: GPU-one\nDevice Minor: 1\nBus Location: 0000:01:00.0\n");
  driver_gpu(gpus, "0000:00:00.0", "Model:\nDevice Minor: 0\n");
  driver_gpu(gpus, "0000:09:00.0", "Model: no minor\nDevice Minor: x\n");
  driver_gpu(gpus, "0000:05:00.0", "Model: RTX Five\nDevice Minor: 5\n");
  const auto listed = read_proc_nvidia_gpus(gpus);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].device_minor, 0u);
  EXPECT_EQ(listed[2].model, "RTX Two");
  EXPECT_EQ(listed[2].gpu_uuid, "GPU-two");

  ScriptedSmi smi;
  smi.answers[telemetry_args()] = lanes::NvidiaSmiOutput{9, "", "No devices were found"};
  smi.answers[minor_args(0)] = fail("nvidia-smi timed out after 3s");
  smi.answers[minor_args(1)] = lanes::NvidiaSmiOutput{0, "1, RTX One, 100, 10, 90, 4, 50, 20.5\n", ""};
  smi.answers[minor_args(2)] = lanes::NvidiaSmiOutput{
      18, "Failed to initialize NVML: Driver/library version mismatch\n", "NVML library version: 550.1\n"};
  smi.answers[minor_args(5)] = lanes::NvidiaSmiOutput{3, " \n", ""};
  SwarmGpuStatusInputs in;
  in.nvidia_smi = smi.runner();
  in.proc_gpus = gpus;
  in.driver_version = dir.path() / "version";
  std::ofstream(in.driver_version) << "NVRM version: something else\n";
  const json cards = swarm_gpu_status(in)["gpus"];
  ASSERT_EQ(cards.size(), 4u) << cards.dump();
  EXPECT_EQ(cards["gpu0"]["name"], "NVIDIA GPU 0");
  EXPECT_EQ(cards["gpu0"]["degraded_reason"], "GPU present; telemetry unavailable: nvidia-smi timed out after 3s");
  EXPECT_EQ(cards["gpu0"]["telemetry_available"], false);
  EXPECT_FALSE(cards["gpu0"].contains("uuid"));
  EXPECT_EQ(cards["gpu1"]["uuid"], "GPU-one");
  EXPECT_EQ(cards["gpu1"]["bus"], "0000:01:00.0");
  EXPECT_EQ(cards["gpu1"]["vram_used_mb"], 10);
  EXPECT_EQ(cards["gpu1"]["telemetry_available"], true);
  EXPECT_EQ(cards["gpu2"]["degraded_reason"],
            "NVIDIA telemetry unavailable: nvidia-smi reports a driver/library mismatch against NVML userspace "
            "550.1. Reboot after the driver update, or stop GPU jobs and reload the NVIDIA modules.");
  EXPECT_EQ(cards["gpu2"]["uuid"], "GPU-two");
  EXPECT_EQ(cards["gpu2"]["vram_total_mb"], 0);
  EXPECT_EQ(cards["gpu5"]["degraded_reason"],
            "GPU present; telemetry unavailable because nvidia-smi returned no data.");
}

TEST(SwarmGpuStatus, MismatchReasonsNameWhatIsKnown) {
  TempDir dir;
  const fs::path with_kernel = dir.path() / "with";
  const fs::path without = dir.path() / "without";
  std::ofstream(with_kernel) << "NVRM version: NVIDIA UNIX x86_64 Kernel Module  555.42,  Thu Jan 1\nGCC version\n";
  std::ofstream(without) << "GCC version: 12\n";
  const std::string mismatch = "Failed to initialize NVML: Driver/library version mismatch";
  struct Case {
    std::string said;
    fs::path version;
    std::string reason;
  };
  const Case cases[] = {
      {mismatch, without,
       "NVIDIA telemetry unavailable: nvidia-smi reports a driver/library mismatch. Reboot after the driver "
       "update, or stop GPU jobs and reload the NVIDIA modules."},
      {mismatch, with_kernel,
       "NVIDIA telemetry unavailable: nvidia-smi reports a driver/library mismatch while the loaded kernel "
       "module is 555.42. Reboot after the driver update, or stop GPU jobs and reload the NVIDIA modules."},
      {mismatch + "\nnvml LIBRARY version :  550.1 \n", with_kernel,
       "NVIDIA telemetry unavailable: loaded kernel module 555.42 does not match NVML userspace 550.1. Reboot "
       "after the driver update, or stop GPU jobs and reload the NVIDIA modules before relying on VRAM/util "
       "telemetry."},
      {mismatch + "\nNVML library version:\n", dir.path() / "missing",
       "NVIDIA telemetry unavailable: nvidia-smi reports a driver/library mismatch. Reboot after the driver "
       "update, or stop GPU jobs and reload the NVIDIA modules."},
      {"Unable to determine the device handle", without,
       "GPU present; telemetry unavailable: Unable to determine the device handle"},
      {"", without, "GPU present; telemetry unavailable because nvidia-smi returned no data."},
  };
  for (const Case& c : cases) EXPECT_EQ(telemetry_failure_reason(c.said, c.version), c.reason) << c.said;
}

// The models list: the catalogue without file paths, the Ollama models it does not name exactly,
// each marked served, active or with the hint that it is installed but not loaded, under the first
// GPU card.
TEST(SwarmModelsView, CatalogueAndOllamaModelsAreMarkedAndPlacedUnderTheFirstCard) {
  std::vector<json> catalogue = {json{{"name", "tiny.gguf"}, {"path", "/models/tiny.gguf"}, {"size", 10}},
                                 json{{"name", "spare.gguf"}, {"path", "/models/spare.gguf"}, {"size", 20}},
                                 json{{"name", "qwen3.5:9b"}}, json("not an object")};
  const json tags{{"models",
                   {json{{"name", "qwen3.5:9b"}, {"size", 1}}, json{{"name", "Qwen3.5:9B"}, {"size", 7}},
                    json{{"name", ""}}, json{{"name", "llama3:8b"}, {"size", "big"}}, json(5)}}};
  std::vector<json> models = swarm_models_list(catalogue, tags);
  ASSERT_EQ(models.size(), 6u);
  EXPECT_FALSE(models[0].contains("path"));
  EXPECT_EQ(models[4], (json{{"name", "Qwen3.5:9B"}, {"size", 7}})) << "a name written differently is listed again";
  EXPECT_EQ(models[5], (json{{"name", "llama3:8b"}, {"size", 0}}));
  EXPECT_EQ(swarm_models_list(catalogue, std::nullopt).size(), 4u);

  mark_swarm_models(models, {"tiny.gguf"}, "tiny.gguf");
  EXPECT_EQ(models[0]["served"], true);
  EXPECT_EQ(models[0]["active"], true);
  EXPECT_FALSE(models[0].contains("status_hint"));
  EXPECT_EQ(models[1]["served"], false);
  EXPECT_EQ(models[1]["status_hint"], "Installed locally, but not loaded by the active runtime.");
  EXPECT_EQ(models[3], json("not an object"));
  std::vector<json> remote = {json{{"name", "openai/gpt-x"}}};
  mark_swarm_models(remote, {}, "");
  EXPECT_FALSE(remote[0].contains("status_hint")) << "a provider's model is not a local one";

  struct Case {
    json status;
    std::string card;
  };
  const Case cases[] = {{json{{"gpus", {{"gpu3", json::object()}}}}, "gpu3"},
                        {json{{"gpus", {{"gpu10", json::object()}, {"gpu0", json::object()}, {"gpu2", json::object()}}}},
                         "gpu0"},
                        {json{{"gpus", json::object()}}, "local"},
                        {json::object(), "local"}};
  for (const Case& c : cases)
    EXPECT_EQ(swarm_models_answer(c.status, {json{{"name", "m"}}}),
              (json{{"gpus", {{c.card, {{"models", {json{{"name", "m"}}}}}}}}}))
        << c.status.dump();
}

}  // namespace
}  // namespace sivo::api::models
