// "/understand" through the built binary: the chat command maps a real project folder with the
// node's own report builder, and the interactive page it attaches loads in Chromium and reports
// its graph ready.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(UnderstandPage, TheCodeMapPageLoadsAndReportsItsGraph) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path project = work.path() / "project";
  fs::create_directories(project / "src");
  std::ofstream(project / "src/main.js")
      << "import { helper } from './util.js';\nexport function main() {\n  return helper();\n}\n";
  std::ofstream(project / "src/util.js") << "export function helper() {\n  return '</script>';\n}\n";
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);
  auto answered = post_json_with_local_key(
      port, key, "/v1/chat/completions",
      json{{"messages", {{{"role", "user"}, {"content", "/understand " + project.string()}}}}}.dump());
  ASSERT_TRUE(answered && answered->status == 200) << (answered ? answered->body : node.output());
  const std::string text = json::parse(answered->body)["choices"][0]["message"]["content"];
  const size_t start = text.find("```artifact-bundle\n");
  ASSERT_NE(start, std::string::npos) << text;
  const size_t body = start + std::string("```artifact-bundle\n").size();
  const json bundle = json::parse(text.substr(body, text.rfind("\n```") - body));
  ASSERT_EQ(bundle["artifacts"].size(), 2u);
  EXPECT_NE(bundle["artifacts"][1]["content"].get<std::string>().find("## Main layers"), std::string::npos);
  const fs::path page = work.path() / "map.html";
  std::ofstream(page) << bundle["artifacts"][0]["content"].get<std::string>();

  const fs::path script = fs::path(SIVO_SOURCE_DIR) / "tests" / "e2e" / "understand_ready_check.mjs";
  const std::string out =
      command_output("cd " + shell_quoted(SIVO_SOURCE_DIR) + " && node " + shell_quoted(script.string()) +
                     " " + shell_quoted(json{{"url", "file://" + page.string()}}.dump()));
  const json result = json::parse(out.substr(out.find('{')), nullptr, false);
  ASSERT_TRUE(result.is_object()) << out;
  EXPECT_FALSE(result.contains("error")) << out;
  EXPECT_EQ(result["problems"].size(), 0u) << out;
  EXPECT_GT(result["ready"]["nodes"].get<int>(), 2) << out;
  EXPECT_GT(result["rows"].get<int>(), 0) << out;
  EXPECT_FALSE(result["detail"].get<std::string>().empty()) << out;
}

}  // namespace
}  // namespace sivo::e2e
