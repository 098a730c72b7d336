// The small frontend bundle: which named files it writes and what each holds (the starter page with
// its stylesheet moved out and the reveal script linked), and how a missing page, a refused
// snapshot, a folder that cannot be made and a failed render check end it.
#include "operator/builder/frontend_bundle.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/run_awaitable.h"
#include "core/text.h"
#include "core/testing/temp_dir.h"
#include "core/whole_file.h"
#include "operator/builder/landing_page_template.h"
#include "operator/testing/page_writer_fixture.h"

namespace sivo::operator_::builder {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string on_disk(const fs::path& p) { return read_whole_file(p).value_or(""); }

size_t count_of(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The starter page's own stylesheet, as the bundle moves it.
std::string inline_stylesheet(std::string_view request) {
  const std::string page = render_landing_page_template(request);
  const size_t open = page.find("<style>") + 7;
  return std::string(text::trim(std::string_view(page).substr(open, page.find("</style>") - open)));
}

constexpr std::string_view kSections[] = {"<section data-reveal class=\"hero\">",
                                          "<section data-reveal id=\"features\">",
                                          "<section data-reveal id=\"stories\">",
                                          "<section data-reveal id=\"pricing\">",
                                          "<section data-reveal id=\"faq\">",
                                          "<section data-reveal id=\"cta\" class=\"panel cta\">"};

TEST(FrontendBundlePlan, EachNamedKindGetsItsFileAndThePageLinksThem) {
  const std::string request = "a landing page for my portfolio";
  const fs::path base = "/srv/out";
  struct Case {
    std::vector<fs::path> paths;
    std::vector<fs::path> written;  // in write order
    std::string link;               // the stylesheet link, empty: the style stays inline
    std::string script;             // the script tag, empty: none
  };
  const Case cases[] = {
      // A file of no bundle kind is left out; the page keeps its inline style and no script.
      {{base / "index.html", base / "notes.txt"}, {base / "index.html"}, "", ""},
      {{base / "site/index.html", base / "site/styles.css", base / "site/app.js"},
       {base / "site/index.html", base / "site/styles.css", base / "site/app.js"},
       "<link rel=\"stylesheet\" href=\"styles.css\">",
       "\n  <script src=\"app.js\" defer></script>\n</body>"},
      {{base / "index.html", base / "main.css"}, {base / "index.html", base / "main.css"},
       "<link rel=\"stylesheet\" href=\"main.css\">", ""},
      // The first stylesheet counts; the files are written page first, whatever the request's order.
      {{base / "styles.css", base / "theme.css", base / "index.htm", base / "run.mjs"},
       {base / "index.htm", base / "styles.css", base / "run.mjs"},
       "<link rel=\"stylesheet\" href=\"styles.css\">",
       "<script src=\"run.mjs\" defer></script>"},
      // Files in folders of their own are linked by their path from the page.
      {{base / "site/index.html", base / "site/css/look.css", base / "js/app.cjs"},
       {base / "site/index.html", base / "site/css/look.css", base / "js/app.cjs"},
       "<link rel=\"stylesheet\" href=\"css/look.css\">",
       "<script src=\"../js/app.cjs\" defer></script>"},
  };
  for (const auto& c : cases) {
    const BundlePlan plan = plan_small_frontend_bundle(request, c.paths);
    ASSERT_FALSE(plan.failure) << *plan.failure;
    std::vector<fs::path> written;
    for (const auto& f : plan.files) written.push_back(f.path);
    EXPECT_EQ(written, c.written) << c.paths.front();
    const std::string& page = plan.files.front().text;
    EXPECT_EQ(page.find("<style>") == std::string::npos, !c.link.empty()) << c.paths.front();
    EXPECT_EQ(count_of(page, "<body>\n<a class=\"skip-link\" href=\"#top\">Skip to main content</a>"),
              c.link.empty() ? 0u : 1u)
        << "a skip link where its style goes with it";
    if (!c.link.empty()) {
      EXPECT_EQ(count_of(page, c.link), 1u) << page.substr(0, 600);
      EXPECT_EQ(plan.files[1].text, inline_stylesheet(request) + "\n\n" + std::string(reveal_stylesheet()));
    }
    EXPECT_EQ(page.find("<script") == std::string::npos, c.script.empty()) << c.paths.front();
    // The script is loaded once, at the end of the body, and only then are the six sections marked.
    if (!c.script.empty()) {
      EXPECT_EQ(count_of(page, c.script), 1u) << page.substr(page.size() - 300);
      EXPECT_LT(page.find(c.script), page.rfind("</body>") + 1);
      EXPECT_EQ(plan.files.back().text, reveal_script());
    }
    for (std::string_view section : kSections)
      EXPECT_EQ(count_of(page, section), c.script.empty() ? 0u : 1u) << section << " " << c.paths.front();
    EXPECT_EQ(count_of(page, "data-reveal"), c.script.empty() ? 0u : 6u);
  }
}

TEST(FrontendBundlePlan, WithoutAPageNothingIsPlanned) {
  for (const std::vector<fs::path>& paths :
       {std::vector<fs::path>{"styles.css", "script.js"}, std::vector<fs::path>{}, std::vector<fs::path>{"a.txt"}}) {
    const BundlePlan plan = plan_small_frontend_bundle("a landing page", paths);
    EXPECT_EQ(plan.failure.value_or(""), "Small frontend bundle fallback requires at least one HTML target.");
    EXPECT_TRUE(plan.files.empty());
  }
}

// The writer's ports as the writer tests script them, with the bundle's own write.
struct BundleFixture : sivo::operator_::testing::PageWriterFixture {
  WebsiteWriteOutcome write(const std::string& request, std::vector<fs::path> paths,
                            std::vector<std::string>& written) {
    return sivo::testing::run_awaitable(write_small_frontend_bundle(ports, request, std::move(paths), written, {}));
  }
};

TEST(FrontendBundleWriter, TheFilesAreWrittenShownAndThePageChecked) {
  BundleFixture f;
  const fs::path page = f.dir.path() / "site" / "index.html";
  const fs::path sheet = f.dir.path() / "site" / "styles.css";
  const fs::path script = f.dir.path() / "site" / "app.js";
  std::vector<std::string> written{sheet.string()};
  const WebsiteWriteOutcome out = f.write("a product landing page", {page, sheet, script}, written);
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_TRUE(out.checked);
  EXPECT_EQ(out.text, "Created a complete small frontend bundle with 3 file(s).");
  const BundlePlan plan = plan_small_frontend_bundle("a product landing page", {page, sheet, script});
  for (const BundleFile& file : plan.files) EXPECT_EQ(on_disk(file.path), file.text) << file.path;
  EXPECT_EQ(written, (std::vector<std::string>{sheet.string(), page.string(), script.string()}))
      << "each path once";
  EXPECT_EQ(f.rendered, std::vector<fs::path>{page}) << "the page is what the gate checks";
  EXPECT_TRUE(f.snapshots.empty()) << "new files have nothing to save first";
  EXPECT_EQ(f.changes().size(), 3u);

  // Files already there are replaced only after their snapshot, and the panel sees what they held.
  std::ofstream(sheet, std::ios::trunc) << "old sheet";
  std::vector<std::string> again;
  ASSERT_TRUE(f.write("a product landing page", {page, sheet, script}, again).ok);
  EXPECT_EQ(f.snapshots, (std::vector<std::vector<std::string>>{{page.string(), sheet.string(), script.string()}}));
  bool sheet_diff = false;
  for (const json& change : f.changes())
    if (change.value("path", "") == sheet.string())
      sheet_diff = change["diff"].get<std::string>().find("- old sheet") != std::string::npos;
  EXPECT_TRUE(sheet_diff);

  // A snapshot the node did not save leaves every file as it was.
  std::ofstream(sheet, std::ios::trunc) << "kept sheet";
  std::ofstream(page, std::ios::trunc) << "kept page";
  f.snapshot_refused = true;
  std::vector<std::string> none;
  const WebsiteWriteOutcome refused = f.write("a portfolio landing page", {page, sheet, script}, none);
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.text.starts_with("Undo snapshot warning:")) << refused.text;
  EXPECT_EQ(on_disk(sheet), "kept sheet");
  EXPECT_EQ(on_disk(page), "kept page");
  EXPECT_TRUE(none.empty());
}

TEST(FrontendBundleWriter, AFailureEndsTheBundleWithItsMessage) {
  BundleFixture f;
  const fs::path blocker = f.dir.write("blocker", "a file where a folder should be");
  const fs::path folder = f.dir.path() / "styles.css";
  fs::create_directories(folder);
  struct Case {
    std::vector<fs::path> paths;
    std::string request;
    std::string text;  // the failure's start
    size_t written;    // the files written before it
  };
  const Case cases[] = {
      {{"styles.css", "app.js"}, "a landing page", "Small frontend bundle fallback requires at least one HTML target.",
       0},
      {{f.dir.path() / "index.html", blocker / "app.js"}, "a landing page",
       "Failed creating parent directory for " + (blocker / "app.js").string() + ": ", 1},
      {{f.dir.path() / "one.html", folder}, "a landing page", "Failed writing " + folder.string() + ": ", 1},
      // The gate's own message; the files stay where they were written.
      {{f.dir.path() / "blank.html", f.dir.path() / "blank.css"}, "a landing page with the exact text \"BLANKPAGE\"",
       "artifact failed final render verification: page rendered blank: no visible content", 2},
  };
  for (const auto& c : cases) {
    f.rendered.clear();
    std::vector<std::string> written;
    const WebsiteWriteOutcome out = f.write(c.request, c.paths, written);
    EXPECT_FALSE(out.ok) << c.text;
    EXPECT_TRUE(out.text.starts_with(c.text)) << out.text;
    EXPECT_EQ(written.size(), c.written) << c.text;
    for (const std::string& path : written) EXPECT_TRUE(fs::is_regular_file(path)) << path;
    EXPECT_EQ(f.rendered.size(), c.written == c.paths.size() ? 1u : 0u) << "the gate runs only on a whole bundle";
  }
}

}  // namespace
}  // namespace sivo::operator_::builder
