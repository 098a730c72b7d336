// Model files and folders, the GGUF metadata reader on real and broken files, and the parsers of
// the GPU tools' recorded outputs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "core/testing/temp_dir.h"
#include "core/testing/write_file.h"
#include "lanes/chat_template_tools.h"
#include "lanes/gguf_metadata.h"
#include "lanes/gpu_inventory.h"
#include "lanes/gpu_selection.h"
#include "lanes/model_files.h"
#include "lanes/model_folders.h"
#include "lanes/model_switch.h"
#include "lanes/testing/llama_assets.h"

namespace sivo::lanes {
namespace {

namespace fs = std::filesystem;
using sivo::testing::write_file;

// A minimal GGUF (version 3) writer for metadata-only files.
class GgufBuilder {
 public:
  GgufBuilder& u32(const std::string& key, uint32_t v) { return kv(key, 4, raw(v)); }
  GgufBuilder& str(const std::string& key, const std::string& v) { return kv(key, 8, string(v)); }
  GgufBuilder& i32_array(const std::string& key, const std::vector<int32_t>& v) {
    std::string body = raw(uint32_t{5}) + raw(uint64_t{v.size()});
    for (int32_t x : v) body += raw(x);
    return kv(key, 9, body);
  }
  std::string bytes(uint32_t version = 3) const {
    return std::string("GGUF") + raw(version) + raw(uint64_t{0}) + raw(uint64_t{count_}) + pairs_;
  }

