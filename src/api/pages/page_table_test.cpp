#include "api/pages/page_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace sivo::api::pages {
namespace {

std::string page_test_read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string page_test_brotli(const std::string& input) {
  size_t size = BrotliEncoderMaxCompressedSize(input.size()) + 64;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                                    reinterpret_cast<const uint8_t*>(input.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// Every file of the compiled table decompresses to exactly the bytes of the UI folder's file.
TEST(PageFiles, EveryCompiledFileRoundTripsByteExact) {
  const PageFileTable table;
  ASSERT_FALSE(table.files().empty());
  for (const char* must : {"/index.html", "/api.js", "/main.js", "/sign-in.js"})
    EXPECT_TRUE(table.find(must).has_value()) << must;
  for (const auto& file : table.files()) {
    auto bytes = decompress_page_file(file);
    ASSERT_TRUE(bytes.has_value()) << file.key;
    const auto on_disk = std::filesystem::path(SIVO_UI_SOURCE_DIR) / std::string(file.key.substr(1));
    EXPECT_EQ(*bytes, page_test_read(on_disk)) << file.key;
    EXPECT_LT(file.compressed.size(), file.original_size + 64) << file.key;
  }
  EXPECT_FALSE(table.find("/page_text_test.mjs").has_value());
}

TEST(PageFiles, ResolvesRequestPathsInOrder) {
  // A small table shows each rule; the stored bytes are not read by the lookup.
  const PageFileTable table(std::vector<PageFile>{{"/index.html", "i", 1},
                                                  {"/dashboard.html", "d", 1},
                                                  {"/showcase/snake.html", "s", 1},
                                                  {"/docs/index.html", "x", 1},
                                                  {"/api.js", "a", 1}});
  struct Case {
    std::string_view path;
    std::string_view key;
  };
  const Case cases[] = {
      {"", "/index.html"},          {"/", "/index.html"},
      {"/api.js", "/api.js"},       {"/dashboard", "/dashboard.html"},
      {"/showcase/snake", "/showcase/snake.html"}, {"/docs", "/docs/index.html"},
      {"/Index.html", "/index.html"}, {"/missing.js", "/index.html"},
      {"/api.js/", "/index.html"},
  };
  for (const auto& c : cases) {
    auto file = table.resolve(c.path);
    ASSERT_TRUE(file.has_value()) << c.path;
    EXPECT_EQ(file->key, c.key) << c.path;
  }
  EXPECT_FALSE(table.find("/API.js").has_value());
  EXPECT_FALSE(PageFileTable(std::vector<PageFile>{{"/a.js", "a", 1}}).resolve("/b").has_value());
}

TEST(PageFiles, DamagedStreamsFailAlone) {
  const std::string text = "<!doctype html><title>x</title>" + std::string(500, 'y');
  const std::string packed = page_test_brotli(text);
  const PageFile good{"/x.html", packed, text.size()};
  ASSERT_EQ(decompress_page_file(good).value(), text);
  const PageFile truncated{"/x.html", std::string_view(packed).substr(0, packed.size() / 2), text.size()};
  EXPECT_FALSE(decompress_page_file(truncated).has_value());
  const PageFile wrong_size{"/x.html", packed, text.size() + 1};
  EXPECT_FALSE(decompress_page_file(wrong_size).has_value());
  const std::string empty_packed = page_test_brotli("");
  EXPECT_EQ(decompress_page_file({"/e.txt", empty_packed, 0}).value(), "");
}

}  // namespace
}  // namespace sivo::api::pages
