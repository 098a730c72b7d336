#include "app/desktop/bridge.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "lanes/engine_flags.h"
#include "lanes/lane_supervisor.h"
#include "lanes/testing/test_lane_config.h"

namespace sivo::app::desktop {
namespace {

namespace fs = std::filesystem;

void bridge_test_write(const fs::path& path, size_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

struct BridgeFixture {
  sivo::testing::TempDir dir;
  fs::path models = dir.path() / "models";
  BridgeContext context;
  BridgeFixture() {
    fs::create_directories(models);
    context.models_dir = models;
    context.server_port = [] { return uint16_t{18000}; };
  }
};

nlohmann::json lane_args() {
  return {
      {"laneName", "gpu0"}, {"modelFilename", "m.gguf"}, {"gpuIdx", nullptr}, {"nGpuLayers", -1}, {"nCtx", 0},
      {"port", 18081},      {"flashAttn", false}};
}

TEST(Bridge, StartLaneArgumentTable) {
  BridgeFixture f;
  bridge_test_write(f.models / "m.gguf", 10);
  bridge_test_write(f.models / "notes.txt", 10);
  bridge_test_write(f.dir.path() / "outside.gguf", 10);
  struct Case {
    std::string name;
    std::function<void(nlohmann::json&)> change;
    std::string error_has;  // the refusal names this; "lanes are not running" when every check passed
  };
  const std::string passed = "lanes are not running";
  const Case cases[] = {
      {"valid with optional keys absent", [](nlohmann::json&) {}, passed},
      {"negative layers decode", [](nlohmann::json& a) { a["nGpuLayers"] = -1; }, passed},
      {"split and lists",
       [](nlohmann::json& a) {
         a["tensorSplit"] = "0.5,0.5";
         a["visibleGpuIndices"] = {0, 1};
         a["mainGpu"] = 1;
       },
       passed},
      {"nCtx negative", [](nlohmann::json& a) { a["nCtx"] = -1; }, "`nCtx`"},
      {"port too large", [](nlohmann::json& a) { a["port"] = 70000; }, "`port`"},
      {"port not a lane port", [](nlohmann::json& a) { a["port"] = 22; }, "`port`"},
      {"port is the server's", [](nlohmann::json& a) { a["port"] = 18000; }, "`port`"},
      {"missing flashAttn", [](nlohmann::json& a) { a.erase("flashAttn"); }, "`flashAttn`"},
      {"flashAttn not bool", [](nlohmann::json& a) { a["flashAttn"] = 1; }, "`flashAttn`"},
      {"layers beyond i32", [](nlohmann::json& a) { a["nGpuLayers"] = 3000000000LL; }, "`nGpuLayers`"},
      {"lane name with a slash", [](nlohmann::json& a) { a["laneName"] = "../x"; }, "`laneName`"},
      {"lane name too long", [](nlohmann::json& a) { a["laneName"] = std::string(33, 'a'); }, "`laneName`"},
      {"model outside the folder", [](nlohmann::json& a) { a["modelFilename"] = "../outside.gguf"; },
       "`modelFilename`"},
      {"model absolute path",
       [&](nlohmann::json& a) { a["modelFilename"] = (f.dir.path() / "outside.gguf").string(); },
       "`modelFilename`"},
      {"not a model file", [](nlohmann::json& a) { a["modelFilename"] = "notes.txt"; }, "`modelFilename`"},
      {"missing model", [](nlohmann::json& a) { a["modelFilename"] = "none.gguf"; }, "`modelFilename`"},
      {"tensor split with a flag", [](nlohmann::json& a) { a["tensorSplit"] = "1 --rpc x"; },
       "`tensorSplit`"},
      {"gpu list with text", [](nlohmann::json& a) { a["visibleGpuIndices"] = {"0"}; },
       "`visibleGpuIndices`"},
  };
  for (const auto& c : cases) {
    auto args = lane_args();
    c.change(args);
    const auto answer = invoke_bridge_command(f.context, "start_lane", args);
    ASSERT_FALSE(answer.ok) << c.name;
    EXPECT_NE(answer.error.find(c.error_has), std::string::npos) << c.name << ": " << answer.error;
    if (c.error_has != passed) {
      EXPECT_NE(answer.error.find("`start_lane`"), std::string::npos) << c.name;
    }
  }
}

TEST(Bridge, UnknownAndDifferentlyCasedCommandsAreRefusedByName) {
  BridgeFixture f;
  for (std::string_view name : {"GET_SYSTEM_INFO", "plugin:window|set_fullscreen", "open", ""}) {
    const auto answer = invoke_bridge_command(f.context, name, nlohmann::json::object());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, "unknown command `" + std::string(name) + "`");
  }
  EXPECT_EQ(bridge_command_names().size(), 21u);
  for (auto name : bridge_command_names())
    EXPECT_EQ(invoke_bridge_command(f.context, name, nlohmann::json::object()).error.find("unknown command"),
              std::string::npos)
        << name;
}

TEST(Bridge, ModelFilesAndSmallCommands) {
  BridgeFixture f;
  bridge_test_write(f.models / "a.gguf", 1 << 20);
  bridge_test_write(f.models / "b.gguf", 3 << 20);
  bridge_test_write(f.models / "notes.txt", 10);
  bridge_test_write(f.models / "c.GGUF", 10);
  const auto listed = invoke_bridge_command(f.context, "list_models", {});
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.size(), 2u) << listed.value.dump();
  EXPECT_EQ(listed.value[0]["filename"], "b.gguf");
  EXPECT_EQ(listed.value[0]["size_mb"], 3);
  EXPECT_EQ(listed.value[1]["filename"], "a.gguf");