 private:
  template <class T>
  static std::string raw(T v) {
    std::string s(sizeof v, '\0');
    std::memcpy(s.data(), &v, sizeof v);
    return s;
  }
  static std::string string(const std::string& v) { return raw(uint64_t{v.size()}) + v; }
  GgufBuilder& kv(const std::string& key, uint32_t type, const std::string& value) {
    pairs_ += string(key) + raw(type) + value;
    ++count_;
    return *this;
  }
  std::string pairs_;
  uint64_t count_ = 0;
};

GgufBuilder llama_like() {
  return GgufBuilder()
      .str("general.architecture", "llama")
      .u32("llama.block_count", 32)
      .u32("llama.attention.head_count", 32)
      .u32("llama.attention.head_count_kv", 8)
      .u32("llama.embedding_length", 4096);
}

TEST(GgufMetadata, GeometryFromWrittenFiles) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<uint64_t> want;
  } cases[] = {
      {"llama style", llama_like().bytes(), 69632},
      {"hybrid interval 4 of 48 blocks",
       GgufBuilder()
           .str("general.architecture", "h")
           .u32("h.block_count", 48)
           .u32("h.attention.head_count", 32)
           .u32("h.attention.head_count_kv", 8)
           .u32("h.embedding_length", 4096)
           .u32("h.full_attention_interval", 4)
           .bytes(),
       12 * 2176},
      {"per-layer kv heads",
       GgufBuilder()
           .str("general.architecture", "p")
           .u32("p.block_count", 6)
           .u32("p.attention.head_count", 32)
           .u32("p.embedding_length", 4096)
           .i32_array("p.attention.head_count_kv", {0, 0, 8, 0, 0, 8})
           .bytes(),
       2 * 2176},
      {"uneven per-layer kv heads",
       GgufBuilder()
           .str("general.architecture", "p")
           .u32("p.block_count", 2)
           .u32("p.attention.head_count", 32)
           .u32("p.embedding_length", 4096)
           .i32_array("p.attention.head_count_kv", {4, 8})
           .bytes(),
       std::nullopt},
      {"version 4", llama_like().bytes(4), std::nullopt},
      {"ggml magic", "GGML" + llama_like().bytes().substr(4), std::nullopt},
      {"truncated", llama_like().bytes().substr(0, 60), std::nullopt},
      {"no architecture", GgufBuilder().u32("llama.block_count", 2).bytes(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.path() / "m.gguf";
    write_file(p, c.bytes);
    auto kept = read_gguf_metadata(p);
    std::optional<uint64_t> got = kept ? kv_bytes_from_metadata(*kept) : std::nullopt;
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(estimate_kv_bytes_per_token(p, "unknown", 100), c.want.value_or(17408));
  }
}

// The lane's chat template follows the model file's own: ours only for ChatML turns without tools.
// The cache reads a file once while it stays as it was, and again once it changes: a model file
// replaced under the same name (another size, or the same size written later) gives its own
// metadata, never the old file's.
TEST(GgufMetadata, TheCacheReadsAFileAgainOnlyOnceItChanged) {
  testing::TempDir dir;
  const fs::path p = dir.path() / "m.gguf";
  const auto blocks = [](const std::shared_ptr<const GgufKept>& kept) {
    return kept ? gguf_get_int(*kept, "llama", "block_count") : std::nullopt;
  };
  GgufMetadataCache cache;
  write_file(p, llama_like().bytes());
  const std::shared_ptr<const GgufKept> first = cache.read(p);
  ASSERT_TRUE(first);
  EXPECT_EQ(blocks(first), 32u);
  EXPECT_EQ(cache.read(p), first) << "an unchanged file is not read again";

  struct Case {
    const char* name;
    uint32_t block_count;
    bool same_size_later;  // as long as the file before it: only its time tells it apart
  } cases[] = {
      {"another size", 123456, false},
      {"the same size written later", 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = fs::last_write_time(p);
    const std::string bytes = GgufBuilder()
                                  .str("general.architecture", "llama")
                                  .u32("llama.block_count", c.block_count)
                                  .u32("llama.embedding_length", 64)
                                  .bytes();
    if (c.same_size_later) {
      ASSERT_EQ(fs::file_size(p), bytes.size());
    }
    write_file(p, bytes);
    if (c.same_size_later) fs::last_write_time(p, before + std::chrono::seconds(5));
    EXPECT_EQ(blocks(cache.read(p)), c.block_count);
  }
  write_file(p, "GGML broken");
  EXPECT_FALSE(cache.read(p)) << "an unreadable file gives nothing";
  EXPECT_FALSE(cache.read(dir.path() / "missing.gguf"));
}

TEST(LaneChatTemplate, OursOnlyForAChatmlModelWhoseOwnTemplateShowsNoTools) {
  sivo::testing::TempDir dir;
  const std::string chatml =
      "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + "
      "'<|im_end|>' + '\\n'}}{% endfor %}";
  const std::string chatml_with_tools =
      "{% if tools %}<|im_start|>system\\n{{ tools | tojson }}<|im_end|>{% endif %}" + chatml;
  const std::string llama3 = "{{ '<|start_header_id|>' + message['role'] + '<|end_header_id|>' }}";
  struct Case {
    const char* name;
    std::string bytes;
    bool ours;
  };
  const std::vector<Case> cases = {
      {"plain ChatML", llama_like().str("tokenizer.chat_template", chatml).bytes(), true},
      {"ChatML that lists tools", llama_like().str("tokenizer.chat_template", chatml_with_tools).bytes(), false},
      {"another family's turns", llama_like().str("tokenizer.chat_template", llama3).bytes(), false},
      {"no template", llama_like().bytes(), false},
      {"unreadable file", "GGML" + llama_like().str("tokenizer.chat_template", chatml).bytes().substr(4), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.path() / "m.gguf";
    write_file(p, c.bytes);
    const auto chosen = lane_chat_template_for(p);
    EXPECT_EQ(chosen.has_value(), c.ours);
    if (chosen) {
      EXPECT_EQ(*chosen, chatml_tools_template());
    }
  }
  // Ours is ChatML that shows tools, so a lane on it is never given ours again.
  EXPECT_TRUE(chat_template_is_chatml(chatml_tools_template()));
  EXPECT_TRUE(chat_template_shows_tools(chatml_tools_template()));
}

TEST(LaneChatTemplate, TheSetupsChatModelGetsOurs) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  const fs::path model = lane_assets::chat_model_for_tests();
  ASSERT_TRUE(fs::exists(model)) << model << " missing - run scripts/setup";
  EXPECT_EQ(lane_chat_template_for(model), std::optional(chatml_tools_template()));
}

TEST(GgufMetadata, TinyModelFromSetUp) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  auto kept = read_gguf_metadata(lane_assets::tiny_model_for_tests());
  ASSERT_TRUE(kept);
  uint64_t layers = 0, k = 0, v = 0;
  // 2 blocks, 2 KV heads of 64/4 = 16 values: 32 per token each side, one q8_0 block each.
  EXPECT_EQ(kv_bytes_from_metadata(*kept, &layers, &k, &v), 2u * (34 + 34));
  EXPECT_EQ(layers, 2u);
  EXPECT_EQ(k, 32u);
  // Its heads are 16 wide: too narrow for a quantised KV cache's blocks of 32.
  auto heads = read_model_head_sizes(lane_assets::tiny_model_for_tests());
  ASSERT_TRUE(heads);
  EXPECT_EQ(heads->key, 16u);
  EXPECT_EQ(heads->value, 16u);
}

TEST(GgufMetadata, HeadSizes) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::pair<uint64_t, uint64_t>> want;
  } cases[] = {
      {"from embedding and head count", llama_like().bytes(), std::pair<uint64_t, uint64_t>{128, 128}},
      {"explicit key and value lengths",
       llama_like().u32("llama.attention.key_length", 192).u32("llama.attention.value_length", 128).bytes(),
       std::pair<uint64_t, uint64_t>{192, 128}},
      {"no head count", GgufBuilder().str("general.architecture", "x").u32("x.embedding_length", 64).bytes(),
       std::nullopt},
      {"no architecture", GgufBuilder().u32("llama.attention.head_count", 2).bytes(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.path() / "m.gguf";
    write_file(p, c.bytes);
    auto heads = read_model_head_sizes(p);
    ASSERT_EQ(heads.has_value(), c.want.has_value());
    if (heads) {
      EXPECT_EQ(std::pair(heads->key, heads->value), *c.want);
    }
  }
}

TEST(GgufMetadata, Bucket) {
  EXPECT_EQ(kv_bytes_bucket("gpt-oss-20b", 13000), 16384u);
  EXPECT_EQ(kv_bytes_bucket("GPT-OSS-120B", 10), 19040u);
  EXPECT_EQ(kv_bytes_bucket("unknown", 60000), 32768u);
  EXPECT_EQ(kv_bytes_bucket("unknown", 25000), 24576u);
}

TEST(ModelFiles, SplitNames) {
  auto s = parse_split_gguf_name("Model-00002-of-00003.GGUF");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->prefix, "Model");
  EXPECT_EQ(s->index, 2u);
  EXPECT_EQ(s->total, 3u);
  EXPECT_EQ(s->index_width, 5u);
  EXPECT_FALSE(is_primary_model_file("Model-00002-of-00003.GGUF"));
  for (const char* single : {"x-00001-of-00001.gguf", "x-00000-of-00003.gguf", "plain.gguf", "a-of-3.gguf"}) {
    EXPECT_FALSE(parse_split_gguf_name(single)) << single;
    EXPECT_TRUE(is_primary_model_file(single)) << single;
  }
  auto a = parse_split_gguf_name("a-of-b-00002-of-00002.gguf");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->prefix, "a-of-b");
}

