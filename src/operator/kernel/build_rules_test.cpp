#include "operator/kernel/build_rules.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::operator_::kernel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(BuildRules, PageBuildsWriteOnlyTheirArtifactsFiles) {
  sivo::testing::TempDir dir;
  const fs::path page = dir.path() / "site" / "index.html";
  fs::create_directories(page.parent_path());
  struct Case {
    const char* name;
    ToolCall call;
    bool refused;
    std::string path_after;
  };
  const Case cases[] = {
      {"relative page", {"write_file", {{"path", "index.html"}, {"content", "x"}}}, false, page.string()},
      {"absolute inside", {"write_file", {{"path", page.string()}, {"content", "x"}}}, false, page.string()},
      {"a script beside it",
       {"write_file", {{"path", "app.js"}, {"content", "x"}}},
       false,
       (page.parent_path() / "app.js").string()},
      {"outside the folder", {"write_file", {{"path", (dir.path() / "evil.html").string()}}}, true, ""},
      {"climbing out", {"write_file", {{"path", "../evil.html"}}}, true, ""},
      {"not a web file", {"write_file", {{"path", "run.sh"}}}, true, ""},
  };
  for (auto c : cases) {
    const BuildRuleOutcome out = apply_page_build_rules(c.call, page);
    EXPECT_EQ(out.refusal.has_value(), c.refused) << c.name << ": " << out.refusal.value_or("");
    if (!c.refused) {
      EXPECT_EQ(c.call.args["path"], c.path_after) << c.name;
    }
  }
  ToolCall other{"write_file", {{"path", "/anywhere/notes.txt"}}};
  EXPECT_FALSE(apply_page_build_rules(other, fs::path("/w/report.md")).refusal) << "no page, no rules";
}

TEST(BuildRules, AWhiteSpaceFlexibleReplaceBecomesAWholeWrite) {
  sivo::testing::TempDir dir;
  const fs::path page = dir.path() / "index.html";
  std::ofstream(page) << "<html>\n  <body>\n    <p>old</p>\n  </body>\n</html>\n";
  ToolCall exact{"str_replace",
                 {{"path", "index.html"}, {"old_string", "<p>old</p>"}, {"new_string", "<p>new</p>"}}};
  apply_page_build_rules(exact, page);
  EXPECT_EQ(exact.name, "str_replace") << "an exact match stays the executor's";
  ToolCall loose{"str_replace",
                 {{"path", "index.html"},
                  {"old_string", "<body>\n<p>old</p>\n</body>"},
                  {"new_string", "<body><p>new</p></body>"}}};
  const BuildRuleOutcome out = apply_page_build_rules(loose, page);
  EXPECT_FALSE(out.refusal);
  ASSERT_EQ(loose.name, "write_file");
  EXPECT_NE(loose.args["content"].get<std::string>().find("<p>new</p>"), std::string::npos);
}

}  // namespace
}  // namespace sivo::operator_::kernel
