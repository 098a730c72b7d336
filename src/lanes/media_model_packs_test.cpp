#include "lanes/media_model_packs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::lanes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An image-server folder whose files are sparse: a file of any size costs no disk.
class MediaFolder : public ::testing::Test {
 protected:
  void put(const std::string& subdir, const std::string& name, uint64_t size) {
    const fs::path p = dir.path() / "server" / "models" / subdir / name;
    fs::create_directories(p.parent_path());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  // Every file of the pack's table rows at its minimum size.
  void put_pack(const std::string& id) {
    for (const auto& pack : media_model_packs())
      if (pack.id == id)
        for (const auto& f : pack.files) put(f.subdir, f.filename, f.min_bytes);
  }
  MediaModelFiles fresh() { return MediaModelFiles(dir.path() / "server", {dir.path() / "models"}, clock); }

  testing::TempDir dir;
  ManualClock clock;
};

TEST(MediaModelPacks, TableRowsAndHubPaths) {
  const auto& packs = media_model_packs();
  ASSERT_EQ(packs.size(), 4u);
  EXPECT_EQ(packs[0].id, "qwen-image-2512");
  EXPECT_EQ(packs[3].files.size(), 11u);
  EXPECT_EQ(packs[0].files[0].hub_path(),
            "Comfy-Org/Qwen-Image_ComfyUI/resolve/main/split_files/diffusion_models/"
            "qwen_image_2512_fp8_e4m3fn.safetensors");
  EXPECT_EQ(packs[0].files[4].hub_path(),
            "lightx2v/Qwen-Image-2512-Lightning/resolve/main/Qwen-Image-2512-Lightning-8steps-V1.0-fp32.safetensors");
  EXPECT_EQ(media_file_min_bytes("vae", "qwen_image_vae.safetensors"), 200'000'000u);
  EXPECT_EQ(media_file_min_bytes("vae", "unlisted.safetensors"), 1u);
  EXPECT_EQ(wan_weight_dtype("wan2.2_i2v_high_noise_14B_FP8_scaled.safetensors"), "fp8_e4m3fn");
  EXPECT_EQ(wan_weight_dtype("wan2.2_i2v_high_noise_14B_fp16.safetensors"), "default");
}

TEST_F(MediaFolder, AFileBelowItsMinimumIsMissingAndListsMoveOnToTheNextName) {
  put("diffusion_models", "qwen_image_2512_bf16.safetensors", 40'000'000'000 - 1);
  put("diffusion_models", "qwen_image_2512_fp8_e4m3fn.safetensors", 20'000'000'000);
  put("loras", "unlisted.safetensors", 1);
  put("loras", "empty.safetensors", 0);
  auto files = fresh();
  EXPECT_EQ(files.find_qwen_image_base_model(), "qwen_image_2512_fp8_e4m3fn.safetensors");
  EXPECT_TRUE(files.file_present("loras", "unlisted.safetensors"));
  EXPECT_FALSE(files.file_present("loras", "empty.safetensors"));
  const json missing = files.missing_pack_files("qwen-image-pro");
  ASSERT_FALSE(missing.empty());
  EXPECT_EQ(missing[0], (json{{"filename", "qwen_image_2512_bf16.safetensors"}, {"subdir", "diffusion_models"}}));
}

TEST_F(MediaFolder, PacksAreInstalledExactlyWhenTheirRowsArePresent) {
  struct Case {
    std::vector<std::string> packs_put;
    std::string asked;
    bool installed;
  };
  const std::vector<Case> cases = {
      {{"qwen-image-2512"}, "qwen-image-2512", true},
      {{"qwen-image-2512"}, "QWEN-IMAGE-2512", false},  // ids compare exactly
      {{"qwen-image-2512"}, "qwen-image-pro", false},   // its base model lacks "bf16"
      {{"qwen-image-2512", "qwen-image-pro"}, "qwen-image-pro", true},
      {{"wan-video-lite"}, "wan-video-lite", true},
      {{"wan-video-pro"}, "wan-video-pro", true},
      {{"wan-video-pro"}, "wan-video-lite", false},
      {{}, "something-else", false},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir.path() / "server");
    for (const auto& p : c.packs_put) put_pack(p);
    auto files = fresh();
    EXPECT_EQ(files.media_pack_installed(c.asked), c.installed) << c.asked;
    if (c.installed) {
      EXPECT_EQ(files.missing_pack_files(c.asked), json::array()) << c.asked;
    }
  }
}

TEST_F(MediaFolder, WanSetsNeedEveryListAndTheClipModelOnlyForImageToVideo) {
  put("diffusion_models", "wan2.2_ti2v_5B_fp16.safetensors", 9'500'000'000);
  put("text_encoders", "umt5_xxl_fp8_e4m3fn_scaled.safetensors", 6'500'000'000);
  put("vae", "wan2.2_vae.safetensors", 1'300'000'000);
  auto files = fresh();
  EXPECT_TRUE(files.wan_lite_files_present(false));
  EXPECT_FALSE(files.wan_lite_files_present(true));
  EXPECT_FALSE(files.media_pack_installed("wan-video-lite"));

  // fp16 experts stand in for the fp8 ones; the VAE list accepts the 2.2 VAE.
  for (const char* n : {"wan2.2_i2v_high_noise_14B_fp16.safetensors", "wan2.2_i2v_low_noise_14B_fp16.safetensors"})
    put("diffusion_models", n, 1);
  EXPECT_TRUE(fresh().wan_14b_files_present(true));  // the fp8 text encoder is the list's second name
  EXPECT_FALSE(fresh().wan_14b_files_present(false));  // no text-to-video experts
  fs::remove(dir.path() / "server" / "models" / "vae" / "wan2.2_vae.safetensors");
  EXPECT_FALSE(fresh().wan_14b_files_present(true));
}

TEST_F(MediaFolder, PresenceIsCachedBrieflyByAnswer) {
  auto files = fresh();
  EXPECT_FALSE(files.file_present("vae", "late.safetensors"));
  put("vae", "late.safetensors", 10);
  EXPECT_FALSE(files.file_present("vae", "late.safetensors"));  // an absent answer holds for 2 s
  clock.advance(std::chrono::seconds(2));
  EXPECT_TRUE(files.file_present("vae", "late.safetensors"));
  fs::remove(dir.path() / "server" / "models" / "vae" / "late.safetensors");
  clock.advance(std::chrono::seconds(9));
  EXPECT_TRUE(files.file_present("vae", "late.safetensors"));  // a present answer holds for 10 s
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(files.file_present("vae", "late.safetensors"));
}

TEST_F(MediaFolder, CatalogueEntriesGetTheirInstallState) {
  fs::create_directories(dir.path() / "models");
  for (const char* n : {"main.gguf", "fast.gguf", "asset.bin", "alt.bin"})
    std::ofstream(dir.path() / "models" / n) << "x";
  auto files = fresh();
  struct Case {
    json entry;
    bool installed;
    std::optional<std::string> selected;
  };
  const std::vector<Case> cases = {
      {{{"runtime_ready", true}}, true, std::nullopt},
      {json::object(), false, std::nullopt},
      {{{"filename", "main.gguf"}, {"assets", json::array({{{"filename", "gone.bin"}}})}}, false, "main.gguf"},
      {{{"filename", "main.gguf"}, {"assets", json::array()}}, true, "main.gguf"},
      {{{"filename", "gone.gguf"}, {"optimized_filename", "fast.gguf"}}, true, "fast.gguf"},
      {{{"filename", "gone.gguf"}, {"optimized_filename", "also-gone.gguf"}}, false, "gone.gguf"},
      {{{"assets", json::array({{{"filename", "gone.bin"}, {"alternatives", json::array({7, "alt.bin"})}},
                                {{"filename", "asset.bin"}}})}},
       true,
       std::nullopt},
      {{{"assets", json::array({"asset.bin"})}}, false, std::nullopt},  // an element that is not an object
  };
  for (const auto& c : cases) {
    const json status = files.media_model_asset_status(c.entry);
    EXPECT_EQ(status["installed"], c.installed) << c.entry;
    EXPECT_EQ(status["install_state"], c.installed ? "installed" : "missing") << c.entry;
    EXPECT_EQ(asset_status_installed(status), c.installed) << c.entry;
    if (c.selected) {
      EXPECT_EQ(status["selected_filename"], *c.selected) << c.entry;
    } else {
      EXPECT_FALSE(status.contains("selected_filename")) << c.entry;
    }
  }
  EXPECT_EQ(files.media_model_asset_status(json::array({1, 2})), json::array({1, 2}));
  EXPECT_EQ(media_model_rank_key(json{{"quality_rank", 7}, {"min_ram_gb", 16}}).first, 7u);
  EXPECT_EQ(media_model_rank_key(json{{"quality_rank", -1}, {"min_ram_gb", 16}}).first, 16u);
  EXPECT_EQ(media_model_rank_key(json{{"quality_rank", "high"}}).first, 0u);
}

// Which video rows fit a device: an installed row always; else only a downloadable one (the
// boolean true) whose numeric memory need is within the device's. Installed image entries keep
// their catalogue order.
TEST_F(MediaFolder, FittingVideoAndInstalledCatalogueStatuses) {
  fs::create_directories(dir.path() / "models");
  std::ofstream(dir.path() / "models" / "have.gguf") << "w";
  struct Row {
    const char* id;
    json extra;
    bool fits_at_12;
  };
  const std::vector<Row> rows{
      {"installed-big", {{"filename", "have.gguf"}, {"min_ram_gb", 64}, {"downloadable", false}}, true},
      {"download-fits", {{"filename", "absent.gguf"}, {"min_ram_gb", 12}, {"downloadable", true}}, true},
      {"download-fraction", {{"filename", "absent.gguf"}, {"min_ram_gb", 11.5}, {"downloadable", true}}, true},
      {"download-too-big", {{"filename", "absent.gguf"}, {"min_ram_gb", 13}, {"downloadable", true}}, false},
      {"download-text-flag", {{"filename", "absent.gguf"}, {"min_ram_gb", 6}, {"downloadable", "true"}}, false},
      {"download-no-ram", {{"filename", "absent.gguf"}, {"downloadable", true}}, false},
      {"download-text-ram", {{"filename", "absent.gguf"}, {"min_ram_gb", "6"}, {"downloadable", true}}, false},
      {"not-downloadable", {{"filename", "absent.gguf"}, {"min_ram_gb", 6}}, false},
  };
  json catalog = json::array();
  std::vector<std::string> expected;
  for (const Row& r : rows) {
    json row = r.extra;
    row["id"] = r.id;
    catalog.push_back(row);
    if (r.fits_at_12) expected.push_back(r.id);
  }
  MediaModelFiles files = fresh();
  auto ids = [](const std::vector<json>& statuses) {
    std::vector<std::string> out;
    for (const json& s : statuses) out.push_back(s.value("id", ""));
    return out;
  };
  const std::vector<json> fitting = fitting_video_pack_statuses(files, catalog, 12.0F);
  EXPECT_EQ(ids(fitting), expected);
  ASSERT_FALSE(fitting.empty());
  EXPECT_EQ(fitting[0]["install_state"], "installed");  // statuses, not the bare rows
  EXPECT_EQ(ids(fitting_video_pack_statuses(files, catalog, 4.0F)), std::vector<std::string>{"installed-big"});
  EXPECT_EQ(ids(installed_catalog_statuses(files, catalog)), std::vector<std::string>{"installed-big"});
  EXPECT_TRUE(fitting_video_pack_statuses(files, json::object(), 64.0F).empty());
}

}  // namespace
}  // namespace sivo::lanes