TEST(ModelFiles, PartsSizesAndLookup) {
  testing::TempDir dir;
  const fs::path models = dir.path() / "data" / "models";
  write_file(models / "m-1-of-3.gguf", std::string(3 << 20, 'x'));
  write_file(models / "m-2-of-3.gguf", std::string(1 << 20, 'x'));
  write_file(models / "Tiny-Model.gguf", "GGUF");
  EXPECT_EQ(split_model_parts(models / "m-1-of-3.gguf").back(), models / "m-3-of-3.gguf");
  EXPECT_EQ(model_file_bytes(models / "m-1-of-3.gguf"), uint64_t{4} << 20);  // the missing part counts 0
  EXPECT_EQ(model_weights_mb(models / "Tiny-Model.gguf"), 1u);

  FolderContext ctx;
  ctx.data_dir = dir.path() / "data";
  ctx.home = dir.path() / "home";
  EXPECT_EQ(resolve_model_path(ctx, "tiny-model.GGUF"), models / "Tiny-Model.gguf");
  EXPECT_EQ(resolve_model_path(ctx, "  "), std::nullopt);
  EXPECT_EQ(resolve_model_path(ctx, "absent.gguf"), std::nullopt);
  // Only the file-name part of a path-like text is looked up, and only inside the model folders.
  EXPECT_EQ(resolve_model_path(ctx, "../../etc/tiny-model.gguf"), models / "Tiny-Model.gguf");

  // The home models folder equals the data folder's: listed once.
  ctx.data_dir = dir.path() / "home" / ".local" / "share" / "sivora";
  auto dirs = model_search_dirs(ctx);
  EXPECT_EQ(std::count(dirs.begin(), dirs.end(), ctx.data_dir / "models"), 1);
  ctx.current_dir = ctx.executable = std::nullopt;
  EXPECT_EQ(model_dir_candidates(ctx).front(), ctx.data_dir / "models");
}

