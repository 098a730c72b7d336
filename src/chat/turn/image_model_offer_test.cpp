#include "chat/turn/image_model_offer.h"

#include <gtest/gtest.h>

namespace sivo::chat {
namespace {

using nlohmann::json;

std::vector<std::string> ids(const std::vector<FittingImageModel>& fits) {
  std::vector<std::string> out;
  for (const auto& f : fits) out.push_back(f.model.id);
  return out;
}

TEST(ImageCatalog, DownloadableListAndBestFit) {
  const json catalog = media::builtin_image_model_catalog();
  ASSERT_EQ(catalog.size(), 8u);
  std::vector<std::string> fetchable;
  for (const auto& m : media::list_downloadable_image_models(catalog)) fetchable.push_back(m.id);
  EXPECT_EQ(fetchable, (std::vector<std::string>{"sdxs-phone-q8", "sdxl-lightning-phone-q4",
                                                 "sdxl-lightning-quality-q5", "z-image-turbo-ada-q8",
                                                 "z-image-turbo-ada-q5", "flux-schnell-server-q4"}));
  const auto z = media::list_downloadable_image_models(catalog)[3];
  ASSERT_EQ(z.files.size(), 3u);  // the main file, then the two assets
  EXPECT_EQ(z.files[2].remote_filename, "split_files/vae/ae.safetensors");
  // One asset without its size drops the whole entry.
  json broken = catalog;
  broken[5]["assets"][1].erase("bytes");
  EXPECT_EQ(media::list_downloadable_image_models(broken).size(), 5u);

  const std::vector<json> all(catalog.begin(), catalog.end());
  struct Case {
    float ram;
    std::optional<std::string> best;
  } cases[] = {{16, "sdxl-lightning-quality-q5"}, {32, "juggernaut-xl-xi-ada-fp16"}, {4, std::nullopt}};
  for (const Case& c : cases) {
    auto best = media::pick_best_fitting_catalog_model(all, c.ram);
    EXPECT_EQ(best ? std::optional<std::string>((*best)["id"]) : std::nullopt, c.best) << c.ram;
  }
  EXPECT_FALSE(media::catalog_entry_fits(40, json{{"min_ram_gb", 8}, {"weights_gb", 30}}));
  EXPECT_TRUE(media::catalog_entry_fits(40, json{{"min_ram_gb", 8}, {"weights_gb", 22}}));
}

TEST(ImageModelOffer, WhatFitsTheDevice) {
  const json catalog = media::builtin_image_model_catalog();
  struct Case {
    const char* name;
    ImageDeviceFacts device;
    std::vector<std::string> offered;
  } cases[] = {
      // No GPU: nothing that needs one or names a video memory need.
      {"24 GB, no GPU", {24, 0, std::nullopt}, {"sdxl-lightning-phone-q4", "sdxs-phone-q8"}},
      {"8 GB, no GPU", {8, 0, std::nullopt}, {"sdxs-phone-q8"}},
      {"16 GB, 8 GB GPU",
       {16, 8192, "GPU"},
       {"sdxl-lightning-quality-q5", "sdxl-lightning-phone-q4", "sdxs-phone-q8"}},
      {"64 GB, 16 GB GPU",
       {64, 16384, "GPU"},
       {"z-image-turbo-ada-q8", "flux-schnell-server-q4", "z-image-turbo-ada-q5", "sdxl-lightning-quality-q5",
        "sdxl-lightning-phone-q4", "sdxs-phone-q8"}},
      {"4 GB", {4, 0, std::nullopt}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(fitting_image_models(catalog, c.device)), c.offered) << c.name;

  // More than five fit: five are offered, the best fit first and the only default.
  const ImageDeviceFacts big{64, 16384, std::string("Big GPU")};
  const auto fits = fitting_image_models(catalog, big);
  const json offer = image_model_offer_object(big, fits, "  a cat on a sofa ");
  ASSERT_EQ(offer["options"].size(), 5u);
  EXPECT_EQ(offer["default_id"], "z-image-turbo-ada-q8");
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(offer["options"][i]["default"], i == 0);
  EXPECT_EQ(offer["options"][0]["reply"], "Download Z-Image Turbo Maximum Q8, then a cat on a sofa");
  EXPECT_EQ(offer["options"][0]["size"], "9.1 GB");
  EXPECT_EQ(offer["options"][0]["files"], 3);
  EXPECT_TRUE(offer["options"][4]["min_vram_gb"].is_null());  // the phone pack states none
  EXPECT_EQ(offer["decline_reply"], std::string(kImageOfferDecline));
  EXPECT_TRUE(image_model_offer_object(big, {}, "x").is_null());

  const std::string reply = image_offer_reply("Pick one.", fits, "");
  ASSERT_TRUE(reply.starts_with("Pick one.\n\n```sivo-widget\n") && reply.ends_with("\n```")) << reply;
  const json card =
      json::parse(reply.substr(reply.find('\n', 12) + 1, reply.rfind("\n```") - reply.find('\n', 12) - 1));
  ASSERT_EQ(card["options"].size(), 6u);
  EXPECT_EQ(card["options"][0]["detail"], "9.1 GB / 3");
  EXPECT_EQ(card["options"][0]["reply"], "Download Z-Image Turbo Maximum Q8");
  EXPECT_EQ(card["options"][5], json({{"reply", std::string(kImageOfferDecline)}}));
  EXPECT_EQ(image_offer_reply("None here.", {}, "x"), "None here.");
}

TEST(ImageModelOffer, FactRowsWithAndWithoutAFit) {
  const json catalog = media::builtin_image_model_catalog();
  const ImageDeviceFacts laptop{24.2f, 0, std::nullopt};
  const ChatFacts with =
      image_offer_fact_rows(laptop, fitting_image_models(catalog, laptop), "a fox", catalog);
  const ChatFacts expected{
      {"image model on this device", "none installed"},
      {"system memory", "24 GB"},
      {"graphics card", "none"},
      {"the picture they asked for", "a fox"},
      {"best fit for this device",
       "SDXL Lightning Phone Plus Pack, 2.4 GB, Better shapes and composition than the phone pack. "
       "Words inside the picture come out wrong."},
      {"also fits",
       "Phone SDXS Instant Pack, 841 MB, Fast simple pictures on a phone. Words "
       "inside the picture come out wrong."},
      {"what happens if they pick one", "Sivo downloads it, then draws the picture"},
      {"what has been downloaded so far", "nothing, and nothing will be until they pick"}};
  EXPECT_EQ(with, expected);
  const ImageDeviceFacts small{3.6f, 2048, std::string(" ")};
  const ChatFacts without = image_offer_fact_rows(small, {}, "", catalog);
  const ChatFacts expected_none{
      {"image model on this device", "none installed"},
      {"system memory", "4 GB"},
      {"video memory", "2 GB"},
      {"image models that would run on this device", "none"},
      {"smallest image model Sivo can fetch", "needs 6 GB of memory"},
      {"what can be done instead", "another device signed in to the same account can draw it"}};
  EXPECT_EQ(without, expected_none);
  EXPECT_FLOAT_EQ(ram_gb_of_bytes((uint64_t{24} << 30) + (uint64_t{512} << 20)), 24.5f);
}

TEST(ImageModelOffer, ReadingTheAnswer) {
  const auto models = media::list_downloadable_image_models(media::builtin_image_model_catalog());
  using Kind = ImageOfferAnswer::Kind;
  struct Case {
    std::string message;
    Kind kind;
    std::optional<std::string> model, follow_up;
  } cases[] = {
      {"download  phone sdxs instant PACK, then a cat on a sofa!", Kind::chosen, "sdxs-phone-q8",
       "a cat on a sofa"},
      {"Download SDXL Lightning Phone Plus Pack.", Kind::chosen, "sdxl-lightning-phone-q4", std::nullopt},
      {"NOT NOW, SKIP THE IMAGE MODEL DOWNLOAD.", Kind::declined, std::nullopt, std::nullopt},
      {"Download Some Other Model, then a cat", Kind::not_an_answer, std::nullopt, std::nullopt},
      {"please download Phone SDXS Instant Pack", Kind::not_an_answer, std::nullopt, std::nullopt},
      {"draw a cat", Kind::not_an_answer, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const ImageOfferAnswer a = read_image_offer_answer(c.message, models);
    EXPECT_EQ(a.kind, c.kind) << c.message;
    EXPECT_EQ(a.model ? std::optional<std::string>(a.model->id) : std::nullopt, c.model) << c.message;
    EXPECT_EQ(a.follow_up, c.follow_up) << c.message;
  }
}

}  // namespace
}  // namespace sivo::chat
