#include "api/media/pack_routes.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "lanes/media_model_packs.h"

namespace sivo::api::media_routes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A model file of `size` bytes (sparse) under the image server folder.
void place(const fs::path& root, const std::string& subdir, const std::string& name, uint64_t size) {
  const fs::path p = root / "models" / subdir / name;
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "w";
  fs::resize_file(p, size);
}

void place_pack(const fs::path& root, const std::string& id) {
  for (const auto& pack : lanes::media_model_packs())
    if (pack.id == id)
      for (const auto& f : pack.files) place(root, f.subdir, f.filename, f.min_bytes);
}

const json& pack_of(const json& listing, const std::string& id) {
  for (const auto& p : listing["packs"])
    if (p["id"] == id) return p;
  throw std::runtime_error("no pack " + id);
}

TEST(MediaPackListing, AFreshDeviceMissesEveryFile) {
  sivo::testing::TempDir root;
  const json listing = media_pack_listing(root.path());
  EXPECT_EQ(listing["root"], root.path().string());
  const std::pair<const char*, double> sizes[] = {
      {"qwen-image-2512", 48.0}, {"qwen-image-pro", 39.4}, {"wan-video-lite", 17.2}, {"wan-video-pro", 71.6}};
  ASSERT_EQ(listing["packs"].size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const json& pack = listing["packs"][i];
    EXPECT_EQ(pack["id"], sizes[i].first);
    EXPECT_EQ(pack["download_gb"], sizes[i].second) << pack["id"];
    EXPECT_EQ(pack["installed"], false);
    EXPECT_EQ(pack["ready"], false);
    EXPECT_EQ(pack["installed_assets"], 0);
    EXPECT_EQ(pack["missing_assets"].size(), pack["total_assets"].get<size_t>());
  }
  EXPECT_EQ(listing["engines"]["image"]["auto_hint"],
            "Install an image pack to make generation work on a fresh device.");
  EXPECT_EQ(listing["engines"]["video"]["auto_model_type"], "ltx");
  EXPECT_EQ(listing["engines"]["image"]["sdxl_checkpoints"], json::array());
}

TEST(MediaPackListing, InstalledAndReadyAreToldApart) {
  sivo::testing::TempDir root;
  // The quality add-on's files without the base pack: installed, not ready.
  place_pack(root.path(), "qwen-image-pro");
  // The lite video pack whole: the shared text encoder counts for the pro pack too.
  place_pack(root.path(), "wan-video-lite");
  // One LoRA of 800000000 bytes short of the base image pack... with everything else of it there.
  for (const auto& pack : lanes::media_model_packs())
    if (pack.id == "qwen-image-2512")
      for (const auto& f : pack.files)
        if (f.filename != "Qwen-Image-Edit-2511-Lightning-8steps-V1.0-bf16.safetensors")
          place(root.path(), f.subdir, f.filename, f.min_bytes);
  // A partial copy (one byte short) counts as missing.
  place(root.path(), "loras", "Qwen-Image-Edit-2511-Lightning-8steps-V1.0-bf16.safetensors", 799999999);
  const json listing = media_pack_listing(root.path());
  const json& pro = pack_of(listing, "qwen-image-pro");
  EXPECT_EQ(pro["installed"], true);
  const json& base = pack_of(listing, "qwen-image-2512");
  EXPECT_EQ(base["installed"], false);
  EXPECT_EQ(base["download_gb"], 0.7);
  EXPECT_EQ(base["missing_assets"],
            json::array({{{"subdir", "loras"},
                          {"filename", "Qwen-Image-Edit-2511-Lightning-8steps-V1.0-bf16.safetensors"}}}));
  EXPECT_EQ(pack_of(listing, "wan-video-lite")["installed"], true);
  EXPECT_EQ(pack_of(listing, "wan-video-pro")["missing_assets"].size(), 10u);
  EXPECT_EQ(listing["engines"]["image"]["qwen_image_ready"], true);

  sivo::testing::TempDir bare;
  place_pack(bare.path(), "qwen-image-pro");
  EXPECT_EQ(pack_of(media_pack_listing(bare.path()), "qwen-image-pro")["ready"], false);
}

TEST(MediaPackFiles, PartialNamesAndRangeTotals) {
  EXPECT_EQ(pack_partial_path("/m/vae/qwen_image_vae.safetensors"),
            fs::path("/m/vae/qwen_image_vae.download"));
  const std::pair<const char*, std::optional<uint64_t>> ranges[] = {{"bytes */800000000", 800000000},
                                                                    {"bytes 0-99/100", 100},
                                                                    {" bytes 5-9/10 ", 10},
                                                                    {"bytes 0-99/*", std::nullopt},
                                                                    {"items */5", std::nullopt},
                                                                    {"bytes */12a", std::nullopt},
                                                                    {"", std::nullopt}};
  for (const auto& [value, total] : ranges) EXPECT_EQ(content_range_total(value), total) << value;
}

}  // namespace
}  // namespace sivo::api::media_routes