  EXPECT_EQ(invoke_bridge_command(f.context, "get_server_port", {}).value, 18000);
  f.context.server_port = [] { return uint16_t{0}; };
  EXPECT_EQ(invoke_bridge_command(f.context, "get_server_port", {}).value, 0);
  EXPECT_EQ(invoke_bridge_command(f.context, "get_models_dir", {}).value, f.models.string());
  EXPECT_EQ(invoke_bridge_command(f.context, "has_heartbeat_model", {}).value, false);
  EXPECT_TRUE(invoke_bridge_command(f.context, "heartbeat_model_path", {}).value.is_null());
  bridge_test_write(f.models / "Qwen3.5-0.8B-Q4_K_M.gguf", 10);
  EXPECT_EQ(invoke_bridge_command(f.context, "has_heartbeat_model", {}).value, true);
  EXPECT_EQ(invoke_bridge_command(f.context, "heartbeat_model_path", {}).value,
            (f.models / "Qwen3.5-0.8B-Q4_K_M.gguf").string());
  // A folder whose name is not UTF-8 is named with the replacement character, as the listing does.
  const fs::path odd = f.dir.path() / "m\xff";
  bridge_test_write(odd / "Qwen3.5-0.8B-Q4_K_M.gguf", 10);
  BridgeContext odd_context = f.context;
  odd_context.models_dir = odd;
  const std::string shown = (f.dir.path() / "m\uFFFD" / "Qwen3.5-0.8B-Q4_K_M.gguf").string();
  EXPECT_EQ(invoke_bridge_command(odd_context, "heartbeat_model_path", {}).value, shown);
  EXPECT_EQ(invoke_bridge_command(odd_context, "get_models_dir", {}).value, (f.dir.path() / "m\uFFFD").string());

  // Deleting: out of the folder is refused and the file stays; inside it goes.
  bridge_test_write(f.dir.path() / "keep.gguf", 10);
  const auto escape = invoke_bridge_command(f.context, "delete_model", {{"filename", "../keep.gguf"}});
  EXPECT_FALSE(escape.ok);
  EXPECT_EQ(escape.error, "Path traversal blocked");
  EXPECT_TRUE(fs::exists(f.dir.path() / "keep.gguf"));
  bridge_test_write(f.models / "sub" / "x.gguf", 10);
  EXPECT_TRUE(invoke_bridge_command(f.context, "delete_model", {{"filename", "sub/x.gguf"}}).ok);
  EXPECT_FALSE(fs::exists(f.models / "sub" / "x.gguf"));
  EXPECT_FALSE(invoke_bridge_command(f.context, "delete_model", {{"filename", "none.gguf"}}).ok);
  // The emptied subfolder and the models folder are folders, not models: they stay.
  for (const char* folder : {"sub", ".", "sub/.."}) {
    const auto refused = invoke_bridge_command(f.context, "delete_model", {{"filename", folder}});
    EXPECT_FALSE(refused.ok) << folder;
  }
  EXPECT_TRUE(fs::is_directory(f.models / "sub"));
  EXPECT_TRUE(fs::is_directory(f.models));
  EXPECT_NE(invoke_bridge_command(f.context, "delete_model", {}).error.find("`filename`"), std::string::npos);

