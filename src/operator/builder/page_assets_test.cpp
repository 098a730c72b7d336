// Pictures made for a step-by-step page: the file names and slugs, the art director's reply, the
// hero background, the manifest, and the phase over a stand-in model and image tool (named
// subjects need no model, a plain page skips the phase, required pictures that all fail stop it).
#include "operator/builder/page_assets.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "operator/testing/scripted_web_repair_ports.h"

namespace sivo::operator_::builder {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(PageAssets, NamesAndSlugsAreNormalised) {
  EXPECT_EQ(page_asset_path("images\\Team Photo.jpeg"), "images/team-photo.png");
  EXPECT_EQ(page_asset_path("logo.PNG"), "assets/logo-png.png");
  EXPECT_EQ(page_asset_path("..."), "assets/asset.png");
  EXPECT_EQ(page_asset_path("./other/hero.png.png"), "assets/hero.png");
  EXPECT_EQ(page_asset_slug(std::string(60, 'a'), "x").size(), 40u);
  EXPECT_EQ(page_asset_slug("----", "fallback"), "fallback");
  EXPECT_EQ(page_asset_slug("Red Panda!", "x"), "red-panda");
}

TEST(PageAssets, TheArtDirectorsReplyIsReadIntoAtMostFourAssets) {
  const std::string reply =
      "Here is the plan: {\"assets\":["
      "{\"id\":\"Hero Shot\",\"role\":\"Hero\",\"prompt\":\"a misty mountain lake at dawn\",\"width\":100,"
      "\"height\":4096,\"filename\":\"images/lake.jpg\"},"
      "{\"role\":\"icon\",\"prompt\":\"too short\"},"
      "{\"prompt\":\"a brass compass on an old map\",\"width\":\"wide\"},"
      "{\"id\":\"c\",\"prompt\":\"a third long enough prompt\"},"
      "{\"id\":\"d\",\"prompt\":\"a fourth long enough prompt\"},"
      "{\"id\":\"e\",\"prompt\":\"a fifth long enough prompt\"}]} thanks";
  const std::vector<PageAssetSpec> assets = read_planned_assets(reply);
  ASSERT_EQ(assets.size(), 3u);  // four looked at, the short prompt dropped
  EXPECT_EQ(assets[0].id, "hero-shot");
  EXPECT_EQ(assets[0].role, "hero");
  EXPECT_EQ(assets[0].filename, "images/lake.png");
  EXPECT_EQ(assets[0].width, 384u);
  EXPECT_EQ(assets[0].height, 1536u);
  EXPECT_EQ(assets[1].role, "asset");
  EXPECT_EQ(assets[1].id, "asset");
  EXPECT_EQ(assets[1].filename, "assets/asset.png");
  EXPECT_EQ(assets[1].width, 1024u);
  EXPECT_TRUE(read_planned_assets("no plan").empty());
}

TEST(PageAssets, TheHeroComesFirstOnlyWhenPicturesAreRequiredAndNoneIsUnderImages) {
  const std::vector<PageAssetSpec> named = named_picture_specs({"Ember Mug", "Frost Kettle", "Dawn Press"});
  ASSERT_EQ(named.size(), 3u);
  EXPECT_EQ(named[1].id, "picture-frost-kettle");
  EXPECT_EQ(named[1].filename, "assets/generated-picture-2-frost-kettle.png");
  EXPECT_EQ(
      named[1].prompt,
      "a picture made for Frost Kettle, distinct from the others, high quality reusable transparent-safe "
      "game/UI asset, no text");
  bool added = false;
  const auto with_hero =
      ensure_hero_image_asset(named, "a landing page\n\n for   three products", true, &added);
  ASSERT_EQ(with_hero.size(), 4u);
  EXPECT_TRUE(added);
  EXPECT_EQ(with_hero[0].filename, "images/hero-background.png");
  EXPECT_EQ(
      with_hero[0].prompt,
      "wide cinematic website hero background, a landing page for three products, no text, no logos, natural "
      "composition");
  EXPECT_EQ(with_hero[0].width, 1536u);
  const auto six = ensure_hero_image_asset(named_picture_specs({"a", "b", "c", "d", "e", "f"}), "six things",
                                           true, &added);
  ASSERT_EQ(six.size(), 4u);
  EXPECT_EQ(six[3].id, "picture-c");
  auto under_images = named;
  under_images[0].filename = "images/x.png";
  EXPECT_EQ(ensure_hero_image_asset(under_images, "r", true, &added).size(), 3u);
  EXPECT_FALSE(added);
  EXPECT_EQ(ensure_hero_image_asset(named, "r", false, &added).size(), 3u);
  EXPECT_EQ(format_asset_manifest({}), "");
  const std::string manifest =
      format_asset_manifest({{"hero-background", "hero", "p", "images/hero-background.png", {}}});
  EXPECT_NE(manifest.find("- role: hero; path: images/hero-background.png; prompt: p\n"), std::string::npos);
  EXPECT_NE(manifest.find("Reference them as <img src=\"images/name.png\">, <img src=\"assets/name.png\">"),
            std::string::npos);
}

class PageAssetPhase : public ::testing::Test {
 protected:
  void SetUp() override {
    ports_.script.call_model = [this](json body) -> boost::asio::awaitable<Result<json>> {
      asked_.push_back(body);
      co_return json{{"message", {{"content", art_reply_}}}};
    };
    ports_.script.emit = [this](json e) { labels_.push_back(e.value("label", "")); };
  }
  PageAssetOutcome run(PageAssetRequest request) {
    request.task = request.task.empty() ? "a landing page" : request.task;
    request.model = "m";
    request.target = dir_.path() / "site" / "index.html";
    return sivo::testing::run_awaitable(run_page_asset_phase(ports_, std::move(request)));
  }
  sivo::testing::TempDir dir_;
  sivo::operator_::testing::ScriptedWebRepairPorts ports_;
  std::vector<json> asked_;
  std::vector<std::string> labels_;
  std::string art_reply_ = R"({"assets":[]})";
};

TEST_F(PageAssetPhase, NamedSubjectsArePicturedWithoutAModelAndListedForTheSteps) {
  std::vector<fs::path> made;
  ports_.script.make_image = [&](std::string, uint32_t, uint32_t,
                          fs::path out) -> boost::asio::awaitable<std::optional<std::string>> {
    made.push_back(out);
    std::ofstream(out, std::ios::binary) << "png";
    co_return std::nullopt;
  };
  const PageAssetOutcome out =
      run({.makes_page_or_game = true, .picture_subjects = {"Ember Mug", "Frost Kettle", "Dawn Press"}});
  EXPECT_TRUE(asked_.empty());
  ASSERT_EQ(made.size(), 4u);
  EXPECT_EQ(made[0], dir_.path() / "site" / "images" / "hero-background.png");
  EXPECT_EQ(out.written.size(), 4u);
  EXPECT_FALSE(out.failure);
  EXPECT_NE(out.manifest.find("path: assets/generated-picture-3-dawn-press.png"), std::string::npos);
  EXPECT_EQ(labels_, (std::vector<std::string>{
                         "Planning generated visual assets for this page...",
                         "Using deterministic generated hero image asset request for this page.",
                         "Generating 4 local image asset(s)...", "✓ generated 4 asset(s) for the build"}));
  // Two planned pictures on one file: both are listed for the steps, the file is written once.
  art_reply_ = R"({"assets":[{"id":"bg","prompt":"a soft paper texture background","filename":"assets/bg.png"},)"
               R"({"id":"bg2","prompt":"a second soft paper texture","filename":"assets/bg.png"}]})";
  const PageAssetOutcome shared = run({.makes_page_or_game = true});
  EXPECT_EQ(shared.written, std::vector<std::string>{(dir_.path() / "site" / "assets" / "bg.png").string()});
  EXPECT_NE(shared.manifest.find("prompt: a second soft paper texture"), std::string::npos);
}

TEST_F(PageAssetPhase, APlainPageSkipsAndAGameMayPlanNothing) {
  EXPECT_EQ(run({.pictures_ruled_out = true, .makes_page_or_game = true}).manifest, "");
  EXPECT_TRUE(labels_.empty());
  EXPECT_TRUE(asked_.empty());
  const PageAssetOutcome game = run({.is_game = true, .pictures_ruled_out = true});
  EXPECT_EQ(game.manifest, "");
  EXPECT_FALSE(game.failure);
  EXPECT_EQ(labels_, std::vector<std::string>{"Planning generated visual assets for this page..."});
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0]["options"]["num_predict"], 900);
  EXPECT_TRUE(asked_[0]["messages"][0]["content"].get<std::string>().starts_with("You are an art director"));
  EXPECT_EQ(asked_[0]["messages"][1]["content"],
            "Task:\na landing page\n\nCurrent HTML, if any:\n\n\nPlan the helpful generated image assets only.");
  // A page that is there already goes to the art director, its first 6000 characters only.
  asked_.clear();
  const std::string page = "<main>" + std::string(7000, 'x') + "</main>";
  fs::create_directories(dir_.path() / "site");
  std::ofstream(dir_.path() / "site" / "index.html", std::ios::binary) << page;
  (void)run({.is_game = true, .pictures_ruled_out = true});
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0]["messages"][1]["content"], "Task:\na landing page\n\nCurrent HTML, if any:\n" +
                                                     page.substr(0, 6000) +
                                                     "\n\nPlan the helpful generated image assets only.");
}

