#include "operator/tools/file_tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/line_anchor.h"
#include "core/testing/temp_dir.h"
#include "operator/testing/file_tool_kit.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct FileToolsFixture : ::testing::Test, operator_::testing::FileToolKit {
  FileToolsFixture() { fs::create_directories(home / ".ssh"); }
};

TEST_F(FileToolsFixture, ReadFileShowsAnchoredLinesAndRanges) {
  dir.write("project/three.txt", "alpha\r\nbeta\ngamma\n");
  EXPECT_EQ(call(run_read_file, {{"path", "three.txt"}}),
            format_anchored_line(0, "alpha") + "\n" + format_anchored_line(1, "beta") + "\n" +
                format_anchored_line(2, "gamma"));

  std::string thousand;
  for (int i = 1; i <= 1000; ++i) thousand += "line " + std::to_string(i) + "\n";
  dir.write("project/big.txt", thousand);
  const std::string ranged = call(run_read_file, {{"path", "big.txt"}, {"offset", 2}});
  EXPECT_TRUE(ranged.starts_with("[read_file big.txt: lines 2-401 of 1000 - 599 more line(s) below; call read_file "
                                 "with offset=402 to continue]\n2#"))
      << ranged.substr(0, 200);
  EXPECT_EQ(call(run_read_file, {{"path", "three.txt"}, {"offset", 10}}),
            "[read_file three.txt: requested start line 10 is past EOF (file has 3 lines). Re-read within range or "
            "use search_content to locate a pattern.]");
  EXPECT_EQ(call(run_read_file, {{"path", "three.txt"}, {"offset", 0}}), call(run_read_file, {{"path", "three.txt"}}));

  const std::string large = call(run_read_file, {{"path", "big.txt"}});
  EXPECT_NE(large.find("lines TOO LARGE to show in full"), std::string::npos);
  EXPECT_NE(large.find("hidden line(s) - use offset/limit"), std::string::npos);
  EXPECT_NE(large.find(":line 1000"), std::string::npos) << "the tail is shown";
}

TEST_F(FileToolsFixture, ReadFileRefusesBinaryKinds) {
  dir.write("project/model.stl", "solid");
  dir.write("project/icon.ico", "x");
  EXPECT_NE(call(run_read_file, {{"path", "model.stl"}}).find("it is binary/non-text"), std::string::npos);
  EXPECT_NE(call(run_read_file, {{"path", "icon.ico"}}).find("it is image/screenshot"), std::string::npos);
  EXPECT_TRUE(call(run_read_file, {{"path", "missing.txt"}}).starts_with("Error reading missing.txt: "));
}

TEST_F(FileToolsFixture, ListAndCount) {
  dir.write("project/folder/b", "x");
  dir.write("project/folder/A", "a\nb\n");
  fs::create_directories(project / "folder" / "c");
  EXPECT_EQ(call(run_list_files, {{"path", "folder"}}), "A\nb\nc/");
  fs::create_directories(project / "empty");
  EXPECT_EQ(call(run_list_files, {{"path", "empty"}}), "empty: (empty directory)");
  EXPECT_EQ(call(run_count_lines, {{"path", "folder/A"}}), "folder/A: 3 lines");
  EXPECT_EQ(call(run_count_lines, {{"path", "folder"}}), "Error: folder is not a file");
}

TEST_F(FileToolsFixture, PathAttacksAreRefused) {
  fs::create_directories(project / "x");
  fs::create_symlink(dir.path() / "data", project / "link_out");
  dir.write("outside.txt", "secret");
  fs::create_symlink(dir.path() / "outside.txt", project / "file_link");
  struct Case {
    const char* path;
    const char* expected_start;
  } const cases[] = {
      {"x/missing/../../../etc/y", "Error: refused path traversal ('..')"},
      {"../outside.txt", "Error: refused path traversal ('..')"},
      {"link_out/anything.txt", "Error: link_out/anything.txt: "},
      {"file_link", "Error: file_link: "},
      {"~/.ssh/id_rsa", "Error: ~/.ssh/id_rsa is a protected location"},
      {"/etc/passwd", "Error: /etc/passwd is a protected location"},
      {"/srv/elsewhere.txt", "Error: /srv/elsewhere.txt is outside the project folder"},
      {"", "Error: path is required"},
  };
  for (const auto& c : cases) {
    const std::string answer = call(run_read_file, {{"path", c.path}});
    EXPECT_TRUE(answer.starts_with(c.expected_start)) << c.path << " -> " << answer;
  }
  // The request naming a path lets an absolute path outside the project through, unless it is
  // protected after canonicalisation.
  scope.request = "read " + (dir.path() / "outside.txt").string() + " and " + (data / "notes.txt").string() +
                  " and /etc/hostname";
  dir.write("data/notes.txt", "n");
  EXPECT_EQ(call(run_read_file, {{"path", (dir.path() / "outside.txt").string()}}), format_anchored_line(0, "secret"));
  EXPECT_NE(call(run_read_file, {{"path", (data / "notes.txt").string()}}).find("the node's data folder"),
            std::string::npos);
  EXPECT_NE(call(run_read_file, {{"path", "/etc/hostname"}}).find("a system folder"), std::string::npos);
  EXPECT_NE(call(run_write_file, {{"path", "sivora.db"}, {"content", "x"}}).find("the node's database"),
            std::string::npos);
}