TEST(ModelFiles, EngineLookup) {
  testing::TempDir dir;
  FolderContext ctx;
  ctx.data_dir = dir.path();
  ctx.executable = dir.path() / "bin" / "sivora";
  write_file(dir.path() / "bin" / "llama-server", "#!");
  ::chmod((dir.path() / "bin" / "llama-server").c_str(), 0700);
  MapEnv env;
  EXPECT_EQ(llama_server_binary(ctx, env), dir.path() / "bin" / "llama-server");
  env.set("SIVO_LLAMA_SERVER_BIN", (dir.path() / "missing").string());
  EXPECT_EQ(llama_server_binary(ctx, env), dir.path() / "bin" / "llama-server");
  // Only a regular executable file counts: a folder or a file we may not run is passed over.
  env.set("SIVO_LLAMA_SERVER_BIN", (dir.path() / "bin").string());
  EXPECT_EQ(llama_server_binary(ctx, env), dir.path() / "bin" / "llama-server");
  write_file(dir.path() / "other", "#!");
  env.set("SIVO_LLAMA_SERVER_BIN", (dir.path() / "other").string());
  EXPECT_EQ(llama_server_binary(ctx, env), dir.path() / "bin" / "llama-server");
  EXPECT_FALSE(is_regular_executable(dir.path() / "other"));
  ::chmod((dir.path() / "other").c_str(), 0700);
  EXPECT_EQ(llama_server_binary(ctx, env), dir.path() / "other");
  EXPECT_TRUE(is_regular_executable(dir.path() / "other"));
  EXPECT_FALSE(is_regular_executable(dir.path() / "bin"));
}

// The engine the set-up built is found in its cache: under the home by default, and where
// SIVO_LLAMA_CACHE names it when the set-up was pointed elsewhere (or the node's home is not the
// one the set-up ran in).
TEST(ModelFiles, TheSetupsEngineIsFoundInTheCacheItsSettingNames) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path elsewhere = dir.path() / "cache";
  for (const fs::path& cache : {engine_cache_dir(home), elsewhere}) {
    write_file(cache / "bin" / "llama-server", "#!");
    ::chmod((cache / "bin" / "llama-server").c_str(), 0700);
  }
  const struct {
    const char* name;
    MapEnv env;
    std::optional<fs::path> engine;
  } cases[] = {
      {"the cache under the home", MapEnv{{"HOME", home.string()}}, engine_cache_dir(home) / "bin" / "llama-server"},
      {"the named cache wins over the home's",
       MapEnv{{"HOME", home.string()}, {"SIVO_LLAMA_CACHE", elsewhere.string()}},
       elsewhere / "bin" / "llama-server"},
      {"the named cache without a home", MapEnv{{"SIVO_LLAMA_CACHE", elsewhere.string()}},
       elsewhere / "bin" / "llama-server"},
      {"a blank setting is none", MapEnv{{"HOME", home.string()}, {"SIVO_LLAMA_CACHE", "  "}},
       engine_cache_dir(home) / "bin" / "llama-server"},
      {"neither", MapEnv{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const FolderContext ctx = FolderContext::from_process(dir.path() / "data", c.env);
    const fs::path found = llama_server_binary(ctx, c.env);
    if (c.engine)
      EXPECT_EQ(found, *c.engine) << c.name;
    else
      EXPECT_FALSE(found.string().starts_with(dir.path().string())) << c.name << ": " << found;
    EXPECT_EQ(engine_cache_of(ctx).has_value(), c.engine.has_value()) << c.name;
    EXPECT_EQ(engine_cache_dir(c.env).has_value(), c.engine.has_value()) << c.name;
  }
}

// The model routes find a model in the data folder, the older data folder, a source tree named
// by SIVO_SOURCE_ROOT and the working folder, in that order, each folder once.
TEST(ModelFiles, ScanFoldersTakeTheSourceTreeBeforeTheWorkingFolder) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path source = dir.path() / "src";
  FolderContext ctx = FolderContext::from_process(
      dir.path() / "data", MapEnv{{"HOME", home.string()}, {"SIVO_SOURCE_ROOT", source.string()}});
  ctx.current_dir = dir.path() / "cwd";
  const std::vector<fs::path> expected = {
      dir.path() / "data" / "models",
      home / ".local" / "share" / "sivora" / "models",
      source / "models",
      source / "app" / "models",
      source / "app" / kDesktopShellFolder / "models",
      dir.path() / "cwd" / "models",
      dir.path() / "cwd" / "app" / "models",
      dir.path() / "cwd" / "app" / kDesktopShellFolder / "models",
  };
  EXPECT_EQ(model_scan_folders(ctx), expected);

  EXPECT_FALSE(is_installed_model_file(ctx, "tree.gguf"));
  write_file(source / "app" / "models" / "tree.gguf", "GGUF");
  write_file(home / ".local" / "share" / "sivora" / "models" / "older.gguf", "GGUF");
  EXPECT_TRUE(is_installed_model_file(ctx, "tree.gguf"));
  EXPECT_TRUE(is_installed_model_file(ctx, "older.gguf"));
  // Only a bare file name with the ending in small letters, naming a regular file, is installed.
  write_file(source / "models" / "Upper.GGUF", "GGUF");
  fs::create_directories(source / "models" / "folder.gguf");
  for (const std::string_view ref : {"Upper.GGUF", "app/models/tree.gguf", "models/tree.gguf", "folder.gguf"})
    EXPECT_FALSE(is_installed_model_file(ctx, ref)) << ref;
  EXPECT_TRUE(is_installed_model_file(ctx, "  tree.gguf  "));

  // The working folder as the source tree is searched once.
  ctx.current_dir = source;
  const auto once = model_scan_folders(ctx);
  EXPECT_EQ(std::count(once.begin(), once.end(), source / "models"), 1);
  EXPECT_EQ(once.size(), 5u);
}

