#include "operator/testing/case_rows.h"
#include "operator/text/tool_call_paths.h"

#include <gtest/gtest.h>

namespace sivo::operator_ {
namespace {

using nlohmann::json;

TEST(ToolCallPaths, TheCallsNameIsItsFunctionsThenItsOwn) {
  EXPECT_EQ(extract_tool_call_name(json{{"function", {{"name", "read_file"}}}, {"name", "other"}}),
            "read_file");
  EXPECT_EQ(extract_tool_call_name(json{{"function", {{"name", 7}}}, {"name", "other"}}), "other");
  EXPECT_EQ(extract_tool_call_name(json{{"name", 3}}), "");
  EXPECT_EQ(extract_tool_call_name(json::array()), "");
}

TEST(ToolCallPaths, ATextArgumentIsAStringUnderItsKeyElseEmpty) {
  const testing::Row<json, const char*> cases[] = {
      {json{{"path", "a.txt"}}, "a.txt"},
      {json{{"path", ""}}, ""},
      {json{{"path", 7}}, ""},                 // a number is no text
      {json{{"path", json{{"p", "x"}}}}, ""},  // nor is an object
      {json{{"other", "a.txt"}}, ""},          // the key is missing
      {json::array({"path", "a.txt"}), ""},    // the arguments are no object
      {json("path"), ""},
      {json(), ""},
  };
  testing::expect_rows(cases, [&](const json& args) { return call_text_arg(args, "path"); });
}

TEST(ToolCallPaths, APageIsNamedByItsLastComponentsExtension) {
  struct Case {
    std::string path;
    bool page;
  };
  for (const Case& c : {Case{"Page.XHTML", true}, Case{"site/index.htm", true}, Case{"index.html.bak", false},
                        Case{".html", false}, Case{"a.html/readme", false}, Case{"C:\\w\\x.Html", true}})
    EXPECT_EQ(is_html_extension(c.path), c.page) << c.path;
}

TEST(ToolCallPaths, APathMatchesADeliverableExactlyByNameOrByMention) {
  const std::vector<std::string> two = {"C:/a/index.html", "C:/b/index.html"};
  EXPECT_FALSE(match_tool_path_to_deliverables("index.html", two, "make index.html", {}));
  EXPECT_EQ(match_tool_path_to_deliverables(" C:/a/index.html ", two, "", {}), "C:/a/index.html");
  EXPECT_EQ(match_tool_path_to_deliverables("src/app.js", {"C:/site/app.js"}, "", {}), "src/app.js");
  EXPECT_EQ(match_tool_path_to_deliverables("style.css", {"C:/site/app.js"}, "a page with style.css", {}),
            "style.css");
  EXPECT_EQ(match_tool_path_to_deliverables("style.css", {}, "", {"notes", "uses style.css"}), "style.css");
  EXPECT_FALSE(match_tool_path_to_deliverables("other.css", {"C:/site/app.js"}, "a page", {}));
  EXPECT_FALSE(match_tool_path_to_deliverables("   ", {"C:/site/app.js"}, "", {}));
}

}  // namespace
}  // namespace sivo::operator_
