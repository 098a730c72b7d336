#include "api/models/store_detail.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/models/store_image_proxy.h"

namespace sivo::api::models {
namespace {

using nlohmann::json;

HubOrigins detail_test_hub() {
  HubOrigins hub;
  hub.host = "huggingface.co";
  return hub;
}

TEST(StoreDetail, RepositoryIds) {
  for (const char* bad : {"../x", "a/b/c", "x", "hf:owner/repo", "a/b://c", ""})
    EXPECT_FALSE(is_store_detail_id(bad)) << bad;
  EXPECT_FALSE(is_store_detail_id("a/" + std::string(179, 'b')));
  EXPECT_TRUE(is_store_detail_id("a/" + std::string(178, 'b')));
  EXPECT_TRUE(is_store_detail_id("Qwen/Qwen2.5-0.5B-Instruct-GGUF"));
}

TEST(StoreDetail, QuantFilesInPreferenceOrderWithSizes) {
  const json detail = {{"siblings",
                        {{{"rfilename", "model-Q8_0.gguf"}, {"size", 2147483648ULL}},
                         {{"rfilename", "model-Q4_K_M.gguf"}, {"lfs", {{"size", 1073741824ULL}}}},
                         {{"rfilename", "model-Q4_K_S.gguf"}, {"size", nullptr}, {"lfs", {{"size", 5ULL}}}},
                         {{"rfilename", "model-f16.gguf"}},
                         {{"rfilename", "model-IQ4_XS.gguf"}},
                         {{"rfilename", "model-bf16.gguf"}},
                         {{"rfilename", "README.md"}},
                         {{"rfilename", "../evil.gguf"}}}}};
  const json card = build_store_detail(detail_test_hub(), "o/r", detail, "");
  std::vector<std::string> order, quants;
  for (const auto& q : card["quant_files"]) {
    order.push_back(q["filename"]);
    quants.push_back(q["quant"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"model-Q4_K_M.gguf", "model-Q4_K_S.gguf", "model-Q8_0.gguf",
                                             "model-bf16.gguf", "model-f16.gguf", "model-IQ4_XS.gguf"}));
  EXPECT_EQ(quants, (std::vector<std::string>{"Q4_K_M", "Q4_K_S", "Q8_0", "BF16", "F16", "GGUF"}));
  EXPECT_EQ(card["quant_files"][0]["size_bytes"], 1073741824ULL);
  EXPECT_EQ(card["quant_files"][0]["size_gb"], 1.0);
  // The first size key the entry carries decides: a null size is no size, whatever LFS says.
  EXPECT_EQ(card["quant_files"][1]["size_bytes"], 0);
  EXPECT_EQ(card["quant_files"][1]["size_gb"], 0.0);
  EXPECT_EQ(card["quant_files"][2]["size_bytes"], 2147483648ULL);
  EXPECT_EQ(card["quant_files"][0]["download_url"],
            "https://huggingface.co/o/r/resolve/main/model-Q4_K_M.gguf");
  EXPECT_EQ(card["name"], "o/r");
  EXPECT_EQ(card["author"], "o");
  EXPECT_EQ(card["source"], "huggingface");
}

TEST(StoreDetail, ReadmeExcerptAndCardImage) {
  const std::string readme =
      "---\nlicense: apache-2.0 and more\n---\n# The **tiny** model\n"
      "[![badge](https://img.shields.io/x.svg)](https://x)\n"
      "```\ncode that never shows\n```\n"
      "![logo](./assets/logo.png)\n"
      "Read the [guide](https://example.com/guide) before `use`.\n";
  const json card = build_store_detail(detail_test_hub(), "o/r", json(), readme);
  EXPECT_EQ(card["readme_excerpt"],
            "license: apache-2.0 and more\n\nThe tiny model\n\nRead the guide before use.");
  EXPECT_EQ(card["description"], card["readme_excerpt"]);
  EXPECT_EQ(card["card_image_url"], "https://huggingface.co/o/r/resolve/main/assets%2Flogo.png");
  EXPECT_EQ(card["proxied_image_url"],
            "/api/models/store/"
            "image?url=https%3A%2F%2Fhuggingface.co%2Fo%2Fr%2Fresolve%2Fmain%2Fassets%252Flogo.png");
  EXPECT_EQ(card["has_image"], true);

  const HubOrigins hub = detail_test_hub();
  EXPECT_EQ(resolve_card_image_url(hub, "o/r", "https://elsewhere.example/x.png"), std::nullopt);
  EXPECT_EQ(resolve_card_image_url(hub, "o/r", "data:image/png;base64,AAAA"), std::nullopt);
  EXPECT_EQ(resolve_card_image_url(hub, "o/r", "../up.png"), std::nullopt);
  EXPECT_EQ(resolve_card_image_url(hub, "o/r", "\"https://cdn-uploads.huggingface.co/a.png\""),
            "https://cdn-uploads.huggingface.co/a.png");

  const std::string long_line(1300, 'x');
  const std::string cut = readme_excerpt(long_line, 1200);
  EXPECT_EQ(cut, std::string(1200, 'x') + "\u2026");
}

}  // namespace
}  // namespace sivo::api::models

namespace sivo::api::models {
namespace {

TEST(StoreImageProxy, AddressesAndRasterTypes) {
  HubOrigins hub;
  hub.host = "huggingface.co";
  EXPECT_TRUE(is_store_image_address(hub, "HTTPS://HuggingFace.co/o/r/resolve/main/a.png"));
  EXPECT_TRUE(is_store_image_address(hub, "https://cdn-uploads.huggingface.co/x.png"));
  EXPECT_FALSE(is_store_image_address(hub, "http://huggingface.co/o/r/a.png"));
  EXPECT_FALSE(is_store_image_address(hub, "https://huggingface.co.evil.example/a.png"));
  EXPECT_FALSE(is_store_image_address(hub, ""));
  EXPECT_EQ(raster_image_type(std::string("\x89PNG\r\n\x1a\n....", 12)), "image/png");
  EXPECT_EQ(raster_image_type("\xff\xd8\xff\xe0"), "image/jpeg");
  EXPECT_EQ(raster_image_type("GIF89a..."), "image/gif");
  EXPECT_EQ(raster_image_type("RIFF\x10\0\0\0WEBPVP8 "), std::nullopt);  // cut at the NUL: too short
  EXPECT_EQ(raster_image_type(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp");
  EXPECT_EQ(raster_image_type("<svg xmlns='http://www.w3.org/2000/svg'><script/></svg>"), std::nullopt);
  EXPECT_EQ(raster_image_type("<html>"), std::nullopt);
}

}  // namespace
}  // namespace sivo::api::models
