#include "media/image/native_polish.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/installed.h"
#include "core/testing/temp_dir.h"
#include "media/image/finishing_passes.h"
#include "media/ops/inpaint.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;
using sivo::testing::TempDir;

ImagePlan plan_of(uint32_t width, uint32_t height, std::string tier, std::string device = "desktop",
                  bool upscale = false) {
  ImagePlan plan;
  plan.native.width = width;
  plan.native.height = height;
  plan.native.quality_tier = std::move(tier);
  plan.native.device_profile = std::move(device);
  plan.upscale_enabled = upscale;
  return plan;
}

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A picture with some detail in it, so the filters have something to change.
void write_picture(const fs::path& file, uint32_t width, uint32_t height) {
  RgbaImage picture{width, height, std::vector<uint8_t>(size_t{width} * height * 4)};
  for (size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = (i % 4 == 3) ? 255 : (i * 37) % 251;
  std::ofstream(file, std::ios::binary) << *encode_png(picture);
}

TEST(NativePolish, TheModeAndTheTargetEdgeFollowThePromptTheFamilyAndThePlan) {
  const struct {
    const char* prompt;
    const char* family;
    ImagePlan plan;
    const char* mode;
    uint32_t edge;
  } cases[] = {
      {"A woman walking in a park", "native_sdxs", plan_of(512, 512, "quality"), "outdoor_human", 1152},
      {"a pitch deck hero image of a watch", "native_turbo_distilled", plan_of(512, 512, "max"), "turbo_product",
       1024},
      {"a pitch deck hero image of a watch", "native_turbo_distilled", plan_of(512, 512, "quality"),
       "turbo_product", 768},
      {"a castle on a hill", "native_sdxl", plan_of(1280, 1280, "quality"), "general", 1024},
      {"a castle on a hill", "native_sdxl", plan_of(1280, 1280, "quality", "desktop", true), "general", 1280},
      {"a castle on a hill", "native_sdxl", plan_of(1280, 1280, "max"), "general", 1280},
      {"a castle on a hill", "native_sdxl", plan_of(1280, 1280, "max", "desktop", true), "general", 1536},
      {"a castle on a hill", "native_sdxl", plan_of(1280, 1280, "flash"), "general", 768},
      {"a castle on a hill", "native_z_image_base", plan_of(1344, 768, "max"), "general", 1344},
      {"a castle on a hill", "native_sdxs", plan_of(1024, 768, "quality", "phone"), "general", 512},
      {"a castle on a hill", "native_sdxs", plan_of(1024, 768, "max"), "general", 1536},
      {"an anime girl with a sword", "native_sdxs", plan_of(512, 512, "draft"), "anime", 896},
      {"a castle on a hill", "native_sd21_turbo_bundled", plan_of(512, 512, "quality"), "general", 1024},
      {"a castle on a hill", "native_sdxs", plan_of(512, 512, "quality"), "general", 1152},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(native_polish_mode(c.prompt, c.family), c.mode) << c.prompt << " / " << c.family;
    EXPECT_EQ(native_polish_long_edge(c.prompt, c.family, c.plan), c.edge)
        << c.prompt << " / " << c.family << " / " << c.plan.native.quality_tier;
  }
}

TEST(NativePolish, ASmallRenderIsEnlargedInPlaceAndAFailedPassLeavesTheFileAsItWas) {
  MapEnv env;
  env.set("PATH", "/usr/bin:/bin");
  SIVO_SKIP_UNLESS_INSTALLED(find_media_python(env)) << "no python3";
  TempDir dir;
  const fs::path file = dir.path() / "render.png";
  // An 896-pixel render of a 1280 plan on the SDXL family is enlarged to a 1024 long edge.
  write_picture(file, 896, 672);
  const auto polished = polish_native_image(file, "a castle on a hill", "native_sdxl", plan_of(1280, 960, "quality"), env);
  ASSERT_TRUE(std::holds_alternative<bool>(polished)) << std::get<std::string>(polished);
  EXPECT_TRUE(std::get<bool>(polished));
  auto enlarged = decode_rgba(read_bytes(file));
  ASSERT_TRUE(enlarged);
  EXPECT_EQ(enlarged->width, 1024u);
  EXPECT_EQ(enlarged->height, 768u);
  EXPECT_FALSE(fs::exists(dir.path() / "native_polish_render.png"));

  // A render already larger than the target keeps its size; only the filters change it.
  const std::string before = read_bytes(file);
  ASSERT_TRUE(std::get<bool>(polish_native_image(file, "a castle", "native_sdxl", plan_of(512, 512, "flash"), env)));
  const std::string after = read_bytes(file);
  EXPECT_NE(after, before);
  EXPECT_EQ(decode_rgba(after)->width, 1024u);

  // A script that fails (the file is no picture) leaves the file and no copy, and says why.
  const fs::path broken = dir.path() / "broken.png";
  std::ofstream(broken) << "not a picture";
  const auto refused = polish_native_image(broken, "a castle", "native_sdxl", plan_of(512, 512, "quality"), env);
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  const std::string& reason = std::get<std::string>(refused);
  EXPECT_TRUE(reason.starts_with("native image polish failed for '" + broken.string() + "': ")) << reason;
  EXPECT_NE(reason.find("PIL"), std::string::npos) << reason;
  EXPECT_EQ(read_bytes(broken), "not a picture");
  EXPECT_FALSE(fs::exists(dir.path() / "native_polish_broken.png"));

  // No interpreter: nothing done and no error; a missing file is an error.
  MapEnv none;
  none.set("SIVO_MEDIA_PYTHON", "/nonexistent/python3");
  const auto skipped = polish_native_image(file, "a castle", "native_sdxl", plan_of(512, 512, "quality"), none);
  ASSERT_TRUE(std::holds_alternative<bool>(skipped));
  EXPECT_FALSE(std::get<bool>(skipped));
  EXPECT_EQ(read_bytes(file), after);
  EXPECT_EQ(std::get<std::string>(polish_native_image(dir.path() / "gone.png", "x", "native_sdxl",
                                                      plan_of(512, 512, "quality"), env)),
            "native image output was not found at '" + (dir.path() / "gone.png").string() + "'");
}

TEST(NativePolish, TheOutputCheckWaitsForACompletePngAndNamesTheLastReason) {
  TempDir dir;
  const fs::path png = dir.path() / "ok.png";
  write_picture(png, 16, 16);
  ManualClock clock;
  const auto size = verify_native_png_output(png, "txt2img", clock);
  ASSERT_TRUE(size) << size.error().message;
  EXPECT_EQ(*size, fs::file_size(png));

  const fs::path gif = dir.path() / "picture.png";
  std::ofstream(gif, std::ios::binary) << std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14);
  fs::create_directories(dir.path() / "folder.png");
  std::ofstream(dir.path() / "tiny.png", std::ios::binary) << "\x89PNG";
  const struct {
    fs::path path;
    std::string reason;
  } refused[] = {
      {gif, "file exists but does not have a PNG signature"},
      {dir.path() / "folder.png", "path exists but is not a file"},
      {dir.path() / "tiny.png", "file exists but is only 4 bytes"},
  };
  for (const auto& c : refused) {
    ManualClock waited;
    const auto outcome = verify_native_png_output(c.path, "img2img", waited);
    ASSERT_FALSE(outcome) << c.path;
    EXPECT_EQ(outcome.error().message, "Native sd-server img2img completed but no valid PNG landed at " +
                                           c.path.string() + ": " + c.reason);
    // The transient states are tried again until the deadline, then reported.
    EXPECT_GE(waited.sleeps().size(), 100u) << c.path;
  }
  ManualClock waited;
  const auto missing = verify_native_png_output(dir.path() / "never.png", "txt2img", waited);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("Native sd-server txt2img completed but no valid PNG landed at "))
      << missing.error().message;
}

}  // namespace
}  // namespace sivo::media