TEST(GpuInventory, NvidiaCsv) {
  const auto list = parse_nvidia_inventory_csv(
      "1, NVIDIA GeForce RTX 3060, 12288, 1000, 11288, 7, 8.6\n"
      "0, NVIDIA GeForce RTX 4090, 24564, N/A, N/A, N/A, 8.9\n"
      "2, too, short, 1, 2, 3\n");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].index, 1u);
  EXPECT_EQ(list[0].vram_free_mb, 11288u);
  EXPECT_EQ(list[0].utilization_pct, 7);
  EXPECT_EQ(list[1].vram_used_mb, 0u);
  EXPECT_EQ(list[1].compute_capability, "8.9");
  EXPECT_EQ(list[1].vendor, "nvidia");
}

TEST(GpuInventory, MemoryFiguresKeepTheCardOrder) {
  const auto list = parse_nvidia_inventory_csv(
      "1, NVIDIA GeForce RTX 3060, 12288, 1000, 11288, 7, 8.6\n"
      "0, NVIDIA GeForce RTX 4090, 24564, N/A, N/A, N/A, 8.9\n");
  const std::vector<context::GpuMemory> want = {{.vram_total_mb = 12288, .vram_free_mb = 11288},
                                                {.vram_total_mb = 24564, .vram_free_mb = 0}};
  EXPECT_EQ(gpu_memory_of(list), want);
  EXPECT_TRUE(gpu_memory_of({}).empty());
}

TEST(GpuInventory, VulkanSummaryAndLspci) {
  // vulkaninfo --summary prints each GPU's deviceType line before its deviceName line.
  const auto v = parse_vulkan_summary(
      "Devices:\n========\nGPU0:\n\tapiVersion         = 1.3.255\n"
      "\tdeviceType         = PHYSICAL_DEVICE_TYPE_DISCRETE_GPU\n\tdeviceName         = AMD Radeon RX 7900 "
      "XTX\n"
      "GPU1:\n\tdeviceType         = PHYSICAL_DEVICE_TYPE_CPU\n\tdeviceName         = llvmpipe (LLVM "
      "15.0.6)\n"
      "GPU2:\n\tdeviceType         = PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU\n\tdeviceName         = Intel(R) "
      "Arc(tm) Graphics\n"
      "GPU3:\n\tdeviceType         = PHYSICAL_DEVICE_TYPE_DISCRETE_GPU\n\tdeviceName         = NVIDIA "
      "GeForce RTX 4090\n");
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].vendor, "amd");
  EXPECT_EQ(v[0].index, 200u);
  EXPECT_EQ(v[1].vendor, "intel");
  EXPECT_EQ(v[1].index, 201u);

  EXPECT_EQ(lspci_display_name("00:02.0 \"VGA compatible controller\" \"Intel Corporation\" \"UHD Graphics "
                               "620\" -r07 \"\" \"\"\n"),
            "Intel Corporation UHD Graphics 620");
  EXPECT_EQ(lspci_display_name("00:1f.3 \"Audio device\" \"Intel Corporation\" \"Sound\"\n"), std::nullopt);
}

