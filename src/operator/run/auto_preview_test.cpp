#include "operator/run/auto_preview.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/testing/temp_dir.h"
#include "operator/run/run_context.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using sivo::testing::TempDir;

// The pages a preview said it published, in order.
struct RememberedPages final : PublishedPages {
  std::vector<fs::path> pages;
  void published(const fs::path& page) override { pages.push_back(page); }
};

TEST(AutoPreview, AddressesAndPublishedNames) {
  EXPECT_EQ(file_url("/work/my page#1?.html"), "file:///work/my%20page%231%3F.html");
  EXPECT_EQ(file_url("C:\\work\\my page#1.html"), "file:///C:/work/my%20page%231.html");
  EXPECT_EQ(file_url("/a/100%.html"), "file:///a/100%25.html");
  EXPECT_EQ(resolve_preview_target("https://example.org/x")->second, "https://example.org/x");
  EXPECT_FALSE(resolve_preview_target("  "));

  TempDir dir;
  const fs::path page = dir.write("site/My Page!.html", "<p>hi</p>");
  const fs::path empty = dir.write("site/empty.html", "");
  const auto target = resolve_preview_target("file://" + page.string());
  ASSERT_TRUE(target);
  EXPECT_EQ(target->second, file_url(fs::canonical(page)));
  const fs::path uploads = dir.path() / "uploads";
  const auto live = publish_preview_copy(page, uploads);
  ASSERT_TRUE(live);
  EXPECT_TRUE(std::regex_match(*live, std::regex(R"(/api/uploads/op_preview_My_Page_[0-9a-f]{12}\.html)")))
      << *live;
  EXPECT_EQ(sivo::testing::read_file(uploads / live->substr(13)), "<p>hi</p>");
  EXPECT_FALSE(publish_preview_copy(empty, uploads)) << "an empty page is not published";
  EXPECT_FALSE(publish_preview_copy(dir.path() / "gone.html", uploads));
  // The run's record is refreshed for a page that is published, and only for one.
  RememberedPages remember;
  ASSERT_TRUE(publish_preview_copy(page, uploads, &remember));
  EXPECT_FALSE(publish_preview_copy(empty, uploads, &remember));
  EXPECT_EQ(remember.pages, std::vector<fs::path>{page});

  // The published copy of a 3D page loads three from the node's pinned copies (which the set-up
  // put in the UI folder); the page itself keeps its CDN address.
  const std::string cdn = "https://cdn.jsdelivr.net/npm/three@0.160.0/build/three.module.js";
  const std::string scene = "<script type=\"importmap\">{\"imports\":{\"three\":\"" + cdn + "\"}}</script>";
  const fs::path scene_page = dir.write("site/scene.html", scene);
  const auto scene_live = publish_preview_copy(scene_page, uploads);
  ASSERT_TRUE(scene_live);
  EXPECT_EQ(sivo::testing::read_file(uploads / scene_live->substr(13)),
            "<script type=\"importmap\">{\"imports\":{\"three\":\"/vendor/three/three@0.161.0/build/"
            "three.module.js\"}}</script>");
  EXPECT_EQ(sivo::testing::read_file(scene_page), scene);
}

// The pages of a run's written files: each distinct page once, in order; the suffix test is
// case-sensitive and other files are not pages.
TEST(AutoPreview, ThePagesAmongTheWrittenFiles) {
  EXPECT_EQ(preview_page_paths({"a.html", "a.html", "style.css", "b.htm", "INDEX.HTML", "c.html.bak"}),
            (std::vector<std::string>{"a.html", "b.htm"}));
  EXPECT_TRUE(preview_page_paths({"app.js"}).empty());
}

// The closing event's link: the first page among the files, whatever the letter case of its
// suffix; nothing without a page or for one that is gone.
TEST(AutoPreview, TheRunsClosingLinkIsItsFirstPagePublished) {
  TempDir dir;
  const fs::path uploads = dir.path() / "uploads";
  const fs::path page = dir.write("site/OLD.HTM", "<p>old</p>");
  const fs::path later = dir.write("site/later.html", "<p>later</p>");
  const auto link = run_end_preview_url(uploads, {dir.path() / "site/app.js", page.string(), later.string()});
  ASSERT_TRUE(link);
  EXPECT_TRUE(std::regex_match(*link, std::regex(R"(/api/uploads/op_preview_OLD_[0-9a-f]{12}\.htm)")))
      << *link;
  EXPECT_EQ(sivo::testing::read_file(uploads / link->substr(13)), "<p>old</p>");
  EXPECT_FALSE(run_end_preview_url(uploads, {"style.css"}));
  EXPECT_FALSE(run_end_preview_url(uploads, {(dir.path() / "gone.html").string(), later.string()}))
      << "the first page decides, even when it is gone";
  EXPECT_FALSE(run_end_preview_url(uploads, {}));
}

