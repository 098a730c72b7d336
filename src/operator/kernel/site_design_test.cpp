// The site design decided before the first turn: the subject a goal reads as, the palette and
// section order it gets, and the photographs sourced through a stand-in search and download that
// answer as the image search does (real files in a temporary folder).
#include "operator/kernel/site_design.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "operator/testing/case_rows.h"

namespace sivo::operator_::kernel {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

TEST(SiteDesign, TheSubjectIsTheOneWithTheMostKeywordsAndAGameGetsNoDesign) {
  const testing::Row<const char*, uint32_t> cases[] = {
      {"a website for Bob's plumbing, a plumber in Leeds", 2},
      {"a cafe site: coffee and cake, and a booking app", 0},  // two food words beat one app word
      {"our bakeries in town", 9},                             // only the keyword plus "s" is tried
      {"plumbers of the north", 2},
      {"a calculator", 9},
      {"a page for the village hall quiz night", 4},  // a keyword with a blank matches inside the text
  };
  testing::expect_rows(cases, [](const char* goal) { return site_subject(goal); });
  EXPECT_FALSE(plan_site_design("a snake game for my cafe", fs::path("page.html")));
  EXPECT_FALSE(plan_site_design("a website for my cafe", fs::path("notes.md")));
  EXPECT_FALSE(plan_site_design("a website for my cafe", std::nullopt));
  EXPECT_TRUE(plan_site_design("a website for my cafe", fs::path("site/INDEX.HTM")));
}

TEST(SiteDesign, TheSameGoalPicksTheSamePaletteAndPageAndTheBlockSaysWhatWasDecided) {
  const std::string goal = "a one page site for the Crumb and Crust bakery";
  const auto a = plan_site_design(goal, fs::path("/w/index.html"));
  const auto b =
      plan_site_design("A one page site, for the crumb and crust BAKERY!", fs::path("/w/index.html"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(site_goal_hash(goal), site_goal_hash("A one page site, for the crumb and crust BAKERY!"))
      << "the hash is over the normalised words";
  // 64-bit FNV-1a over "hello world": the palette a stored goal got must not move between builds.
  EXPECT_EQ(site_goal_hash("Hello,  World!"), 0x779a65e7023cd2e7ull);
  EXPECT_EQ(a->palette, b->palette);
  EXPECT_EQ(a->search_page, b->search_page);
  EXPECT_EQ(a->palette, site_goal_hash(goal) % 2);
  EXPECT_EQ(a->images_folder, fs::path("/w/images"));
  EXPECT_EQ(a->image_queries,
            (std::vector<std::string>{"cafe interior tables", "coffee beans roasting", "food on plate"}));
  const std::string block = site_design_block(*a, {});
  EXPECT_TRUE(block.starts_with("\n\nSITE DESIGN - already decided for you, before you write a line."));
  EXPECT_NE(block.find(site_design_subject_line(*a) + "\n"), std::string::npos);
  EXPECT_TRUE(site_design_subject_line(*a).starts_with("subject: food and drink | palette: "));
  EXPECT_NE(block.find("SECTION ORDER for a restaurant or cafe"), std::string::npos);
  EXPECT_NE(block.find("\n6. contact - phone, email and how to book\n"), std::string::npos);
  EXPECT_NE(block.find("  --measure: 68ch;\n}\n"), std::string::npos);
  EXPECT_NE(block.find("PHOTOGRAPHS: none could be sourced for this build."), std::string::npos);

  // A calculator is no site: a palette, no section order, no photographs looked for.
  const auto calc = plan_site_design("a calculator", fs::path("calc.html"));
  ASSERT_TRUE(calc);
  EXPECT_FALSE(calc->site_shaped);
  EXPECT_TRUE(calc->image_queries.empty());
  const std::string plain = site_design_block(*calc, {});
  EXPECT_EQ(plain.find("SECTION ORDER"), std::string::npos);
  EXPECT_NE(plain.find("  --bg: "), std::string::npos);
  // A software landing page gets its section order but never downloads photographs.
  const auto saas = plan_site_design("a landing page for my habit tracker app", fs::path("index.html"));
  ASSERT_TRUE(saas);
  EXPECT_EQ(saas->subject, 3u);
  EXPECT_TRUE(saas->image_queries.empty());
  EXPECT_NE(site_design_block(*saas, {}).find("SECTION ORDER for a software landing page"),
            std::string::npos);
}

TEST(SiteDesign, TheSearchAddressAndTheSavedNameFollowTheQuery) {
  EXPECT_EQ(site_image_search_url("https://images.test/v1/images/", "cafe interior tables", 2, "cc0,pdm,by"),
            "https://images.test/v1/images/?q=cafe%20interior%20tables&page_size=5&page=2&mature=false&"
            "license=cc0%2Cpdm%2Cby");
  EXPECT_EQ(site_image_search_url("https://images.test/v1/images/", "x", 1, std::nullopt),
            "https://images.test/v1/images/?q=x&page_size=5&page=1&mature=false");
  EXPECT_EQ(site_image_stem("Coffee beans, roasting!"), "coffee-beans-roasting");
  EXPECT_EQ(site_image_stem("???"), "photograph");
  const struct {
    const char* type;
    std::optional<std::string> ext;
  } types[] = {{"image/jpeg", "jpg"},      {"  Image/JPEG; charset=binary", "jpg"},
               {"image/jpg", "jpg"},       {"image/png", "png"},
               {"image/webp", "webp"},     {"image/gif", std::nullopt},
               {"text/html", std::nullopt}};
  for (const auto& t : types) EXPECT_EQ(site_image_extension(t.type), t.ext) << t.type;
}

// A stand-in for the image search and the photographs it names: each address answers as set.
struct Web {
  std::map<std::string, SiteFetchReply> answers;
  std::vector<std::string> asked;
  SiteImageSource source() {
    return {.search_endpoint = "https://images.test/v1/images/",
            .fetch = [this](std::string url,
                            std::chrono::milliseconds) -> asio::awaitable<std::optional<SiteFetchReply>> {
              asked.push_back(url);
              auto it = answers.find(url);
              if (it == answers.end()) co_return std::nullopt;
              co_return it->second;
            }};
  }
};

TEST(SiteDesign, PhotographsAreSavedBesideThePageAndEveryBadResultIsPassedOver) {
  sivo::testing::TempDir dir;
  const fs::path page = dir.path() / "site" / "index.html";
  auto plan = plan_site_design("a website for our cafe", page);
  ASSERT_TRUE(plan);
  plan->image_queries = {"cafe interior tables", "coffee beans roasting"};
  Web web;
  const std::string first = site_image_search_url("https://images.test/v1/images/", "cafe interior tables",
                                                  plan->search_page, "cc0,pdm,by");
  const json results =
      json{{"results",
            json::array({{{"url", "http://plain.test/a.jpg"}},  // not https
                         {{"url", "https://img.test/small.jpg"}},
                         {{"url", "https://img.test/big.jpg"}},
                         {{"url", "https://img.test/anim.gif"}},
                         {{"url", "https://img.test/good.jpg"}, {"creator", "Ana"}, {"license", "by-sa"}}})}};
  web.answers[first] = {.status = 200, .content_type = "application/json", .body = results.dump()};
  web.answers["https://img.test/small.jpg"] = {200, "image/jpeg", std::string(5000, 'x')};
  web.answers["https://img.test/big.jpg"] = {200, "image/jpeg", std::string(500 * 1024, 'x')};
  web.answers["https://img.test/anim.gif"] = {200, "image/gif", std::string(20000, 'x')};
  web.answers["https://img.test/good.jpg"] = {200, "image/jpeg; q=1", std::string(20000, 'j')};
  // The second query finds nothing with the licence filter, nor without it.
  const std::vector<SourcedImage> images =
      sivo::testing::run_awaitable(source_site_images(web.source(), *plan));
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].src, "images/cafe-interior-tables.jpg");
  EXPECT_EQ(images[0].alt, "Cafe interior tables");
  EXPECT_EQ(images[0].caption, "Cafe interior tables - photograph by Ana via openverse (CC BY-SA)");
  EXPECT_EQ(images[0].bytes, 20000u);
  EXPECT_EQ(fs::file_size(dir.path() / "site" / "images" / "cafe-interior-tables.jpg"), 20000u);
  EXPECT_EQ(std::ranges::count(web.asked, "http://plain.test/a.jpg"), 0) << "only https results are fetched";
  const std::string unfiltered = site_image_search_url(
      "https://images.test/v1/images/", "coffee beans roasting", plan->search_page, std::nullopt);
  EXPECT_EQ(std::ranges::count(web.asked, unfiltered), 1) << "the unfiltered search is the second try";
  const std::string block = site_design_block(*plan, images);
  EXPECT_NE(block.find("PHOTOGRAPHS: 1 real image file(s) have ALREADY been downloaded"), std::string::npos);
  EXPECT_NE(block.find("<img src=\"images/cafe-interior-tables.jpg\" alt=\"Cafe interior tables\">  (Cafe "
                       "interior tables - photograph by Ana via openverse (CC BY-SA))\n"),
            std::string::npos)
      << block;
}

TEST(SiteDesign, EveryPageButAGameGetsTheBlockAndOnlyASiteWithASourceLooksForPhotographs) {
  sivo::testing::TempDir dir;
  Web web;
  const auto block = sivo::testing::run_awaitable(
      decide_site_design("a landing page for my habit tracker app", dir.path() / "index.html", web.source()));
  ASSERT_TRUE(block);
  EXPECT_TRUE(web.asked.empty()) << "a software page downloads nothing";
  const auto none = sivo::testing::run_awaitable(
      decide_site_design("a website for our cafe", dir.path() / "index.html", std::nullopt));
  ASSERT_TRUE(none);
  EXPECT_NE(none->find("none could be sourced"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "images")) << "no source, no folder";
  EXPECT_FALSE(sivo::testing::run_awaitable(
      decide_site_design("a pong game", dir.path() / "index.html", web.source())));
  // A page that is no site still gets its palette and type, without a section order or a search.
  const auto calc = sivo::testing::run_awaitable(
      decide_site_design("a calculator with big buttons", dir.path() / "index.html", web.source()));
  ASSERT_TRUE(calc) << "a tool page gets the palette block too";
  EXPECT_TRUE(calc->starts_with("\n\nSITE DESIGN - already decided for you, before you write a line."));
  EXPECT_NE(calc->find("subject: other | palette: "), std::string::npos) << *calc;
  EXPECT_NE(calc->find(":root {\n"), std::string::npos) << *calc;
  EXPECT_NE(calc->find("  --heading-font: "), std::string::npos) << *calc;
  EXPECT_EQ(calc->find("SECTION ORDER"), std::string::npos) << *calc;
  EXPECT_NE(calc->find("PHOTOGRAPHS: none could be sourced for this build."), std::string::npos) << *calc;
  EXPECT_EQ(calc->find("real image file(s) have ALREADY been downloaded"), std::string::npos) << *calc;
  EXPECT_TRUE(web.asked.empty()) << "a tool page downloads nothing";
  EXPECT_FALSE(fs::exists(dir.path() / "images"));
}

}  // namespace
}  // namespace sivo::operator_::kernel