  // Without a node the lane reads answer plainly.
  EXPECT_EQ(invoke_bridge_command(f.context, "get_all_lane_statuses", {}).value, nlohmann::json::array());
  const auto gpu0 = invoke_bridge_command(f.context, "get_llama_status", {}).value;
  EXPECT_EQ(gpu0["port"], 18080);
  EXPECT_EQ(gpu0["running"], false);
  EXPECT_EQ(gpu0["lane_name"], "gpu0");
  // The page reads a lane's status with its keys in their declared order, as the window sends it.
  EXPECT_EQ(gpu0.dump(), R"({"running":false,"port":18080,"url":"http://127.0.0.1:18080","model_path":null,)"
                         R"("healthy":false,"lane_name":"gpu0","gpu_idx":null})");
  EXPECT_EQ(invoke_bridge_command(f.context, "is_llama_server_available", {}).value, false);
}

// The download command hands its arguments to the node's download and its progress records to
// the page as "download-progress" events; its failure text rejects the page's call.
TEST(Bridge, DownloadModelRelaysProgressAndFailures) {
  BridgeFixture f;
  const auto before_start =
      invoke_bridge_command(f.context, "download_model", {{"url", "u"}, {"filename", "f"}});
  EXPECT_FALSE(before_start.ok);
  EXPECT_NE(before_start.error.find("not started"), std::string::npos);

  std::vector<std::pair<std::string, std::string>> sent;
  f.context.emit = [&](const std::string& event, const std::string& payload) {
    sent.emplace_back(event, payload);
  };
  std::pair<std::string, std::string> asked;
  f.context.download_model = [&](const std::string& url, const std::string& filename,
                                 DownloadProgressEmit emit) {
    asked = {url, filename};
    nlohmann::ordered_json record;
    record["filename"] = filename;
    record["done"] = true;
    emit(record);
    return filename == "bad.gguf" ? std::optional<std::string>("model filenames must be safe relative paths")
                                  : std::nullopt;
  };
  const auto ok =
      invoke_bridge_command(f.context, "download_model", {{"url", "https://hub/x"}, {"filename", "a.gguf"}});
  EXPECT_TRUE(ok.ok);
  EXPECT_TRUE(ok.value.is_null());
  EXPECT_EQ(asked, (std::pair<std::string, std::string>{"https://hub/x", "a.gguf"}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "download-progress");
  EXPECT_EQ(sent[0].second, R"({"filename":"a.gguf","done":true})");

  const auto bad = invoke_bridge_command(f.context, "download_model",
                                         {{"url", "https://hub/x"}, {"filename", "bad.gguf"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "model filenames must be safe relative paths");
  EXPECT_NE(
      invoke_bridge_command(f.context, "download_model", {{"url", 3}, {"filename", "a"}}).error.find("`url`"),
      std::string::npos);
}

TEST(Bridge, MediaRuntimeStartDecodesItsOptionalPort) {
  BridgeFixture f;
  struct Case {
    const char* name;
    nlohmann::json args;
    std::string error_has;  // "not started" when the arguments decoded and the body ran
  };
  const std::string decoded = "not started";
  const Case cases[] = {
      {"port missing", {{"modelFilename", "m.safetensors"}}, decoded},
      {"port null", {{"modelFilename", "m.safetensors"}, {"port", nullptr}}, decoded},
      {"port given", {{"modelFilename", "m.safetensors"}, {"port", 18091}}, decoded},
      {"model missing", {{"port", 18091}}, "`modelFilename`"},
      {"port beyond u16", {{"modelFilename", "m.safetensors"}, {"port", 70000}}, "`port`"},
      {"port negative", {{"modelFilename", "m.safetensors"}, {"port", -1}}, "`port`"},
      {"port as text", {{"modelFilename", "m.safetensors"}, {"port", "18091"}}, "`port`"},
  };
  for (const auto& c : cases) {
    const auto answer = invoke_bridge_command(f.context, "start_media_runtime", c.args);
    ASSERT_FALSE(answer.ok) << c.name;
    EXPECT_NE(answer.error.find(c.error_has), std::string::npos) << c.name << ": " << answer.error;
    if (c.error_has != decoded) {
      EXPECT_NE(answer.error.find("`start_media_runtime`"), std::string::npos) << c.name;
    }
  }
}

TEST(Bridge, SystemInfoSkipsReservedLanePorts) {
  BridgeFixture f;
  const auto info = invoke_bridge_command(f.context, "get_system_info", {});
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.value["has_cuda"], false);
  ASSERT_EQ(info.value["lane_recommendations"].size(), 1u);
  EXPECT_EQ(info.value["lane_recommendations"][0]["lane_name"], "cpu");
  EXPECT_EQ(info.value["lane_recommendations"][0]["port"], 18090);
  EXPECT_GE(info.value["cpu_cores"].get<int>(), 1);
}

// The optional features the last lane launch found missing in the engine are reported.
TEST(Bridge, SystemInfoNamesTheEnginesMissingFeatures) {
  BridgeFixture f;
  std::vector<std::string> args, log;
  const lanes::FlagProbe lacks_all = [](std::string_view) { return false; };
  lanes::append_optional_features("/x/llama-server", "gpu0", std::nullopt, lacks_all, args, log, nullptr);
  const auto info = invoke_bridge_command(f.context, "get_system_info", {});
  ASSERT_TRUE(info.ok);
  const nlohmann::json missing = info.value["missing_engine_features"];
  ASSERT_EQ(missing.size(), 4u) << missing;
  EXPECT_EQ(missing[0], "checkpointed prefill spacing (--checkpoint-min-step)");

  const lanes::FlagProbe has_all = [](std::string_view) { return true; };
  lanes::append_optional_features("/x/llama-server", "gpu0", std::nullopt, has_all, args, log, nullptr);
  EXPECT_EQ(invoke_bridge_command(f.context, "get_system_info", {}).value["missing_engine_features"],
            nlohmann::json::array());
}

// A registry of two chat models: one for a GPU with `gpu_min_vram_mb` free, one for any machine
// with `min_ram_mb` of memory.
std::string chat_registry(uint64_t gpu_min_vram_mb, uint64_t min_ram_mb) {
  auto model = [](const char* id, uint64_t min_ram, uint64_t min_vram, const char* reason) {
    return nlohmann::json{
        {"id", id},          {"role", "chat"},          {"model_id", std::string(id) + "-model"},
        {"download_id", id}, {"min_ram_mb", min_ram},   {"min_vram_mb", min_vram},
        {"reason", reason},  {"no_fit_message", "none"}};
  };
  return nlohmann::json{{"version", "test-1"},
                        {"models",
                         {model("gpu-pick", min_ram_mb, gpu_min_vram_mb, "registry: fits the GPU"),
                          model("cpu-pick", min_ram_mb, 0, "registry: fits the memory")}}}
      .dump();
}

// The recommendations come from the smart-defaults registry when it has a chat model that fits the
// place (a GPU lane by its free memory, the processor lane by free RAM), else from the fixed table.
TEST(Bridge, SystemInfoRecommendsTheRegistrysChatModelThatFits) {
  BridgeFixture f;
  MapEnv env;
  f.context.env = &env;
  lanes::LaneConfig config = lanes::testing::test_lane_config(f.dir.path(), &env);
  config.detect_gpus = [] {
    return std::vector<lanes::GpuInfo>{{"Big GPU", 24576, 20000, 89, true},
                                       {"Small GPU", 8192, 4096, 75, true}};
  };
  f.context.lanes = std::make_shared<lanes::LaneSupervisor>(std::move(config));
  struct Case {
    const char* name;
    uint64_t gpu_min_vram_mb, min_ram_mb;
    std::string gpu0, gpu0_reason, gpu1, cpu;  // cpu "": the table's pick, which depends on this machine
    std::string machine, machine_reason;
  };
  const Case cases[] = {
      {"registry", 10000, 1, "gpu-pick-model", "19GB free VRAM — registry: fits the GPU", "cpu-pick-model",
       "cpu-pick-model", "gpu-pick-model", "registry: fits the GPU"},
      {"nothing fits", 100000000, 100000000, "qwen3.5-14b", "19GB free VRAM — good fit for your GPU VRAM",
       "qwen3.5-2b", "", "qwen3.5-14b", "good fit for your GPU VRAM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = f.dir.path() / (std::string(c.name) + ".json");
    std::ofstream(file) << chat_registry(c.gpu_min_vram_mb, c.min_ram_mb);
    env.set("SIVO_SMART_DEFAULTS_REGISTRY", file.string());
    const auto info = invoke_bridge_command(f.context, "get_system_info", {});
    ASSERT_TRUE(info.ok) << info.error;
    const auto& lanes_json = info.value["lane_recommendations"];
    ASSERT_EQ(lanes_json.size(), 3u) << info.value;
    EXPECT_EQ(lanes_json[0]["recommended_model_id"], c.gpu0);
    EXPECT_EQ(lanes_json[0]["recommendation_reason"], c.gpu0_reason);
    EXPECT_EQ(lanes_json[1]["recommended_model_id"], c.gpu1);
    if (!c.cpu.empty()) {
      EXPECT_EQ(lanes_json[2]["recommended_model_id"], c.cpu);
    }
    EXPECT_EQ(info.value["recommended_model_id"], c.machine);
    EXPECT_EQ(info.value["recommendation_reason"], c.machine_reason);
  }
  f.context.lanes->shutdown();
}

// The machine-wide pick is sized for the default GPUs after their reserve: the sum when the model
// is split over two or more, else the largest one.
TEST(Bridge, SystemInfoSizesTheMachinePickForTheDefaultGpus) {
  BridgeFixture f;
  MapEnv env;
  f.context.env = &env;
  const auto file = f.dir.path() / "none-fits.json";
  std::ofstream(file) << chat_registry(100000000, 100000000);
  env.set("SIVO_SMART_DEFAULTS_REGISTRY", file.string());
  struct Case {
    const char* name;
    std::vector<lanes::GpuInfo> gpus;
    nlohmann::json split;
    std::string machine;
    bool flash;
  };
  const Case cases[] = {
      // 12100 MiB free less its 363 MiB reserve is below the 12000 of the larger model.
      {"one GPU", {{"Card", 12288, 12100, 89, true}}, nullptr, "qwen3.5-4b", true},
      // Two cards of 10670 usable each hold a model of the 20000 row between them.
      {"two shared GPUs", {{"A", 12288, 11000, 89, true}, {"B", 12288, 11000, 75, false}}, "0.5,0.5",
       "qwen3.5-14b", false},
      // The 1024 MiB card is not a default GPU: the model is not split and the big card alone counts.
      {"one default of two", {{"A", 24576, 24000, 89, true}, {"B", 1024, 1024, 75, true}}, nullptr, "qwen3.5-14b",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lanes::LaneConfig config = lanes::testing::test_lane_config(f.dir.path(), &env);
    config.detect_gpus = [gpus = c.gpus] { return gpus; };
    f.context.lanes = std::make_shared<lanes::LaneSupervisor>(std::move(config));
    const auto info = invoke_bridge_command(f.context, "get_system_info", {});
    ASSERT_TRUE(info.ok) << info.error;
    EXPECT_EQ(info.value["recommended_tensor_split"], c.split);
    EXPECT_EQ(info.value["recommended_model_id"], c.machine);
    EXPECT_EQ(info.value["recommended_flash_attn"], c.flash);
    EXPECT_EQ(info.value["recommended_n_gpu_layers"], -1);
    f.context.lanes->shutdown();
  }
}

// The processor count is what this process may run on, so a node pinned to one core says 1.
TEST(Bridge, SystemInfoCountsTheCoresThisProcessMayUse) {
  BridgeFixture f;
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(before), &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &one);
      break;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
  const auto info = invoke_bridge_command(f.context, "get_system_info", {});
  ASSERT_EQ(::sched_setaffinity(0, sizeof(before), &before), 0);
  ASSERT_TRUE(info.ok) << info.error;
  EXPECT_EQ(info.value["cpu_cores"], 1);
  EXPECT_NE(info.value["lane_recommendations"].back()["device_name"].get<std::string>().find("(1 cores, "),
            std::string::npos);

  const std::pair<const char*, uint64_t> lists[] = {
      {"0-3", 4}, {"0-3,8,10-11\n", 7}, {"0", 1}, {"", 0}, {"3-1", 0}, {"x,2", 1}, {"0-x", 0}};
  for (const auto& [list, count] : lists) EXPECT_EQ(count_cpu_list(list), count) << list;
}

TEST(Bridge, GpuLanePortsPassOverTheNodesOwnPorts) {
  struct Case {
    size_t gpus;
    std::vector<uint16_t> ports;
  };
  const Case cases[] = {
      {0, {}},
      {1, {18080}},
      {2, {18080, 18081}},
      {3, {18080, 18081, 18083}},
      {10, {18080, 18081, 18083, 18084, 18085, 18086, 18087, 18088, 18089, 18100}},
  };
  for (const auto& c : cases) EXPECT_EQ(gpu_lane_ports(c.gpus), c.ports) << c.gpus;
}

TEST(Bridge, ValueChecks) {
  EXPECT_TRUE(valid_lane_name("gpu0"));
  EXPECT_TRUE(valid_lane_name("A_b-9"));
  EXPECT_FALSE(valid_lane_name(""));
  EXPECT_FALSE(valid_lane_name("a b"));
  EXPECT_TRUE(valid_tensor_split(""));
  EXPECT_TRUE(valid_tensor_split("0.6,0.4"));
  EXPECT_FALSE(valid_tensor_split("1;2"));
  EXPECT_TRUE(valid_lane_port(18080, 18000));
  EXPECT_FALSE(valid_lane_port(18080, 18080));
  EXPECT_FALSE(valid_lane_port(18079, 18000));
  EXPECT_FALSE(valid_lane_port(18200, 18000));
}

}  // namespace
}  // namespace sivo::app::desktop
