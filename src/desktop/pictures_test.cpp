#include "desktop/pictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <ranges>

#include "core/testing/temp_dir.h"
#include "desktop/screen_capture.h"

namespace sivo::desktop {
namespace {

Picture gradient(uint32_t w, uint32_t h) {
  Picture p = black_canvas(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* px = &p.rgb[(static_cast<size_t>(y) * w + x) * 3];
      px[0] = static_cast<uint8_t>(x * 255 / w);
      px[1] = static_cast<uint8_t>(y * 255 / h);
      px[2] = 128;
    }
  return p;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A screen shrunk for a frame keeps its size and its colours at every ratio, the ones at which the
// image library's triangle filter aborted the process among them (a 1400 x 1000 screen at 895-905).
TEST(Pictures, AShrunkScreenKeepsItsColoursAtEveryRatio) {
  struct Case {
    uint32_t width, height, to_width;
  };
  const Case cases[] = {{1400, 1000, 900}, {1400, 1000, 895}, {1400, 1000, 905}, {1920, 1080, 1280},
                        {1400, 1000, 1399}, {1400, 1000, 240}, {300, 200, 600}};
  for (const Case& c : cases) {
    Picture flat = black_canvas(c.width, c.height);
    for (size_t i = 0; i < flat.rgb.size(); i += 3) {
      flat.rgb[i] = 200;
      flat.rgb[i + 1] = 90;
      flat.rgb[i + 2] = 17;
    }
    const uint32_t to_height = c.height * c.to_width / c.width;
    const Picture small = resize_triangle(flat, c.to_width, to_height);
    ASSERT_EQ(small.rgb.size(), size_t{c.to_width} * to_height * 3) << c.width << " to " << c.to_width;
    // The weights of every pixel sum to one: a flat picture stays exactly the colour it was.
    EXPECT_TRUE(std::ranges::all_of(std::views::iota(size_t{0}, small.rgb.size() / 3), [&](size_t i) {
      return small.rgb[i * 3] == 200 && small.rgb[i * 3 + 1] == 90 && small.rgb[i * 3 + 2] == 17;
    })) << c.width << " to " << c.to_width;
    // A gradient keeps its value at the middle.
    const Picture g = resize_triangle(gradient(c.width, c.height), c.to_width, to_height);
    const Picture big = gradient(c.width, c.height);
    EXPECT_NEAR(g.rgb[(size_t{to_height / 2} * c.to_width + c.to_width / 2) * 3],
                big.rgb[(size_t{c.height / 2} * c.width + c.width / 2) * 3], 3)
        << c.width << " to " << c.to_width;
  }
}

TEST(Pictures, ResizesEncodeAndDecode) {
  const Picture big = gradient(400, 200);
  const Picture half = resize_lanczos3(big, 200, 100);
  EXPECT_EQ(half.width, 200u);
  EXPECT_EQ(half.height, 100u);
  // A smooth gradient keeps its values through the filter.
  EXPECT_NEAR(half.rgb[(50 * 200 + 100) * 3], big.rgb[(100 * 400 + 200) * 3], 3);
  const Picture small = resize_triangle(big, 320, 160);
  EXPECT_EQ(small.rgb.size(), 320u * 160 * 3);
  const auto jpeg = encode_jpeg(small, 40);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(picture_dimensions(*jpeg), (std::pair<uint32_t, uint32_t>{320, 160}));
  const auto png = encode_png(big);
  ASSERT_TRUE(png);
  const auto back = decode_picture(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rgb, big.rgb);
  EXPECT_FALSE(decode_picture("not a picture"));
}

TEST(Pictures, BlankAndPaste) {
  Picture canvas = black_canvas(100, 50);
  EXPECT_LT(mean_grey(canvas), 0.004);
  Picture white = black_canvas(10, 10);
  std::fill(white.rgb.begin(), white.rgb.end(), 255);
  paste_picture(canvas, white, -5, 45);  // cut at the left and bottom edges
  EXPECT_EQ(canvas.rgb[(45 * 100 + 0) * 3], 255);
  EXPECT_EQ(canvas.rgb[(45 * 100 + 5) * 3], 0);
  EXPECT_GT(mean_grey(canvas), 0.004);
}

TEST(CoordinateSpace, ScalesAgreesOrLeavesAlone) {
  testing::TempDir dir;
  const auto path = dir.path() / "shot.png";
  write_file(path, *encode_png(gradient(384, 216)));
  const ClickSpace click{.width = 192, .height = 108, .source = "test"};
  const auto scaled = check_coordinate_space(path, image_dimensions(path), click);
  EXPECT_EQ(scaled.state, CoordinateSpace::State::scaled);
  EXPECT_EQ(image_dimensions(path), (std::pair<uint32_t, uint32_t>{192, 108}));
  EXPECT_NE(describe_coordinate_space(scaled).find("(2.000x by 2.000x)"), std::string::npos);
  EXPECT_EQ(check_coordinate_space(path, image_dimensions(path), click).state, CoordinateSpace::State::agree);
  // 1920x1200 against 1920x1080 differ by 11 %: different shapes, the file stays.
  write_file(path, *encode_png(gradient(192, 120)));
  EXPECT_EQ(check_coordinate_space(path, image_dimensions(path), click).state,
            CoordinateSpace::State::different_shapes);
  EXPECT_EQ(image_dimensions(path), (std::pair<uint32_t, uint32_t>{192, 120}));
  const auto unmeasured = check_coordinate_space(path, std::nullopt, click);
  EXPECT_EQ(unmeasured.reason, "the captured file could not be read as an image");
  EXPECT_EQ(check_coordinate_space(path, image_dimensions(path), ClickSpace{.reason = "none here"}).reason,
            "none here");
}

}  // namespace
}  // namespace sivo::desktop