TEST_F(PageAssetPhase, RequiredPicturesThatAllFailStopTheBuild) {
  ports_.script.make_image = [](std::string, uint32_t, uint32_t,
                         fs::path) -> boost::asio::awaitable<std::optional<std::string>> {
    co_return std::string("the image lane is down");
  };
  const PageAssetOutcome out = run({.needs_pictures = true, .makes_page_or_game = true});
  EXPECT_EQ(out.failure,
            "required generated image asset was not produced: hero-background (images/hero-background.png) "
            "skipped: the image lane is down");
  EXPECT_TRUE(out.written.empty());
  EXPECT_EQ(labels_.back(), "Image asset generation was unavailable; continuing without generated assets.");
  // A page built step by step may want pictures whatever the clean loop's deliverable shape: the
  // art director is asked (its empty plan adds nothing).
  labels_.clear();
  asked_.clear();
  EXPECT_EQ(run({.makes_page_or_game = true, .deliverable_without_clean_loop = true}).manifest, "");
  EXPECT_EQ(labels_, std::vector<std::string>{"Planning generated visual assets for this page..."});
  EXPECT_EQ(asked_.size(), 1u);
  EXPECT_TRUE(
      run({.needs_pictures = true, .makes_page_or_game = true, .deliverable_without_clean_loop = true})
          .failure)
      << "required pictures are still planned";
  // Not required: the build goes on without pictures.
  art_reply_ = R"({"assets":[{"id":"bg","prompt":"a soft paper texture background"}]})";
  const PageAssetOutcome optional = run({.makes_page_or_game = true});
  EXPECT_FALSE(optional.failure);
  EXPECT_EQ(optional.manifest, "");
}