// Each pending name (with its type, if one came) goes to the classifier; a CPU type is known in
// any case, and an empty value is no value.
TEST(GpuInventory, VulkanSummaryPairs) {
  struct Case {
    const char* what;
    const char* summary;
    std::vector<std::pair<std::string, std::string>> devices;  // name, vendor
  };
  const Case cases[] = {
      {"a name with no type", "\tdeviceName = AMD Radeon RX 7900 XTX\n", {{"AMD Radeon RX 7900 XTX", "amd"}}},
      {"a CPU type in lower case", "deviceType = physical_device_type_cpu\ndeviceName = Plain Adapter\n", {}},
      {"an empty name", "deviceType = PHYSICAL_DEVICE_TYPE_DISCRETE_GPU\ndeviceName =   \n", {}},
      {"an unknown maker", "deviceType = PHYSICAL_DEVICE_TYPE_DISCRETE_GPU\ndeviceName = Mystery Adapter\n",
       {{"Mystery Adapter", "vulkan"}}},
      {"names before types", "deviceName = Apple M2\ndeviceType = INTEGRATED\ndeviceName = Intel UHD\ndeviceType = INTEGRATED\n",
       {{"Apple M2", "apple"}, {"Intel UHD", "intel"}}},
      {"a software renderer", "deviceType = PHYSICAL_DEVICE_TYPE_OTHER\ndeviceName = SwiftShader Software Device\n", {}},
  };
  for (const auto& c : cases) {
    const auto v = parse_vulkan_summary(c.summary);
    ASSERT_EQ(v.size(), c.devices.size()) << c.what;
    for (size_t i = 0; i < v.size(); ++i) {
      EXPECT_EQ(v[i].name, c.devices[i].first) << c.what;
      EXPECT_EQ(v[i].vendor, c.devices[i].second) << c.what;
      EXPECT_EQ(v[i].index, 200u + i) << c.what;
    }
  }
}

