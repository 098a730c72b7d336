// The single-file website: where the writer puts the landing-page starter and what it reports,
// and how a folder, write or exit-gate failure ends it.
#include "operator/builder/website_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "core/whole_file.h"
#include "operator/builder/landing_page_template.h"
#include "operator/testing/page_writer_fixture.h"

namespace sivo::operator_::builder {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string page_on_disk(const fs::path& p) { return read_whole_file(p).value_or(""); }

// The writer's ports as the writer tests script them, with the single-file website's own write.
struct WriterFixture : sivo::operator_::testing::PageWriterFixture {
  WebsiteWriteOutcome write(const std::string& request, const fs::path& target,
                            std::vector<std::string>& written) {
    return sivo::testing::run_awaitable(write_single_file_website(ports, request, target, written, {}));
  }
};

TEST(WebsiteWriter, ThePageIsWrittenInItsNewFolderOnceAndPassesTheGate) {
  WriterFixture f;
  // "é" is two bytes: the count is of bytes, not characters.
  const std::string request = "make a landing page for my café with the exact text \"Café Brisa\"";
  const fs::path target = f.dir.path() / "site" / "deep" / "index.html";
  std::vector<std::string> written{target.string()};
  const WebsiteWriteOutcome out = f.write(request, target, written);
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_TRUE(out.checked);
  const std::string page = page_on_disk(target);
  EXPECT_EQ(page, render_landing_page_template(request));
  EXPECT_EQ(out.text, "Created a complete single-file website at " + target.string() + " (" +
                          std::to_string(fs::file_size(target)) + " bytes).");
  const size_t chars = static_cast<size_t>(
      std::ranges::count_if(page, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  EXPECT_LT(chars, page.size()) << "the page holds the demanded text's two-byte letter";
  EXPECT_EQ(written, std::vector<std::string>{target.string()}) << "a path already listed is not added again";
  EXPECT_EQ(f.rendered, std::vector<fs::path>{target});
  ASSERT_EQ(f.changes().size(), 1u);
  EXPECT_EQ(f.changes()[0]["tool"], "write_file") << "a new page: nothing was there before";
  EXPECT_EQ(f.changes()[0]["path"], target.string());

  EXPECT_TRUE(f.snapshots.empty()) << "a new page has nothing to save first";

  // A page already there is replaced whole once its undo snapshot is saved, and the panel is shown
  // what it held.
  std::ofstream(target, std::ios::trunc) << "old page";
  std::vector<std::string> fresh;
  ASSERT_TRUE(f.write("a portfolio site", target, fresh).ok);
  EXPECT_EQ(page_on_disk(target), render_landing_page_template("a portfolio site"));
  EXPECT_EQ(fresh, std::vector<std::string>{target.string()});
  ASSERT_EQ(f.changes().size(), 2u);
  EXPECT_EQ(f.changes().back()["tool"], "edit_file");
  EXPECT_NE(f.changes().back()["diff"].get<std::string>().find("- old page"), std::string::npos)
      << f.changes().back();
  EXPECT_EQ(f.snapshots, (std::vector<std::vector<std::string>>{{target.string()}}));

  // A snapshot that was not saved, or no snapshot service at all, leaves the page as it was.
  for (const bool service : {true, false}) {
    std::ofstream(target, std::ios::trunc) << "kept page";
    f.snapshot_refused = true;
    auto saved_service = f.gate.script.take_undo_snapshot;
    if (!service) f.gate.script.take_undo_snapshot = nullptr;
    std::vector<std::string> none;
    const WebsiteWriteOutcome refused = f.write("a website", target, none);
    EXPECT_FALSE(refused.ok) << service;
    EXPECT_TRUE(refused.text.starts_with("Undo snapshot warning:")) << refused.text;
    EXPECT_EQ(page_on_disk(target), "kept page") << service;
    EXPECT_TRUE(none.empty());
    f.gate.script.take_undo_snapshot = saved_service;
  }
  f.snapshot_refused = false;

  // A browser that could not run passes the page unjudged: written, but not called checked.
  const WebsiteWriteOutcome unjudged = f.write("a website with the exact text \"NOBROWSER\"", target, fresh);
  EXPECT_TRUE(unjudged.ok) << unjudged.text;
  EXPECT_FALSE(unjudged.checked);
}

TEST(WebsiteWriter, AFailureEndsTheWriterWithItsMessage) {
  WriterFixture f;
  const fs::path blocker = f.dir.write("blocker", "a file where a folder should be");
  const fs::path folder = f.dir.path() / "a-folder.html";
  fs::create_directories(folder);
  // A person's page far longer than the starter is not replaced by it.
  const std::string long_page = "<!doctype html><html><body><p>" + std::string(60000, 'w') + "</p></body></html>";
  const fs::path kept = f.dir.write("kept.html", long_page);
  struct Case {
    fs::path target;
    std::string request;
    std::string prefix;
    bool page_on_disk;
  };
  const Case cases[] = {
      {blocker / "index.html", "a website",
       "Failed creating parent directory for " + (blocker / "index.html").string() + ": ", false},
      {folder, "a website", "Failed writing " + folder.string() + ": Is a directory", false},
      {kept, "a website", "ERROR: that edit would shrink " + kept.string() + " from 60048 to ", true},
      // The gate's own message, and the page stays where it was written.
      {f.dir.path() / "blank.html", "a website with the exact text \"BLANKPAGE\"",
       "artifact failed final render verification: page rendered blank: no visible content", true},
  };
  for (const auto& c : cases) {
    f.rendered.clear();
    std::vector<std::string> written;
    const WebsiteWriteOutcome out = f.write(c.request, c.target, written);
    EXPECT_FALSE(out.ok) << c.target;
    EXPECT_TRUE(out.text.starts_with(c.prefix)) << out.text;
    EXPECT_EQ(fs::is_regular_file(c.target), c.page_on_disk) << c.target;
    const bool wrote = c.page_on_disk && c.target != kept;
    EXPECT_EQ(written.size(), wrote ? 1u : 0u) << c.target;
    EXPECT_EQ(f.rendered.size(), wrote ? 1u : 0u) << "the gate runs only on a written page";
  }
  EXPECT_EQ(page_on_disk(kept), long_page);
  EXPECT_TRUE(f.snapshots.empty()) << "a refused page needs no snapshot";
}

}  // namespace
}  // namespace sivo::operator_::builder
