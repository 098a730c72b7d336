// A written tool folder, byte for byte, and the check that reads it back: the manifest, the page
// the assistant finds the tool by, and each refusal in the order the check meets them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "core/testing/temp_dir.h"
#include "core/testing/write_file.h"
#include "self_extension/tool_package.h"

namespace sivo::self_extension {
namespace {

namespace fs = std::filesystem;
using sivo::testing::TempDir;
using sivo::testing::write_file;

SelfExtensionTask heic_job() {
  SelfExtensionTask job;
  job.fingerprint = "capgap:heic";
  job.missing_capability = "convert HEIC images";
  job.goal = "turn photo.heic into a png";
  return job;
}

BuilderAnswer heic_answer() {
  return {"  Converts HEIC photos to PNG.  ",
          {"png maker", "CONVERT HEIC IMAGES", "ab"},
          {"python", "main.py"},
          {"python", "selftest.py"},
          {{"main.py", "print('png')\n"}, {" selftest.py ", "print('checked')\n"}}};
}

TEST(ToolPackage, WritesTheManifestAndThePageWordForWord) {
  TempDir dir;
  const fs::path folder = dir.path() / "heic";
  const auto written = write_tool_package(folder, "heic", heic_job(), heic_answer());
  ASSERT_TRUE(std::holds_alternative<ToolManifest>(written)) << std::get<std::string>(written);
  EXPECT_EQ(sivo::testing::read_file(folder / "selftest.py"), "print('checked')\n");
  EXPECT_EQ(sivo::testing::read_file(folder / "tool.json"),
            "{\n"
            "  \"name\": \"heic\",\n"
            "  \"summary\": \"Converts HEIC photos to PNG.\",\n"
            "  \"gap\": \"capgap:heic\",\n"
            "  \"made_for\": \"turn photo.heic into a png\",\n"
            "  \"run\": [\n    \"python\",\n    \"main.py\"\n  ],\n"
            "  \"selftest\": [\n    \"python\",\n    \"selftest.py\"\n  ],\n"
            "  \"also_called\": [\n    \"convert HEIC images\",\n    \"turn photo.heic into a png\",\n"
            "    \"png maker\"\n  ]\n"
            "}");
  EXPECT_EQ(sivo::testing::read_file(folder / "SKILL.md"),
            "---\nname: heic\ndescription: Converts HEIC photos to PNG.\n---\n\n# heic\n\n"
            "Sivo wrote this tool for itself, after finding twice that it could not do this:\n"
            "**convert HEIC images**\n\n## What it does\n\nConverts HEIC photos to PNG.\n"
            "\n## Ask for it any of these ways\n\n- convert HEIC images\n- turn photo.heic into a png\n"
            "- png maker\n\nIf what someone wants is one of these, this tool already does it. Use it rather "
            "than writing another one.\n"
            "## What Sivo was trying to do at the time\n\nturn photo.heic into a png\n\n"
            "## How to run it\n\nFrom inside this folder:\n\n    python main.py\n\n"
            "## How to check it still works\n\nFrom inside this folder:\n\n    python selftest.py\n\n"
            "That command prints what it checked and exits 0 when the tool is healthy. Sivo ran it here "
            "before this tool was kept, and again after it was put in place. It is also the CONTRACT: if "
            "this tool is ever improved, this same command has to keep passing, or the change is put "
            "back.\n\n## Where it came from\n\nGap: `capgap:heic`\n\n"
            "Delete this folder and the tool is gone; nothing else in Sivo depends on it.\n");

  // A check file is any self-test word ending in one of the file kinds that the run does not name,
  // a bare ".py" included.
  EXPECT_EQ(std::get<Text>(find_check_file({"python", "main.py"}, {"python", ".py"})).value, ".py");
  EXPECT_EQ(std::get<Text>(find_check_file({"python", "main.py"}, {"node", "main.py", "Check.MJS"})).value,
            "Check.MJS");
}

TEST(ToolPackage, TheCheckRefusesAFolderAtTheFirstThingWrongWithIt) {
  const std::string manifest_without_gap =
      "{\"name\":\"heic\",\"summary\":\"s\",\"made_for\":\"g\",\"run\":[\"python\",\"main.py\"],"
      "\"selftest\":[\"python\",\"selftest.py\"]}";
  struct Case {
    std::function<void(const fs::path&)> spoil;
    std::string want;  // the refusal, or its start when it ends in a parser's words
  };
  const std::vector<Case> cases = {
      {[](const fs::path& f) { fs::remove_all(f); }, "there is no tool at {}"},
      {[](const fs::path& f) { fs::remove(f / "tool.json"); }, "no readable tool.json in {}: No such file or directory"},
      {[](const fs::path& f) {
         fs::remove(f / "tool.json");
         fs::create_directory(f / "tool.json");
       },
       "no readable tool.json in {}: Is a directory"},
      {[](const fs::path& f) { write_file(f / "tool.json", "{\"name\":"); }, "tool.json is not a manifest: "},
      {[&](const fs::path& f) { write_file(f / "tool.json", manifest_without_gap); },
       "tool.json is not a manifest: \"gap\" is missing or not a text"},
      {[](const fs::path& f) {
         write_file(f / "tool.json", "{\"name\":\"heic\",\"summary\":\"s\",\"gap\":\"x\",\"made_for\":\"g\","
                                     "\"run\":[\"python\",1],\"selftest\":[]}");
       },
       "tool.json is not a manifest: \"run\" is missing or not a list of texts"},
      {[](const fs::path& f) {
         auto m = *parse_tool_manifest(sivo::testing::read_file(f / "tool.json"));
         m.name = "other";
         write_file(f / "tool.json", tool_manifest_text(m));
       },
       "tool.json says it is \"other\" but it is sitting in \"heic\""},
      {[](const fs::path& f) {
         auto m = *parse_tool_manifest(sivo::testing::read_file(f / "tool.json"));
         m.summary = " \n";
         write_file(f / "tool.json", tool_manifest_text(m));
       },
       "tool.json has no summary, so nobody can tell what it is for"},
      {[](const fs::path& f) { fs::remove(f / "SKILL.md"); },
       "no readable SKILL.md, so Sivo would never find this again: No such file or directory"},
      {[](const fs::path& f) { write_file(f / "SKILL.md", std::string(199, 'x')); },
       "SKILL.md is too thin to be worth reading"},
      {[](const fs::path& f) {
         for (int i = 0; i < 11; ++i) write_file(f / ("extra" + std::to_string(i) + ".py"), "x\n");
       },
       "a tool is meant to be small: 15 files, at most 12 allowed"},
      {[](const fs::path& f) { write_file(f / ".env", "x\n"); }, "a tool may not contain hidden files: .env"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path folder = dir.path() / "heic";
    ASSERT_TRUE(std::holds_alternative<ToolManifest>(write_tool_package(folder, "heic", heic_job(), heic_answer())));
    c.spoil(folder);
    const std::string want = fmt::format(fmt::runtime(c.want), folder.string());
    SCOPED_TRACE(want);
    const auto got = check_tool_package(BrokerHost{}, folder, "heic");
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    const std::string& refusal = std::get<std::string>(got);
    if (want.ends_with(": "))
      EXPECT_TRUE(refusal.starts_with(want) && refusal.size() > want.size()) << refusal;
    else
      EXPECT_EQ(refusal, want);
  }
  // A page of exactly 200 bytes is thick enough: the check goes on to run the self-test, which
  // without a sandbox does not run at all.
  TempDir dir;
  const fs::path folder = dir.path() / "heic";
  ASSERT_TRUE(std::holds_alternative<ToolManifest>(write_tool_package(folder, "heic", heic_job(), heic_answer())));
  write_file(folder / "SKILL.md", std::string(200, 'x'));
  const auto got = check_tool_package(BrokerHost{}, folder, "heic");
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_NE(std::get<std::string>(got), "SKILL.md is too thin to be worth reading");
  EXPECT_EQ(std::get<std::string>(got).find("SKILL.md"), std::string::npos) << std::get<std::string>(got);
}

// Which command words name a tool's file, and which other names a tool takes on.
TEST(ToolPackage, FileWordsAndOtherNamesKeepToTheirRules) {
  const std::pair<std::string_view, bool> words[] = {{"main.py", true},   {"RUN.MJS", true},  {".py", true},
                                                     {"main.py.bak", false}, {"py", false},   {"x.csv", false},
                                                     {"notes.TXT", true},  {"a.ps1", true},   {"--selftest", false}};
  for (const auto& [word, file] : words) EXPECT_EQ(is_tool_file_name(word), file) << word;

  std::vector<std::string> names;
  const std::string too_long(121, 'n');
  for (std::string_view candidate : {std::string_view("  read pdf  "), std::string_view("READ PDF"),
                                     std::string_view("ab"), std::string_view("abc"), std::string_view(too_long)})
    add_also_called_name(names, candidate);
  EXPECT_EQ(names, (std::vector<std::string>{"read pdf", "abc"}));
  add_also_called_name(names, std::string(120, 'n'));
  EXPECT_EQ(names.size(), 3u) << "120 bytes is still a name";
}

}  // namespace
}  // namespace sivo::self_extension