TEST_F(FileToolsFixture, WriteFileGuards) {
  struct Case {
    const char* path;
    std::string content;
    const char* expected_start;
  } const cases[] = {
      {"a.txt", " \n\n ", "Error: refusing to write empty content"},
      {"page.html", "<html><body x=\n  ", "Error: refusing write_file content that appears truncated"},
      {"code.js", "let x = 1;\n<", "Error: refusing write_file content that appears truncated"},
      {"padding.txt", "aGVsbG8=\n", "OK - wrote 9 bytes to "},  // "=" ends base64, not cut-off markup
      {"run.sh", "export A=\n", "OK - wrote "},
      {"page.HTM", "<!DOCTYPE HTML><HTML><BODY>x</BODY></HTML>", "OK - wrote "},
      {"open.html", "<!doctype html><html><body>x", "Error: refusing to mark an HTML document write as complete"},
      {"prose.html", "# Title\n<!doctype html><html></html>", "Error: refusing to write Markdown/prose"},
  };
  for (const auto& c : cases) {
    const std::string answer = call(run_write_file, {{"path", c.path}, {"content", c.content}});
    EXPECT_TRUE(answer.starts_with(c.expected_start)) << c.path << " -> " << answer;
  }
  dir.write("project/big.txt", std::string(10000, 'x'));
  EXPECT_TRUE(call(run_write_file, {{"path", "big.txt"}, {"content", std::string(999, 'y')}})
                  .starts_with("Error: new content (999 bytes) is less than 10% of existing file (10000 bytes)."));
  EXPECT_TRUE(call(run_write_file, {{"path", "big.txt"}, {"content", std::string(1000, 'y')}}).starts_with("OK"));
}

TEST_F(FileToolsFixture, WholeFileRewriteKeepsDeclarationsUnlessRemovalIsAsked) {
  const std::string both = "function alpha() {}\nfunction beta() {}\nexport { alpha as gamma };\n";
  const std::string only_alpha = "function alpha() { return 1; }\nexport { alpha as gamma };\n";
  dir.write("project/lib.js", both);
  EXPECT_EQ(call(run_write_file, {{"path", "lib.js"}, {"content", only_alpha}}),
            "Error: refusing whole-file overwrite of existing file " + (project / "lib.js").string() +
                " because it would remove pre-existing top-level/exported symbol(s): beta. Use edit_file, "
                "apply_patch, or a line/region edit that preserves unrelated declarations unless the task "
                "explicitly asks to remove them.");
  EXPECT_EQ(sivo::testing::read_file(project / "lib.js"), both) << "nothing written";
  EXPECT_TRUE(call(run_write_file, {{"path", "lib.js"}, {"content", both + "function delta() {}\n"}}).starts_with("OK"))
      << "adding declarations is fine";
  // A document's sentences are not declarations.
  dir.write("project/notes.md", "class notes are on Monday\ntype slowly\n");
  EXPECT_TRUE(call(run_write_file, {{"path", "notes.md"}, {"content", "all moved to Tuesday\n"}}).starts_with("OK"));
  // The person's own words ask for a removal: the guard steps aside.
  run = make_run_context(1, "## Operator request\nplease remove beta from lib.js");
  EXPECT_TRUE(call(run_write_file, {{"path", "lib.js"}, {"content", only_alpha}}).starts_with("OK"));
}

