// The regional inpaint's pixel work: which box renders at which size, what is refused, and that a
// composite changes no pixel outside the mask.
#include "media/ops/inpaint.h"

#include <gtest/gtest.h>

#include "core/base64.h"

namespace sivo::media {
namespace {

RgbaImage pattern(uint32_t w, uint32_t h) {
  RgbaImage img{w, h, std::vector<uint8_t>(size_t{w} * h * 4)};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &img.pixels[(size_t{y} * w + x) * 4];
      p[0] = static_cast<uint8_t>(x * 7 + y), p[1] = static_cast<uint8_t>(y * 5),
      p[2] = static_cast<uint8_t>(x ^ y), p[3] = 255;
    }
  return img;
}
// White (alpha `alpha`) inside the rectangle, black elsewhere.
RgbaImage mask(uint32_t w, uint32_t h, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
               uint8_t alpha = 255) {
  RgbaImage img{w, h, std::vector<uint8_t>(size_t{w} * h * 4, 0)};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &img.pixels[(size_t{y} * w + x) * 4];
      const bool in = x >= x0 && x < x1 && y >= y0 && y < y1;
      p[0] = p[1] = p[2] = in ? 255 : 0;
      p[3] = in ? alpha : 255;
    }
  return img;
}
std::string b64(const RgbaImage& img) { return base64_encode(*encode_png(img)); }

TEST(Inpaint, CropRenderSizeKeepsTheAspectWithinTheRenderArea) {
  struct Case {
    uint32_t cw, ch, rw, rh, w, h;
  } cases[] = {{1000, 250, 512, 512, 512, 128},    {300, 300, 512, 512, 512, 512},
               {142, 142, 1024, 1024, 1024, 1024}, {300, 900, 768, 768, 256, 768},
               {10, 5000, 512, 512, 64, 512},      {200, 100, 0, 0, 64, 64}};
  for (const Case& c : cases) {
    const auto [w, h] = inpaint_crop_render_size(c.cw, c.ch, c.rw, c.rh);
    EXPECT_EQ(w, c.w) << c.cw << "x" << c.ch;
    EXPECT_EQ(h, c.h) << c.cw << "x" << c.ch;
    EXPECT_LE(uint64_t{w} * h, uint64_t{std::max(c.rw, 64u)} * std::max(c.rh, 64u));
  }
}

TEST(Inpaint, ThePaddedBoxAroundTheMask) {
  const RgbaImage source = pattern(800, 600);
  auto plan = prepare_native_inpaint(b64(source), b64(mask(800, 600, 10, 12, 110, 112)), 512, 512);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->padding, 32u);
  EXPECT_EQ(plan->crop_x, 0u);  // closer to the edge than the padding
  EXPECT_EQ(plan->crop_y, 0u);
  EXPECT_EQ(plan->crop_width, 142u);
  EXPECT_EQ(plan->crop_height, 144u);
  auto crop = decode_rgba(*base64_decode(plan->source_crop_base64));
  ASSERT_TRUE(crop);
  EXPECT_EQ(crop->width, plan->render_width);
  EXPECT_EQ(crop->height, plan->render_height);
  // A mask of another size is stretched to the source first; a large box pads by a sixteenth.
  auto stretched = prepare_native_inpaint(b64(source), b64(mask(400, 300, 50, 50, 350, 250)), 512, 512);
  ASSERT_TRUE(stretched);
  EXPECT_NEAR(stretched->padding, 600.0 / 16, 1);
  EXPECT_NEAR(stretched->crop_x, 100.0 - 37, 3);
  EXPECT_NEAR(stretched->crop_width, 600.0 + 2 * 37, 5);

  // A data URL carries the same picture as its bare base64.
  auto from_url = prepare_native_inpaint(" data:image/png;base64," + b64(source),
                                         "data:image/png;base64," + b64(mask(800, 600, 10, 10, 120, 120)), 512, 512);
  ASSERT_TRUE(from_url) << from_url.error().message;
  EXPECT_EQ(from_url->crop_x, 0u);

  struct Bad {
    const char* name;
    std::string source, mask, error;
  } bad[] = {
      {"black mask", b64(source), b64(mask(800, 600, 0, 0, 0, 0)),
       "Inpaint mask contains no editable white pixels"},
      {"transparent white", b64(source), b64(mask(800, 600, 0, 0, 800, 600, 0)),
       "Inpaint mask contains no editable white pixels"},
      {"not base64", "@@@", b64(source), "Source image was not valid base64: "},
      {"blank mask", b64(source), "   ", "Inpaint mask was empty"},
      {"an empty data URL", "data:image/png;base64,  ", b64(source), "Source image was empty"},
      {"not a picture", base64_encode("just some bytes"), b64(source), "Could not decode source image: "},
  };
  for (const Bad& c : bad) {
    auto refused = prepare_native_inpaint(c.source, c.mask, 512, 512);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_TRUE(refused.error().message.starts_with(c.error)) << c.name << ": " << refused.error().message;
  }
}

// The crops go on as base64 PNG; a picture the encoder refuses is named in the sentence.
TEST(Inpaint, CropsAreEncodedAsBase64PngOrTheFailureNamesThem) {
  const RgbaImage red{1, 1, {255, 0, 0, 255}};
  const auto encoded = encode_png_payload("native inpaint source crop", red);
  ASSERT_TRUE(encoded) << encoded.error().message;
  const auto bytes = base64_decode(*encoded);
  ASSERT_TRUE(bytes);
  const auto back = decode_rgba(*bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->pixels, red.pixels);
  EXPECT_EQ(encode_png_payload("native inpaint mask crop", GreyImage{}).error().message,
            "Could not encode native inpaint mask crop as PNG: the PNG encoder refused the picture");
}

TEST(Inpaint, TheCompositeChangesNothingOutsideTheMask) {
  const RgbaImage source = pattern(320, 240);
  const RgbaImage m = mask(320, 240, 100, 80, 220, 160);
  auto plan = prepare_native_inpaint(b64(source), b64(m), 512, 512);
  ASSERT_TRUE(plan);
  // The runtime's picture of the box, smaller than the box: it is resized up before the paste.
  RgbaImage answer{64, 64, std::vector<uint8_t>(64 * 64 * 4)};
  for (size_t i = 0; i < answer.pixels.size(); i += 4)
    answer.pixels[i] = 10, answer.pixels[i + 1] = 200, answer.pixels[i + 2] = 30, answer.pixels[i + 3] = 255;
  auto png = composite_native_inpaint(*encode_png(answer), *plan);
  ASSERT_TRUE(png) << png.error().message;
  auto out = decode_rgba(*png);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->width, 320u);
  ASSERT_EQ(out->height, 240u);
  size_t changed_outside = 0, painted_inside = 0;
  for (uint32_t y = 0; y < 240; ++y)
    for (uint32_t x = 0; x < 320; ++x) {
      const size_t i = (size_t{y} * 320 + x) * 4;
      const bool same = std::equal(&out->pixels[i], &out->pixels[i] + 4, &source.pixels[i]);
      const bool inside = x >= 100 && x < 220 && y >= 80 && y < 160;
      if (!inside && !same) ++changed_outside;
      if (x >= 110 && x < 210 && y >= 90 && y < 150 && out->pixels[i] == 10 && out->pixels[i + 1] == 200)
        ++painted_inside;
    }
  EXPECT_EQ(changed_outside, 0u);
  EXPECT_EQ(painted_inside, 100u * 60u);  // well inside the feather the answer shows as it came
  EXPECT_FALSE(composite_native_inpaint("not a png", *plan));
}

}  // namespace
}  // namespace sivo::media
