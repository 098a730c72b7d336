#include "media/image/image_upscale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "core/testing/temp_dir.h"
#include "core/whole_file.h"
#include "media/ops/image_bytes.h"
#include "media/ops/inpaint.h"

namespace sivo::media {
namespace {

TEST(ImageUpscale, TargetKeepsTheLongEdgeWithin4096AndNeverShrinks) {
  struct Case {
    uint32_t w, h;
    double scale;
    uint32_t want_w, want_h;
    double want_scale;
  };
  const Case cases[] = {
      {2000, 1000, 3, 4096, 2048, 2.048},
      {5000, 3000, 3, 5000, 3000, 1},
      {800, 600, 0.5, 800, 600, 1},
      {1, 1, 4, 4, 4, 4},
      {100, 50, 9, 400, 200, 4},
      {100, 50, std::numeric_limits<double>::quiet_NaN(), 200, 100, 2},
      {0, 50, 3, 0, 50, 1},
      {333, 1, 2, 666, 2, 2},
  };
  for (const Case& c : cases) {
    const UpscaleTarget t = compute_upscale_target(c.w, c.h, c.scale);
    EXPECT_EQ(t.width, c.want_w) << c.w << "x" << c.h << " at " << c.scale;
    EXPECT_EQ(t.height, c.want_h) << c.w << "x" << c.h << " at " << c.scale;
    EXPECT_NEAR(t.effective_scale, c.want_scale, 1e-9) << c.w << "x" << c.h << " at " << c.scale;
  }
}

TEST(ImageUpscale, NativeWorkerWritesTheTargetSizeAsPngAndRefusesANonPicture) {
  testing::TempDir dir;
  RgbaImage small{3, 2, std::vector<uint8_t>(3 * 2 * 4, 200)};
  small.pixels[0] = 10;  // one darker pixel, so the resize has something to resample
  const auto png = encode_png(small);
  ASSERT_TRUE(png);
  const auto source = dir.path() / "small.png";
  std::ofstream(source, std::ios::binary) << *png;
  const auto made = run_native_upscale_worker(source, dir.path() / "big.png", 3);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->source_width, 3u);
  EXPECT_EQ(made->target.width, 9u);
  EXPECT_EQ(made->target.height, 6u);
  const auto written = read_whole_file(dir.path() / "big.png");
  ASSERT_TRUE(written);
  const auto size = decode_image_fully(*written);
  ASSERT_TRUE(size) << size.error().message;
  EXPECT_EQ(size->width, 9u);
  EXPECT_EQ(size->height, 6u);

  std::ofstream(dir.path() / "notes.png") << "not a picture";
  const auto refused = run_native_upscale_worker(dir.path() / "notes.png", dir.path() / "out.png", 2);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("could not decode source image: ")) << refused.error().message;
}

}  // namespace
}  // namespace sivo::media