// A page written whole plans by its own rule: never for code work; a game only when the clean
// loop's deliverable shape does not hold (required pictures always); its labels say what the
// pictures are for, and a failed picture is named with its role.
TEST_F(PageAssetPhase, APageWrittenWholePlansByItsOwnRule) {
  struct Case {
    const char* name;
    PageAssetRequest request;
    bool plans;
  };
  const std::vector<Case> cases = {
      {"code work plans nothing, even when pictures are required",
       {.needs_pictures = true, .makes_page_or_game = true, .whole_page = true, .code_work = true},
       false},
      {"a game built as the clean loop's deliverable shape",
       {.is_game = true, .deliverable_without_clean_loop = true, .whole_page = true},
       false},
      {"the same game step by step still plans",
       {.is_game = true, .deliverable_without_clean_loop = true},
       true},
      {"a game otherwise", {.is_game = true, .pictures_ruled_out = true, .whole_page = true}, true},
      {"a page that may want pictures", {.makes_page_or_game = true, .whole_page = true}, true},
      {"a page whose read rules pictures out", {.pictures_ruled_out = true, .makes_page_or_game = true, .whole_page = true},
       false},
      {"required pictures of a deliverable",
       {.needs_pictures = true, .deliverable_without_clean_loop = true, .whole_page = true},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    labels_.clear();
    asked_.clear();
    (void)run(c.request);
    EXPECT_EQ(!labels_.empty(), c.plans) << ::testing::PrintToString(labels_);
    if (c.plans) {
      EXPECT_EQ(labels_.front(), c.request.whole_page ? "Planning generated visual assets before full-file authoring..."
                                                      : "Planning generated visual assets for this page...");
    }
  }

  labels_.clear();
  ports_.script.make_image = [](std::string, uint32_t, uint32_t,
                                fs::path out) -> boost::asio::awaitable<std::optional<std::string>> {
    if (out.filename() == "hero-background.png") co_return std::string("the image lane is down\nsecond line");
    std::ofstream(out, std::ios::binary) << "png";
    co_return std::nullopt;
  };
  art_reply_ = R"({"assets":[{"id":"bg","role":"texture","prompt":"a soft paper texture background"}]})";
  const PageAssetOutcome one = run({.needs_pictures = true, .makes_page_or_game = true, .whole_page = true});
  EXPECT_FALSE(one.failure);
  EXPECT_EQ(one.written, std::vector<std::string>{(dir_.path() / "site" / "assets" / "bg.png").string()});
  EXPECT_EQ(labels_.back(), "✓ generated 1 asset(s) for full-file authoring");
  ports_.script.make_image = [](std::string, uint32_t, uint32_t,
                                fs::path) -> boost::asio::awaitable<std::optional<std::string>> {
    co_return std::string("the image lane is down");
  };
  EXPECT_EQ(run({.needs_pictures = true, .makes_page_or_game = true, .whole_page = true}).failure,
            "required generated image asset was not produced: hero-background (hero) skipped: the image lane "
            "is down; bg (texture) skipped: the image lane is down");
}

}  // namespace
}  // namespace sivo::operator_::builder