TEST(AutoPreview, PublishedCopiesArePrunedToTheNewest) {
  TempDir dir;
  const fs::path uploads = dir.path() / "uploads";
  const fs::path other = dir.write("uploads/someone_else.png", "kept");
  for (size_t i = 0; i < kPreviewPagesKept + 5; ++i) {
    const fs::path page =
        dir.write("pages/p" + std::to_string(i) + ".html", "<p>" + std::to_string(i) + "</p>");
    ASSERT_TRUE(publish_preview_copy(page, uploads));
    // Each copy is older than the next.
    for (const auto& entry : fs::directory_iterator(uploads))
      if (entry.path().filename().string().starts_with("op_preview_p" + std::to_string(i) + "_"))
        fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - std::chrono::hours(100 - i));
  }
  size_t copies = 0;
  bool first_kept = false, last_kept = false;
  for (const auto& entry : fs::directory_iterator(uploads)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("op_preview_")) continue;
    ++copies;
    first_kept = first_kept || name.starts_with("op_preview_p0_");
    last_kept = last_kept || name.starts_with("op_preview_p" + std::to_string(kPreviewPagesKept + 4) + "_");
  }
  EXPECT_EQ(copies, kPreviewPagesKept);
  EXPECT_FALSE(first_kept);
  EXPECT_TRUE(last_kept);
  EXPECT_TRUE(fs::exists(other)) << "files of others stay";
}

TEST(AutoPreview, EachDistinctPageIsAnnouncedOnceEvenWithoutABrowser) {
  TempDir dir;
  const fs::path a = dir.write("site/a.html", "<p>a</p>");
  const fs::path b = dir.write("site/b.htm", "<p>b</p>");
  dir.write("site/style.css", "p{}");
  const fs::path upper = dir.write("site/INDEX.HTML", "<p>c</p>");
  PreviewSettings settings{.browser = dir.path() / "no-such-browser",
                           .no_sandbox = false,
                           .preview_dir = dir.path() / "previews",
                           .uploads_dir = dir.path() / "uploads",
                           .shot_limit = std::chrono::seconds(5)};
  RememberedPages published;
  settings.published = &published;
  RunEventSender events;
  auto_preview_artifact(settings,
                        {a.string(), a.string(), b.string(), (dir.path() / "site/style.css").string(),
                         upper.string(), (dir.path() / "site/gone.html").string()},
                        &events);
  const auto sent = events.drain();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(published.pages, (std::vector<fs::path>{fs::canonical(a), fs::canonical(b)}));
  EXPECT_EQ(sent[0]["type"], "op_preview");
  EXPECT_EQ(sent[0]["file"], fs::canonical(a).string());
  EXPECT_EQ(sent[1]["file"], fs::canonical(b).string());
  for (const auto& e : sent) {
    EXPECT_TRUE(e["previews"].empty()) << "no browser, no screenshots";
    ASSERT_TRUE(e["live_url"].is_string());
    EXPECT_EQ(e["open_url"], e["live_url"]);
    EXPECT_EQ(e["rarerorid_url"], "/rarerorid.html");
    EXPECT_EQ(e["traffic_lights"]["mobile"], "green");
  }
}

}  // namespace
}  // namespace sivo::operator_

namespace sivo::operator_ {
namespace {

// The screenshots are taken of a staged copy of the page with its own assets beside it: files of
// the asset kinds only, at most 40 copies, the page itself once.
TEST(AutoPreview, TheStagedCopyTakesAtMostFortyOfThePagesAssets) {
  TempDir dir;
  const fs::path page = dir.write("site/index.html", "<p>a</p>");
  for (int i = 0; i < 45; ++i) dir.write("site/img" + std::to_string(i) + ".png", "png");
  dir.write("site/notes.txt", "not an asset");
  PreviewSettings settings{.browser = dir.path() / "no-such-browser",
                           .no_sandbox = false,
                           .preview_dir = dir.path() / "previews",
                           .uploads_dir = dir.path() / "uploads",
                           .shot_limit = std::chrono::seconds(5)};
  RememberedPages published;
  settings.published = &published;
  RunEventSender events;
  auto_preview_artifact(settings, {page.string()}, &events);
  ASSERT_EQ(events.drain().size(), 1u);
  std::vector<fs::path> stages;
  for (const auto& entry : fs::directory_iterator(settings.preview_dir))
    if (entry.path().filename().string().starts_with("stage_")) stages.push_back(entry.path());
  ASSERT_EQ(stages.size(), 1u);
  size_t pngs = 0;
  bool has_page = false, has_text = false;
  for (const auto& entry : fs::directory_iterator(stages[0])) {
    const std::string name = entry.path().filename().string();
    pngs += name.ends_with(".png");
    has_page |= name == "index.html";
    has_text |= name == "notes.txt";
  }
  EXPECT_EQ(pngs, 40u);
  EXPECT_TRUE(has_page);
  EXPECT_FALSE(has_text);
}

}  // namespace
}  // namespace sivo::operator_
