#include <gtest/gtest.h>

#include <fstream>

#include "core/base64.h"
#include "core/testing/temp_dir.h"
#include "media/ops/image_bytes.h"
#include "media/ops/media_files.h"
#include "media/ops/testing/media_pictures.h"

namespace sivo::media {
namespace {

using sivo::testing::TempDir;

TEST(MediaNames, MediaNamesAndTheirContentTypes) {
  struct Case {
    std::string name;
    bool valid;
    std::string content_type, listing;
  };
  const Case cases[] = {
      {"a.png", true, "image/png", "image"},
      {"clip.MP4", true, "video/mp4", "video"},
      {"png", true, "image/png", "image"},
      {"song.mp3", true, "audio/mpeg", "image"},
      {"x.mpeg", true, "audio/mpeg", "image"},
      {"a b.webm", true, "video/webm", "video"},
      {"notes.txt", false, "application/octet-stream", "image"},
      {"../a.png", false, "image/png", "image"},
      {"sub/a.png", false, "image/png", "image"},
      {"sub\\a.png", false, "image/png", "image"},
      {"", false, "application/octet-stream", "image"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_media_file_extension(c.name), c.valid) << c.name;
    EXPECT_EQ(media_content_type(c.name), c.content_type) << c.name;
    EXPECT_EQ(media_listing_type(c.name), c.listing) << c.name;
  }
}

TEST(MediaNames, SlugsAndFreshNamesStayOneFolderDeep) {
  const std::pair<std::string, std::string> slugs[] = {
      {"A Red Fox!", "a-red-fox"}, {"--x__y--", "x-y"}, {"Ünïcode 2", "n-code-2"}, {"", ""}};
  for (const auto& [in, out] : slugs) EXPECT_EQ(slugify_with_dashes(in), out) << in;

  // A prefix with a folder in it would write a file its URL never finds: it is flattened.
  const std::string nested = make_unique_file_name("chat/sub/../x", "png");
  EXPECT_EQ(nested.find('/'), std::string::npos) << nested;
  EXPECT_TRUE(nested.starts_with("chat_sub_x_")) << nested;
  EXPECT_TRUE(nested.ends_with(".png"));
  EXPECT_TRUE(is_media_file_extension(nested));
  EXPECT_TRUE(make_unique_file_name("", "png").starts_with("media_"));
  EXPECT_NE(make_unique_file_name("p", "png"), make_unique_file_name("p", "png"));
}

TEST(MediaFiles, OutputFolderLookupAndDigest) {
  TempDir dir;
  const MediaFolderRoots roots{dir.path(), std::nullopt};
  auto folder = ensure_media_output_dir(roots);
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_EQ(*folder, dir.path() / "sivora" / "outputs");
  std::ofstream(*folder / "a.png") << "abc";
  std::filesystem::create_directories(*folder / "d.png");
  EXPECT_TRUE(find_media_output(roots, "a.png"));
  EXPECT_FALSE(find_media_output(roots, "d.png"));  // a folder is not a file
  EXPECT_FALSE(find_media_output(roots, "../outputs/a.png"));
  auto digest = hash_media_artifact_file(*folder / "a.png");
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(hash_media_artifact_file(*folder / "missing.png"));
}

TEST(ImageBytes, HeaderBudgetAndFullDecode) {
  const std::string png = testing::png_of(40, 24);
  auto header = checked_image_header(png);
  ASSERT_TRUE(header) << header.error().message;
  EXPECT_EQ(header->width, 40u);
  EXPECT_EQ(header->height, 24u);
  auto decoded = decode_image_fully(png);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->width, 40u);

  // A header that declares 60,000 x 60,000 is refused before a byte of pixels is read.
  const std::string huge = testing::png_header_only(60000, 60000);
  auto declared = read_image_header(huge);
  ASSERT_TRUE(declared) << declared.error().message;
  EXPECT_EQ(declared->width, 60000u);
  auto refused = decode_image_fully(huge);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("60000x60000"), std::string::npos) << refused.error().message;

  // Cut short, or not a picture at all: the decoder refuses it.
  EXPECT_FALSE(decode_image_fully(png.substr(0, png.size() / 2)));
  EXPECT_FALSE(decode_image_fully("hello"));
}

TEST(ImageBytes, Base64ImagesAreStrict) {
  const std::string png = testing::png_of(8, 8);
  const std::string text = base64_encode(png);
  auto plain = decode_image_base64(text);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, png);
  auto prefixed = decode_image_base64("data:image/png;base64," + text);
  ASSERT_TRUE(prefixed);
  EXPECT_EQ(*prefixed, png);
  EXPECT_FALSE(decode_image_base64(text.substr(0, 10) + "\n" + text.substr(10)));  // no white space
  EXPECT_FALSE(decode_image_base64(text + "A"));                                   // bad length
  EXPECT_FALSE(decode_image_base64("not base64!"));
}

}  // namespace
}  // namespace sivo::media
