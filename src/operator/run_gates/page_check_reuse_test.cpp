#include "operator/run_gates/page_check_reuse.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/log.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"

namespace sivo::operator_::run_gates {
namespace {

namespace fs = std::filesystem;

TEST(PageCheckReuse, AnUnchangedPageIsCheckedOnce) {
  sivo::testing::TempDir dir;
  const fs::path page = dir.path() / "index.html";
  std::ofstream(page) << "<html>one</html>";
  int runs = 0;
  PageCheckVerdict::Outcome next = PageCheckVerdict::Outcome::failed;
  PageCheck check =
      check_page_with_reuse([&](fs::path, std::string) -> boost::asio::awaitable<PageCheckVerdict> {
        ++runs;
        co_return PageCheckVerdict{.outcome = next, .errors = {"TypeError at line 2"}};
      },
      std::make_shared<PageVerdicts>());
  auto verdict = sivo::testing::run_awaitable(check(page, "r"));
  EXPECT_EQ(verdict.outcome, PageCheckVerdict::Outcome::failed);
  {
    const log::Capture captured;
    verdict = sivo::testing::run_awaitable(check(page, "r"));
    // The reuse names the page as the other page-check lines do: by its file name.
    ASSERT_EQ(captured.lines().size(), 1u);
    EXPECT_EQ(captured.lines()[0].text,
              "[PageCheck] verdict reused - index.html unchanged since it was last looked at");
  }
  EXPECT_EQ(runs, 1) << "the second check of the same bytes is the kept verdict";
  EXPECT_EQ(verdict.errors, std::vector<std::string>{"TypeError at line 2"});

  std::ofstream(page) << "<html>two</html>";  // one change: a new key
  next = PageCheckVerdict::Outcome::not_run;
  sivo::testing::run_awaitable(check(page, "r"));
  sivo::testing::run_awaitable(check(page, "r"));
  EXPECT_EQ(runs, 3) << "a check that could not run is not kept";

  sivo::testing::run_awaitable(check(dir.path() / "missing.html", "r"));
  sivo::testing::run_awaitable(check(dir.path() / "missing.html", "r"));
  EXPECT_EQ(runs, 5) << "an unreadable page has no key";

  next = PageCheckVerdict::Outcome::passed;
  for (int i = 0; i < 66; ++i) {
    const fs::path other = dir.path() / ("p" + std::to_string(i) + ".html");
    std::ofstream(other) << i;
    sivo::testing::run_awaitable(check(other, "r"));
  }
  const int before = runs;
  std::ofstream(page) << "<html>one</html>";
  sivo::testing::run_awaitable(check(page, "r"));
  EXPECT_EQ(runs, before + 1) << "the table was emptied past 64 entries";
  EXPECT_EQ(page_verdict_key(page).size(), page.string().size() + 1 + 64);
}

// Checks that share a table share its verdicts; a check with a table of its own does not see them.
TEST(PageCheckReuse, ChecksShareTheVerdictsOfTheirTableOnly) {
  sivo::testing::TempDir dir;
  const fs::path page = dir.path() / "index.html";
  std::ofstream(page) << "<html>one</html>";
  int runs = 0;
  auto counted = [&](fs::path, std::string) -> boost::asio::awaitable<PageCheckVerdict> {
    ++runs;
    co_return PageCheckVerdict{.outcome = PageCheckVerdict::Outcome::passed};
  };
  auto shared = std::make_shared<PageVerdicts>();
  PageCheck first = check_page_with_reuse(counted, shared);
  PageCheck second = check_page_with_reuse(counted, shared);
  PageCheck apart = check_page_with_reuse(counted, std::make_shared<PageVerdicts>());
  sivo::testing::run_awaitable(first(page, "r"));
  EXPECT_EQ(sivo::testing::run_awaitable(second(page, "r")).outcome, PageCheckVerdict::Outcome::passed);
  EXPECT_EQ(runs, 1) << "the second check reads the verdict the first kept";
  sivo::testing::run_awaitable(apart(page, "r"));
  EXPECT_EQ(runs, 2) << "a table of its own keeps no verdict of the others";
}

}  // namespace
}  // namespace sivo::operator_::run_gates
