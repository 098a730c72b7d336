#include "operator/code_checks/code_map.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "operator/testing/put_file.h"

namespace sivo::operator_::code_checks {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct CodeMap : ::testing::Test {
  sivo::testing::TempDir dir;
  fs::path project = dir.path() / "proj";
  void put(const std::string& rel, std::string_view text) { operator_::testing::put_file(project / rel, text); }
  json scan(const fs::path& path) {
    auto out = scan_project_code_map(path, {dir.path()});
    if (auto* refusal = std::get_if<std::string>(&out)) ADD_FAILURE() << *refusal;
    return std::get<json>(out);
  }
  static const json* node(const json& graph, const std::string& id) {
    for (const auto& n : graph["nodes"])
      if (n["id"] == id) return &n;
    return nullptr;
  }
  static bool has_edge(const json& graph, const std::string& from, const std::string& to,
                       const std::string& kind) {
    for (const auto& e : graph["edges"])
      if (e["from"] == from && e["to"] == to && e["kind"] == kind) return true;
    return false;
  }
};

TEST_F(CodeMap, FilesSymbolsImportsAndRisks) {
  put("src/scan.rs",
      "pub async fn run_scan(root: &Path) {}\nstruct Graph;\nmod graph;\nlet v = x.unwrap();\n");
  put("web/app.ts",
      "import { x } from './utils/graph';\nexport class Graph {\nconst LIMIT = 4\n// TODO\nlet t = token;\n"
      "const password = 'hunter2-secret-value';\n");
  put("web/utils/graph.ts", "export function draw() {}\n");
  put("tool.py",
      "import os, sys\nfrom pathlib import Path\ndef main():\n    pass\nclass Runner:\n    pass\n");
  put(".env", "API_KEY=abc\n");
  put("node_modules/dep/index.js", "function hidden() {}\n");
  put("big.md", std::string(700, '\n'));
  put("edge.md", std::string(649, '\n') + "x");
  const json graph = scan(project);
  EXPECT_EQ(graph["schema"], "sivo-understand-anything-v1");
  EXPECT_EQ(graph["stats"]["files"], 6);
  EXPECT_EQ(graph["layers"], json({"big.md", "edge.md", "src", "tool.py", "web"}));
  ASSERT_TRUE(node(graph, "sym:src/scan.rs:run_scan"));
  EXPECT_EQ((*node(graph, "sym:src/scan.rs:run_scan"))["kind"], "function");
  EXPECT_EQ((*node(graph, "sym:web/app.ts:Graph"))["kind"], "class");
  EXPECT_EQ((*node(graph, "sym:web/app.ts:LIMIT"))["kind"], "binding");
  EXPECT_EQ((*node(graph, "sym:tool.py:Runner"))["line"], 5);
  const json& app = *node(graph, "file:web/app.ts");
  EXPECT_EQ(app["imports"], json({"./utils/graph"}));
  EXPECT_EQ(app["risks"], json({"credential-looking text", "follow-up marker"}));
  EXPECT_EQ(app["credential_lines"], json({5, 6}));
  EXPECT_TRUE(has_edge(graph, "file:web/app.ts", "file:web/utils/graph.ts", "imports"));
  EXPECT_TRUE(has_edge(graph, "dir:web/utils", "file:web/utils/graph.ts", "contains"));
  EXPECT_EQ((*node(graph, "file:tool.py"))["imports"], json({"os", "pathlib"}));
  EXPECT_EQ((*node(graph, "file:src/scan.rs"))["risks"], json({"panic risk"}));
  // Credential findings name where they are, never what they say; secret files stay out.
  const std::string text = graph.dump();
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find(".env"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  std::vector<std::string> hot;
  for (const auto& h : graph["hotspots"]) hot.push_back(h["path"]);
  EXPECT_EQ(hot, (std::vector<std::string>{"big.md", "web/app.ts", "src/scan.rs"}));
  EXPECT_EQ(hotspot_report_lines(graph["hotspots"])[0], "- `big.md` — 700 lines, 0 symbols");
}

TEST_F(CodeMap, OnlyWorkspaceFoldersAreScanned) {
  put("a.py", "def f():\n    pass\n");
  // A file scans the folder that holds it.
  EXPECT_EQ(scan(project / "a.py")["root"], fs::canonical(project).string());
  const std::pair<fs::path, const char*> refused[] = {
      {project / "missing", "Could not read that folder: "},
      {fs::path("/usr/share"), "That folder is outside the workspace, so I did not scan it."},
  };
  for (const auto& [path, sentence] : refused) {
    const auto out = scan_project_code_map(path, {project});
    ASSERT_TRUE(std::holds_alternative<std::string>(out)) << path;
    EXPECT_TRUE(std::get<std::string>(out).starts_with(sentence)) << std::get<std::string>(out);
  }
  fs::create_directories(project / ".ssh");
  const auto sensitive = scan_project_code_map(project / ".ssh", {project});
  ASSERT_TRUE(std::holds_alternative<std::string>(sensitive));
  EXPECT_EQ(std::get<std::string>(sensitive), "That path looks sensitive, so I did not scan it.");
}

}  // namespace
}  // namespace sivo::operator_::code_checks
