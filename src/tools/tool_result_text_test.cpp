#include "tools/tool_result_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::tools {
namespace {

using nlohmann::json;

std::string numbered_lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + (i < n ? "\n" : "");
  return s;
}

TEST(FormatToolResultForModel, Shapes) {
  const json thirty = format_tool_result_for_model(numbered_lines(30));
  EXPECT_EQ(thirty["status"], "ok");
  EXPECT_EQ(thirty["status_mark"], "\u2713");
  EXPECT_EQ(thirty["clipped"], true);
  EXPECT_EQ(thirty["omitted_lines"], 18);
  EXPECT_TRUE(thirty["output"].get<std::string>().ends_with("line 12\n... (+18 more lines)"));
  EXPECT_EQ(thirty.dump().find("\"clipped\""), 1u);  // keys in ascending order

  const json twelve = format_tool_result_for_model(numbered_lines(12));
  EXPECT_FALSE(twelve.contains("clipped"));
  EXPECT_EQ(twelve["output"], numbered_lines(12));

  const json obj = format_tool_result_for_model(
      json{{"stdout", numbered_lines(20)}, {"stderr", numbered_lines(15)}, {"code", 0}}.dump());
  EXPECT_EQ(obj["code"], 0);
  EXPECT_EQ(obj["omitted_lines"], 11);

  const json failed = format_tool_result_for_model(R"({"ok": false, "status": "done"})");
  EXPECT_EQ(failed["status"], "warning");
  EXPECT_EQ(failed["status_mark"], "\u26A0");

  const json number = format_tool_result_for_model("42");
  EXPECT_EQ(number["output"], 42);
  EXPECT_EQ(number["status"], "ok");
}

TEST(ToolOutputSignalsFailure, Rules) {
  struct Case {
    const char* text;
    bool failed;
  };
  const Case cases[] = {
      {"Error: file missing", true},
      {"Build finished with 0 errors", false},
      {R"([{"status": "ok"}, {"status": "Failed "}])", true},
      {R"({"error": "  "})", false},
      {R"({"error_message": "boom"})", true},
      {"{not json but \"success\" : false", true},
      {"{ looks like json but is not", false},
      {"Permission denied (publickey)", true},
      {"all good", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_output_signals_failure(c.text), c.failed) << c.text;
}

}  // namespace
}  // namespace sivo::tools
