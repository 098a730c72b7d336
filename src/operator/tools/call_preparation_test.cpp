// Call preparation for runs with a primary artifact: the project folder found from the artifact,
// the change of folder in front of shell commands and the anchoring of relative file paths, the
// folders a request names, and the side-file writes nobody asked for.
#include "operator/tools/call_preparation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/testing/temp_dir.h"
#include "core/text_scan.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(CallPreparation, PrimaryOutputFolder) {
  struct Case {
    const char* artifact;
    std::optional<std::string> folder;
  } const cases[] = {
      {"/p/site/public/index.html", "/p/site"},  // a page index in a web-page folder: one up
      {"/p/site/DIST/Index.HTM", "/p/site"},     // "dist" and either case of the name
      {"/p/my.app/index.html", "/p"},            // a folder whose name has an extension
      {"/p/.hidden/index.html", "/p/.hidden"},   // a leading dot is no extension
      {"/p/site/public/about.html", "/p/site/public"},  // any other page stays where it is
      {"/p/lib.d/main.c", "/p"},                 // any file in a folder with an extension: one up
      {"/p/site/main.js", "/p/site"},
      {"public/index.html", "public"},           // no folder above: the folder itself
      {"index.html", std::nullopt},              // no folder at all
  };
  for (const auto& c : cases) EXPECT_EQ(primary_output_folder(std::string(c.artifact)), c.folder) << c.artifact;
  EXPECT_EQ(primary_output_folder(std::nullopt), std::nullopt);
}

TEST(CallPreparation, AnchorsPathsAndCommandsInTheProjectFolder) {
  sivo::testing::TempDir dir;
  const std::string site = (dir.path() / "site").string();
  fs::create_directories(site);
  const std::string artifact = site + "/index.html";
  struct Case {
    const char* tool;
    json args;
    json expected;
  } const cases[] = {
      {"read_file", {{"path", " css/a.css "}}, {{"path", site + "/css/a.css"}}},
      {"write_file", {{"path", "/etc/elsewhere.txt"}}, {{"path", "/etc/elsewhere.txt"}}},
      {"list_files", {{"path", "<folder>"}}, {{"path", site}}},
      {"list_files", {{"path", "  "}}, {{"path", site}}},
      {"read_file", {{"path", "PATH"}}, {{"path", "PATH"}}},  // a placeholder kept for the screens
      {"str_replace", {{"path", "{path}"}}, {{"path", "{path}"}}},
      {"delete_lines", {{"path", "a.js"}}, {{"path", "a.js"}}},  // not among the anchored tools
      {"read_file", {{"path", 7}}, {{"path", 7}}},
      {"read_file", json::object(), json::object()},
      {"bash", {{"command", "ls"}}, {{"command", "cd '" + site + "' && ( ls )"}}},
      {"bash", {{"command", "ls " + site}}, {{"command", "ls " + site}}},
      // An empty command stays empty, for the tool to refuse as one (wrapped, it is a syntax error).
      {"bash", {{"command", "  "}}, {{"command", "  "}}},
      {"bash", {{"command", ""}}, {{"command", ""}}},
  };
  for (const auto& c : cases) {
    const ToolCall prepared = prepare_tool_call({c.tool, c.args}, artifact);
    EXPECT_EQ(prepared.name, c.tool);
    EXPECT_EQ(prepared.args, c.expected) << c.tool << " " << c.args.dump();
  }

  // Without an artifact, or with a project folder that does not exist, file paths stay as written;
  // a shell command still moves into the folder named by the artifact.
  EXPECT_EQ(prepare_tool_call({"read_file", {{"path", "a.txt"}}}, std::nullopt).args["path"], "a.txt");
  const std::string gone = (dir.path() / "gone" / "index.html").string();
  EXPECT_EQ(prepare_tool_call({"read_file", {{"path", "a.txt"}}}, gone).args["path"], "a.txt");
  EXPECT_EQ(prepare_tool_call({"bash", {{"command", "ls"}}}, gone).args["command"],
            "cd '" + (dir.path() / "gone").string() + "' && ( ls )");
}

TEST(CallPreparation, JunkSideFileWrites) {
  const std::optional<std::string> artifact = "/p/site/index.html";
  struct Case {
    const char* tool;
    json args;
    const char* request;
    bool junk;
  } const cases[] = {
      {"write_file", {{"path", "/p/site/notes.md"}}, "make a landing page", true},
      {"write_file", {{"path", "/p/site/NOTES.md"}}, "make a page and keep notes.md beside it", false},
      {"write_file", {{"path", "/p/site/ÜBER.md"}}, "make a page and write über.md too", false},
      {"write_file", {{"path", "/p/site/data.csv"}}, "make a landing page", false},
      // Only the request itself asks for a file: a name in what comes before its heading does not.
      {"write_file",
       {{"path", "/p/site/notes.md"}},
       "Earlier: notes.md\n## Operator request\nmake a landing page",
       true},
      {"write_file",
       {{"path", "/p/site/notes.md"}},
       "Earlier: x\n## Operator request\nmake a page with notes.md",
       false},
      {"write_file", {{"path", "/p/site/scratch"}}, "make a landing page", true},
      {"write_file", {{"path", "/p/site/out.bin"}}, "make a landing page", true},
      {"write_file", {{"path", "/p/site/index.html"}}, "make a landing page", false},
      {"str_replace", {{"path", "site/index.html"}}, "make a landing page", false},  // the artifact's tail
      {"delete_lines", {{"path", "answer.txt"}}, "make a landing page", true},
      {"read_file", {{"path", "notes.md"}}, "make a landing page", false},  // not a write
      {"write_file", {{"path", "  "}}, "make a landing page", false},
      {"write_file", {{"path", 3}}, "make a landing page", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_junk_side_file_write({c.tool, c.args}, artifact, c.request), c.junk) << c.args.dump();
  }
  EXPECT_FALSE(is_junk_side_file_write({"write_file", {{"path", "notes.md"}}}, std::nullopt, "anything"));
}

}  // namespace
}  // namespace sivo::operator_