// The node is told of every write a file tool made, with whether the run's loop wrote the path
// for the first time; a refused write tells it nothing.
TEST_F(FileToolsFixture, EveryWriteIsToldWithWhetherItWasTheFirst) {
  std::vector<std::pair<std::string, bool>> told;
  const WrittenFileRecord record = [&told](const RunContext&, const std::string& path, bool first) {
    told.emplace_back(path, first);
  };
  auto write = [&](const char* path, const char* content) {
    const json args = {{"path", path}, {"content", content}};
    return run_write_file(FileToolCall{args, scope, run.get(), nullptr, &record});
  };
  dir.write("project/target.txt", "original");
  fs::create_symlink(project / "target.txt", project / "alias.txt");
  EXPECT_TRUE(write("a.txt", "one").starts_with("OK"));
  EXPECT_TRUE(write("a.txt", "two").starts_with("OK"));
  EXPECT_TRUE(write("b.txt", "three").starts_with("OK"));
  EXPECT_TRUE(write("alias.txt", "four").starts_with("Error"));
  const std::string a = (project / "a.txt").string(), b = (project / "b.txt").string();
  EXPECT_EQ(told, (std::vector<std::pair<std::string, bool>>{{a, true}, {a, false}, {b, true}}));
  EXPECT_EQ(run->written_files.snapshot(), (std::vector<std::string>{a, b}));
}

TEST_F(FileToolsFixture, WriteFileMakesFoldersVerifiesAndNeverWritesThroughALink) {
  const std::string answer = call(run_write_file, {{"path", "deep/er/new.txt"}, {"content", "hello"}});
  EXPECT_EQ(answer, "OK - wrote 5 bytes to " + (project / "deep/er/new.txt").string() + " [verified on disk: 5 bytes]");
  EXPECT_EQ(run->written_files.snapshot(), std::vector<std::string>{(project / "deep/er/new.txt").string()});

  // A link inside the project pointing at another project file: never written through.
  dir.write("project/target.txt", "original");
  fs::create_symlink(project / "target.txt", project / "alias.txt");
  EXPECT_EQ(call(run_write_file, {{"path", "alias.txt"}, {"content", "replaced"}}),
            "Error: alias.txt is a symbolic link; write_file writes real files only, never through a link");
  EXPECT_TRUE(fs::is_symlink(project / "alias.txt"));
  std::ifstream in(project / "target.txt");
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "original");
}

TEST_F(FileToolsFixture, DocumentRewriteNoteOnTheSecondWrite) {
  const std::string doc(400, 'd');
  EXPECT_EQ(call(run_write_file, {{"path", "notes.md"}, {"content", doc}}).find("DOC-DONE"), std::string::npos);
  EXPECT_NE(call(run_write_file, {{"path", "notes.md"}, {"content", doc}}).find("written 2 times"), std::string::npos);
  EXPECT_EQ(call(run_write_file, {{"path", "short.md"}, {"content", std::string(399, 'd')}}).find("DOC-DONE"),
            std::string::npos);
}

TEST_F(FileToolsFixture, DeleteFile) {
  dir.write("project/old.log", "x");
  fs::create_directories(project / "tree");
  EXPECT_EQ(call(run_delete_file, {{"path", "old.log"}}), "OK - deleted old.log");
  EXPECT_FALSE(fs::exists(project / "old.log"));
  EXPECT_EQ(call(run_delete_file, {{"path", "tree"}}),
            "Error: tree is a directory. Use bash `rm -rf` if you really mean to delete a tree.");
  EXPECT_TRUE(call(run_delete_file, {{"path", "old.log"}}).starts_with("Error: old.log - "));
  EXPECT_TRUE(call(run_delete_file, {{"path", "/etc/"}}).starts_with("Error: "));
}

TEST(LineAnchor, TagsAndStripping) {
  EXPECT_EQ(line_anchor_tag(3, "let x = 1;  "), line_anchor_tag(9, "let x = 1;")) << "content seeds lines with letters";
  EXPECT_NE(line_anchor_tag(1, ""), line_anchor_tag(2, "")) << "blank lines are seeded by their number";
  EXPECT_EQ(strip_line_anchor("12#ZP:let x = 1;"), "let x = 1;");
  EXPECT_EQ(strip_line_anchor("a12#ZP:x"), "a12#ZP:x");
  EXPECT_EQ(strip_line_anchor("12#TOOLONGTAG:x"), "12#TOOLONGTAG:x");
  EXPECT_EQ(strip_line_anchor("#ZP:x"), "x");
  EXPECT_EQ(strip_line_anchor(format_anchored_line(4, "text")), "text");
}

}  // namespace
}  // namespace sivo::operator_