TEST(GpuInventory, DrmCardsMinorsAndMemory) {
  testing::TempDir dir;
  write_file(dir.path() / "drm" / "card0" / "device" / "vendor", "0x1002\n");
  write_file(dir.path() / "drm" / "card0" / "device" / "mem_info_vram_total", "8589934592\n");
  write_file(dir.path() / "drm" / "card0" / "device" / "mem_info_vram_used", "1073741824\n");
  write_file(dir.path() / "drm" / "card0-HDMI-A-1" / "device" / "vendor", "0x1002\n");
  write_file(dir.path() / "drm" / "renderD128" / "device" / "vendor", "0x1002\n");
  write_file(dir.path() / "drm" / "card1" / "device" / "vendor", "0x10de\n");
  const auto cards = drm_cards(dir.path() / "drm", "");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].name, "AMD GPU");
  EXPECT_EQ(cards[0].vram_total_mb, 8192u);
  EXPECT_EQ(cards[0].vram_free_mb, 7168u);
  EXPECT_EQ(cards[0].index, 100u);

  write_file(dir.path() / "gpus" / "a" / "information", "Model: X\nDevice Minor: 2\n");
  write_file(dir.path() / "gpus" / "b" / "information", "Device Minor:  0 \n");
  EXPECT_EQ(nvidia_device_minors(dir.path() / "gpus"), (std::vector<uint32_t>{0, 2}));

  write_file(dir.path() / "meminfo", "MemTotal:       16318204 kB\nMemAvailable:    8159102 kB\n");
  EXPECT_EQ(read_mem_available_mb(dir.path() / "meminfo"), 7967u);
  EXPECT_EQ(read_mem_total_mb(dir.path() / "meminfo"), 15935u);
  write_file(dir.path() / "meminfo2", "MemAvailable: lots kB\n");
  EXPECT_EQ(read_mem_available_mb(dir.path() / "meminfo2"), std::nullopt);
  // Without the file or its MemAvailable line the kernel's own free-memory figure answers; the
  // file-only reader still says nothing there.
  write_file(dir.path() / "meminfo3", "MemTotal:       16318204 kB\n");
  for (const fs::path& p : {dir.path() / "meminfo3", dir.path() / "no-meminfo"}) {
    const auto mb = read_mem_available_mb(p);
    ASSERT_TRUE(mb.has_value()) << p;
    EXPECT_GT(*mb, 0u) << p;
    EXPECT_EQ(meminfo_available_mb(p), std::nullopt) << p;
  }
  EXPECT_EQ(meminfo_available_mb(dir.path() / "meminfo"), 7967u);

  struct Case {
    uint64_t total, free, want;
  } cases[] = {{0, 10000, 9700}, {0, 4000, 3744}, {0, 30000, 29488}, {8000, 0, 7744}, {100, 0, 0}, {0, 0, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(usable_memory_after_reserve(c.total, c.free), c.want) << c.total << "/" << c.free;
}

TEST(GpuInventory, ProbesFindNothingWithoutTools) {
  // This machine has no nvidia-smi: the runner reports the start error, the probe an empty list
  // of NVIDIA entries (other vendors depend on the host).
  auto r = run_nvidia_smi({"--version"});
  if (!r) {
    EXPECT_FALSE(r.error().message.empty());
  }
  EXPECT_TRUE(detect_gpus().empty() || r.has_value());
}

TEST(GpuInventory, ClassScoreByName) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"NVIDIA H100 80GB HBM3", 140}, {"nvidia h200", 140},         {"NVIDIA A100-SXM4-40GB", 120},
      {"NVIDIA A800", 120},           {"NVIDIA L40S", 105},         {"NVIDIA RTX 6000 Ada Generation", 105},
      {"NVIDIA RTX 5000 Ada", 105},   {"NVIDIA RTX A6000", 100},    {"NVIDIA GeForce RTX 3090", 100},
      {"NVIDIA GeForce RTX 4090", 100}, {"Tesla V100-PCIE-16GB", 80}, {"NVIDIA RTX 4000 SFF", 65},
      {"Quadro RTX 3000", 65},        {"NVIDIA RTX 2000 Ada", 45},  {"Tesla T4", 45},
      {"NVIDIA GeForce RTX 3060", 70}, {"", 70},
  };
  for (const auto& [name, score] : cases) EXPECT_EQ(gpu_class_score(name), score) << name;
}

TEST(GpuSelection, ParsingAndChoices) {
  EXPECT_EQ(parse_gpu_choice("gpu1, GPU0,1"), (GpuIndices{1, 0}));
  EXPECT_EQ(parse_gpu_choice("x"), std::nullopt);
  EXPECT_EQ(parse_gpu_choice("CPU"), GpuIndices{});
  EXPECT_EQ(parse_gpu_choice("auto"), std::nullopt);
  EXPECT_EQ(parse_gpu_spec("all", 3), (GpuIndices{0, 1, 2}));

  auto g = parse_gpu_info_line("NVIDIA RTX 4090, 24564, 23000, 8.9");
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (GpuInfo{"NVIDIA RTX 4090", 24564, 23000, 89, true}));
  EXPECT_EQ(*parse_gpu_info_line("name, 8192"), (GpuInfo{"name", 8192, 8192, 0, false}));
  EXPECT_EQ(parse_gpu_info_line("x, 1, 1, 12.0")->sm_version, 12u);

  const std::vector<GpuInfo> two_small{{"a", 3000, 3000, 0, false}, {"b", 3000, 3000, 0, false}};
  EXPECT_EQ(default_gpu_indices(two_small), GpuIndices{1});
  EXPECT_EQ(default_gpu_indices({{"a", 1500, 1500, 0, false}, {"b", 1800, 1800, 0, false}}), GpuIndices{});

  const std::vector<GpuInfo> big_small{{"a", 24576, 24000, 89, true}, {"b", 8192, 8000, 86, true}};
  MapEnv env;
  std::map<std::string, std::string> settings{{"llama_reserved_gpu_indices", "0"}};
  auto reader = [&](std::string_view k) -> std::optional<std::string> {
    auto it = settings.find(std::string(k));
    return it == settings.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  EXPECT_EQ(resolve_lane_gpu_indices(reader, env, big_small, "main"), GpuIndices{1});
  settings["llama_main_gpu_indices"] = "0";
  EXPECT_EQ(resolve_lane_gpu_indices(reader, env, big_small, "main"),
            GpuIndices{0});  // explicit beats reserved
  settings["llama_operator_gpu_indices"] = "none";
  env.set("SIVO_OPERATOR_GPU_INDICES", "0");
  EXPECT_EQ(resolve_lane_gpu_indices(reader, env, big_small, "operator"), GpuIndices{});
  EXPECT_EQ(resolve_lane_gpu_indices(reader, env, {}, "main"), GpuIndices{});

  EXPECT_EQ(tensor_split_for({{"a", 24576}, {"b", 12288}}, {0, 1}), "0.6667,0.3333");
  EXPECT_EQ(tensor_split_for({{"a", 8192}, {"b", 8192}}, {0, 1}), "0.5,0.5");
  EXPECT_EQ(tensor_split_for({{"a", 8192}}, {0}), std::nullopt);
}

