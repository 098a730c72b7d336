// Pictures fitted for the vision lane: scaled to 1024 on the longer side (PNG and WebP), left as
// they are when small or unreadable, and refused over the byte or pixel limits before decoding.
#include "chat/turn/picture_fit.h"

#include <gtest/gtest.h>
#include <webp/encode.h>

#include <string>
#include <vector>

#include "chat/turn/testing/test_pictures.h"

namespace sivo::chat {
namespace {

std::string grey_webp(int width, int height) {
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 200);
  uint8_t* out = nullptr;
  const size_t size = WebPEncodeLosslessRGBA(pixels.data(), width, height, width * 4, &out);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return bytes;
}

TEST(PictureFit, FittedSizesKeepTheShapeWithin1024) {
  const std::pair<PictureSize, PictureSize> cases[] = {
      {{4000, 1000}, {1024, 256}}, {{1000, 4000}, {256, 1024}}, {{1024, 1024}, {1024, 1024}},
      {{1025, 3}, {1024, 3}},      {{3000, 1}, {1024, 1}},      {{640, 480}, {640, 480}},
  };
  for (const auto& [from, to] : cases) {
    const PictureSize fitted = fitted_size(from);
    EXPECT_EQ(fitted.width, to.width) << from.width << "x" << from.height;
    EXPECT_EQ(fitted.height, to.height) << from.width << "x" << from.height;
  }
}

TEST(PictureFit, LargePicturesAreScaledAndWrittenAgainAsPng) {
  for (const std::string& bytes : {testing::one_shade_png(4000, 1000), grey_webp(2048, 512)}) {
    const auto fitted = fit_picture(bytes);
    ASSERT_TRUE(fitted);
    EXPECT_TRUE(fitted->reduced);
    EXPECT_EQ(fitted->bytes.substr(1, 3), "PNG");
    const auto size = picture_size(fitted->bytes);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 1024u);
    EXPECT_EQ(size->height, 256u);
  }
}

TEST(PictureFit, SmallOrUnreadablePicturesGoAsTheyWereRead) {
  const std::string square = testing::one_shade_png(1024, 1024);
  const std::string unknown = "not a picture at all";
  for (const std::string& bytes : {square, unknown}) {
    const auto fitted = fit_picture(bytes);
    ASSERT_TRUE(fitted);
    EXPECT_FALSE(fitted->reduced);
    EXPECT_EQ(fitted->bytes, bytes);
  }
}

TEST(PictureFit, PicturesOverTheLimitsAreRefusedBeforeDecoding) {
  EXPECT_FALSE(fit_picture(""));
  EXPECT_FALSE(fit_picture(std::string(kPictureMaxBytes + 1, 'x')));
  // A small PNG whose header claims 12000 × 12000 pixels: refused from the header alone.
  std::string claim = testing::one_shade_png(2, 2);
  const unsigned char side[4] = {0x00, 0x00, 0x2e, 0xe0};  // 12000, big-endian
  claim.replace(16, 4, reinterpret_cast<const char*>(side), 4);
  claim.replace(20, 4, reinterpret_cast<const char*>(side), 4);
  const auto size = picture_size(claim);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 12000u);
  EXPECT_EQ(size->height, 12000u);
  EXPECT_FALSE(fit_picture(claim));
}

}  // namespace
}  // namespace sivo::chat
