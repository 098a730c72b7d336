#include "files/report/code_map_report.h"

#include <gtest/gtest.h>

namespace sivo::files {
namespace {

using nlohmann::json;

TEST(CodeMapReport, TheGuideTakesTwelveLayersAndHotspotsWithAPath) {
  json layers = json::array();
  for (int i = 0; i < 20; ++i) layers.push_back("layer" + std::to_string(i));
  json hotspots = json::array();
  for (int i = 0; i < 8; ++i) hotspots.push_back({{"lines", 5}});
  hotspots.push_back({{"path", "late.rs"}, {"lines", 900}});
  const std::string guide = code_map_guide({{"layers", layers}, {"hotspots", hotspots}});
  EXPECT_NE(guide.find("- `layer11`"), std::string::npos);
  EXPECT_EQ(guide.find("- `layer12`"), std::string::npos);
  EXPECT_NE(guide.find("- No oversized hotspots found in the scan window."), std::string::npos);
  EXPECT_NE(guide.find("- 0 source/config/document files"), std::string::npos) << "no stats: zeros";
  EXPECT_NE(guide.find("Project: `local project`"), std::string::npos);
  const std::string numbers = code_map_guide(
      {{"layers", json::array({1, 2})},
       {"hotspots", json::array({json{{"path", "a.rs"}, {"lines", 3}, {"symbol_count", 2}}})}});
  EXPECT_NE(numbers.find("## Main layers\n- `root`\n"), std::string::npos);
  EXPECT_NE(numbers.find("- `a.rs` \u2014 3 lines, 2 symbols"), std::string::npos);
}

TEST(CodeMapReport, AGraphTextCannotEndThePagesScript) {
  const std::string page =
      code_map_page({{"nodes", {{{"id", 1}, {"name", "</script><script>alert(1)</script>"}}}}});
  EXPECT_EQ(page.find("</script><script>alert"), std::string::npos);
  EXPECT_NE(page.find("<\\/script><script>alert(1)<\\/script>"), std::string::npos);
  EXPECT_EQ(page.find("__GRAPH_JSON__"), std::string::npos);
}

// An HTML parser ends a script at "</script" in any letter case, so every spelling is escaped.
TEST(CodeMapReport, AClosingTagInAnyCaseCannotEndThePagesScript) {
  const std::string page =
      code_map_page({{"nodes", {{{"id", 1}, {"name", "</SCRIPT><img src=x onerror=alert(1)></ScRiPt >"}}}}});
  EXPECT_EQ(page.find("</SCRIPT>"), std::string::npos);
  EXPECT_EQ(page.find("</ScRiPt"), std::string::npos);
  EXPECT_NE(page.find("<\\/SCRIPT><img src=x onerror=alert(1)><\\/ScRiPt >"), std::string::npos);
}

}  // namespace
}  // namespace sivo::files