// Where a lane's GPUs come from, in order: the device-wide mode, the agent's own choice, the
// role's setting, the role's variable, then the automatic choice that keeps off reserved GPUs.
TEST(GpuSelection, ModeAgentSettingAndVariableInTurn) {
  const std::vector<GpuInfo> three{{"a", 12288, 12000, 86, true}, {"b", 12288, 1000, 86, true},
                                   {"c", 12288, 12000, 86, true}};
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    std::map<std::string, std::string> env;
    const char* role;
    GpuIndices want;
  } cases[] = {
      {"the automatic choice skips a busy GPU", {}, {}, "main", {0, 2}},
      {"a setting of auto leaves it to the variable", {{"llama_main_gpu_indices", "auto"}}, {{"SIVO_MAIN_GPU_INDICES", "1"}}, "main", {1}},
      {"the agent's all counts total memory", {{"agents", R"([{"id":"operator","gpu":"all"}])"}}, {}, "operator", {0, 1, 2}},
      {"the agent's choice beats the role's setting", {{"agents", R"([{"id":"sivo","gpu":"2"}])"}, {"llama_main_gpu_indices", "0"}}, {}, "chat", {2}},
      {"a gpu that is no text is ignored", {{"agents", R"([{"id":"operator","gpu":1}])"}}, {{"SIVO_OPERATOR_GPU_INDICES", "cpu"}}, "operator", {}},
      {"the role's setting of all counts total memory", {{"llama_main_gpu_indices", "all"}}, {}, "main", {0, 1, 2}},
      {"another role takes the automatic choice", {{"llama_main_gpu_indices", "1"}}, {}, "vision", {0, 2}},
      {"all mode ignores the role's choice", {{"gpu_mode", "all"}, {"llama_main_gpu_indices", "1"}}, {}, "main", {0, 2}},
      {"single mode takes the largest free, the later on a tie", {{"gpu_mode", "single"}}, {}, "main", {2}},
      {"single mode keeps off reserved GPUs", {{"gpu_mode", "single"}}, {{"SIVO_RESERVED_GPU_INDICES", "2"}}, "main", {0}},
      {"single mode with every GPU reserved falls to the role",
       {{"gpu_mode", "single"}, {"llama_reserved_gpu_indices", "0,1,2"}, {"llama_operator_gpu_indices", "1"}}, {}, "operator", {1}},
      {"the reserved setting wins over the variable",
       {{"llama_reserved_gpu_indices", "0"}}, {{"SIVO_RESERVED_GPU_INDICES", "2"}}, "main", {2}},
  };
  for (const Case& c : cases) {
    MapEnv env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    auto reader = [&c](std::string_view k) -> std::optional<std::string> {
      auto it = c.settings.find(std::string(k));
      return it == c.settings.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(resolve_lane_gpu_indices(reader, env, three, c.role), c.want) << c.name;
  }
}

}  // namespace
}  // namespace sivo::lanes
