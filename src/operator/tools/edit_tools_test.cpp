#include "operator/tools/edit_tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/line_anchor.h"
#include "core/testing/temp_dir.h"
#include "core/whole_file.h"
#include "operator/testing/file_tool_kit.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct EditToolsFixture : ::testing::Test, operator_::testing::FileToolKit {
  std::string put(const std::string& name, const std::string& content) {
    dir.write("project/" + name, content);
    return (project / name).string();
  }
  std::string on_disk(const std::string& name) {
    return read_whole_file(project / name).value_or("<missing>");
  }
};

TEST_F(EditToolsFixture, StringEditMatchKinds) {
  struct Case {
    std::string file, old_string, new_string;
    std::string result_end;  // the result ends with it
    std::string after;       // the file afterwards
  };
  const Case cases[] = {
      {"a = 1\nb = 2\n", "b = 2", "b = 3", "", "a = 1\nb = 3\n"},
      {"x\nx\n", "x", "y", "", "x\nx\n"},
      {"alpha beta\n", "  alpha  ", "  gamma \n", " (whitespace-fuzzy match)", "gamma beta\n"},
      // Only the matched span takes the plain punctuation; the rest of the file keeps its own.
      {"say(\"hi\") \u2014 ok\nkeep \u201Cthis\u201D\n", "say(\u201Chi\u201D) \u2014 ok",
       "say(\u2018yo\u2019)", " (quote-normalized match)", "say('yo')\nkeep \u201Cthis\u201D\n"},
  };
  for (const auto& c : cases) {
    const std::string path = put("s.txt", c.file);
    const std::string out = call(
        run_edit_file, {{"path", "s.txt"}, {"old_string", c.old_string}, {"new_string", c.new_string}});
    if (c.file == c.after) {
      EXPECT_EQ(out,
                "Error: old_string matches 2 locations in " + path +
                    ". Make it more specific by including more surrounding lines of context so it matches "
                    "exactly one location.");
    } else {
      EXPECT_EQ(out, "OK - edited " + path + c.result_end);
    }
    EXPECT_EQ(on_disk("s.txt"), c.after) << c.old_string;
  }
}

TEST_F(EditToolsFixture, StringEditRefusals) {
  const std::string path = put("r.txt", "line one is here\nline two\n");
  const std::string missing =
      call(run_edit_file, {{"path", "r.txt"}, {"old_string", "line three"}, {"new_string", "x"}});
  EXPECT_TRUE(missing.starts_with("Error: old_string not found in " + path + ". Do NOT retry")) << missing;
  EXPECT_TRUE(missing.ends_with("Current file content:\n---\nline one is here\nline two\n\n---")) << missing;
  EXPECT_EQ(
      call(run_edit_file, {{"path", "r.txt"}, {"old_string", "line two"}, {"new_string", "line two"}}),
      "Error: edit is a no-op; replacement leaves " + path + " unchanged");
  const std::string malformed = call(run_edit_file, {{"path", "r.txt"}, {"_i", "Create the file"}});
  EXPECT_TRUE(malformed.starts_with("MALFORMED CALL - nothing was edited.")) << malformed;
  EXPECT_NE(malformed.find("Your intent looks like CREATING a file."), std::string::npos);
  EXPECT_TRUE(call(run_edit_file, {{"path", "none.txt"}, {"old_string", "a"}, {"new_string", "b"}})
                  .starts_with("Error reading " + (project / "none.txt").string() + ": "));
  EXPECT_EQ(
      call(run_edit_file,
                {{"path", "r.txt"}, {"insert_after", "a"}, {"insert_before", "b"}, {"new_string", "c"}}),
      "Error: use only one of insert_after or insert_before");
  // A big file cut to a fraction by an over-broad match is refused; the file stays.
  std::string big(9000, 'x');
  big += "\nEND\n";
  put("big.txt", big);
  const std::string shrink = call(
      run_edit_file, {{"path", "big.txt"}, {"old_string", std::string(8000, 'x')}, {"new_string", ""}});
  EXPECT_TRUE(shrink.starts_with("ERROR: that edit would shrink")) << shrink.substr(0, 80);
  EXPECT_EQ(on_disk("big.txt"), big);
  // A JSON file that parsed is never left unparsable.
  put("c.json", "{\"a\": [1, 2]}\n");
  const std::string json_break =
      call(run_edit_file, {{"path", "c.json"}, {"old_string", "2]"}, {"new_string", "2,]"}});
  EXPECT_TRUE(json_break.starts_with("ERROR: this edit introduces a SYNTAX ERROR")) << json_break;
  EXPECT_EQ(on_disk("c.json"), "{\"a\": [1, 2]}\n");
  // Nor a TypeScript file: deleting a closing brace is refused with the line of the parse error.
  put("m.ts", "export function f(a: number) {\n  return a;\n}\nconst z = 1;\n");
  const std::string ts_break =
      call(run_edit_file, {{"path", "m.ts"}, {"old_string", "}\nconst"}, {"new_string", "\nconst"}});
  EXPECT_TRUE(ts_break.starts_with("ERROR: this edit introduces a SYNTAX ERROR")) << ts_break;
  EXPECT_NE(ts_break.find("(line "), std::string::npos) << ts_break;
  EXPECT_EQ(on_disk("m.ts"), "export function f(a: number) {\n  return a;\n}\nconst z = 1;\n");
}

TEST_F(EditToolsFixture, AnchorEditKeepsFinalNewlineAndRefusesStaleAnchors) {
  const std::string path = put("a.txt", "l1\nl2\nl3\nl4\nl5\nl6\n");
  const std::string start = "3#" + line_anchor_tag(3, "l3");
  const std::string end = "5#" + line_anchor_tag(5, "l5");
  EXPECT_EQ(
      call(run_edit_file,
                {{"path", "a.txt"}, {"anchor_start", start}, {"anchor_end", end}, {"new_string", "A\nB\nC"}}),
      "OK hash-edit " + path + ": replaced lines 3-5 (3 -> 3 lines)");
  EXPECT_EQ(on_disk("a.txt"), "l1\nl2\nA\nB\nC\nl6\n");
  EXPECT_EQ(call(run_edit_file, {{"path", "a.txt"}, {"anchor_start", start}, {"new_string", "Z"}}),
            "Error: anchor " + start + " hash mismatch - file changed since last read. Re-read the file.");
  EXPECT_EQ(call(run_edit_file, {{"path", "a.txt"}, {"anchor_start", "three"}, {"new_string", "Z"}}),
            "Error: invalid anchor format 'three'. Expected LINE#HASH (e.g. 5#HH)");
  EXPECT_EQ(on_disk("a.txt"), "l1\nl2\nA\nB\nC\nl6\n");
}

TEST_F(EditToolsFixture, InsertEditsAndModuleRegistration) {
  const std::string path = put("lib.rs", "mod a;\nmod tests;\nfn main() {}\n");
  EXPECT_EQ(call(run_edit_file, {{"path", "lib.rs"}, {"register_module", "b"}}),
            "OK - registered Rust module mod b; in " + path);
  EXPECT_EQ(on_disk("lib.rs"), "mod a;\nmod b;\nmod tests;\nfn main() {}\n");
  EXPECT_EQ(call(run_edit_file, {{"path", "lib.rs"}, {"register_module", "9x"}}),
            "Error: register_module must be a Rust identifier like retry_backoff, got \"9x\"");
  // The name is taken as given: blanks around it make it no identifier, and nothing is written.
  EXPECT_EQ(call(run_edit_file, {{"path", "lib.rs"}, {"register_module", " e "}}),
            "Error: register_module must be a Rust identifier like retry_backoff, got \" e \"");
  EXPECT_EQ(on_disk("lib.rs"), "mod a;\nmod b;\nmod tests;\nfn main() {}\n");
  EXPECT_EQ(call(run_edit_file,
                      {{"path", "lib.rs"}, {"insert_after", "mod a;"}, {"new_string", "mod c;\nmod d;\n"}}),
            "OK - registered Rust module(s) [mod c;, mod d;] in " + path);
  EXPECT_EQ(call(run_edit_file,
                      {{"path", "lib.rs"}, {"insert_after", "mod a;"}, {"new_string", "mod c;\nmod d;\n"}}),
            "OK - registered Rust module(s) [no new modules] in " + path +
                " (already present, skipped: mod c;, mod d;)");
  put("only_tests.rs", "mod tests;\n");
  EXPECT_TRUE(call(run_edit_file, {{"path", "only_tests.rs"}, {"register_module", "b"}})
                  .starts_with("Error: could not find a top-level `mod ...;` anchor"));

  const std::string page = put("p.txt", "head\n  body line  \nfoot\nfoot\n");
  // An anchor copied with its read-tool prefix and odd spacing still finds its line.
  EXPECT_EQ(
      call(run_edit_file, {{"path", "p.txt"},
                                {"insert_after", "2#" + line_anchor_tag(2, "  body line  ") + ":body   line"},
                                {"new_string", "inserted"}}),
      "OK - inserted text after forgiving line anchor in " + page);
  EXPECT_EQ(on_disk("p.txt"), "head\n  body line  \ninserted\nfoot\nfoot\n");
  EXPECT_EQ(call(run_edit_file, {{"path", "p.txt"}, {"insert_before", "foot"}, {"new_string", "x"}}),
            "Error: insert anchor matches 2 locations in " + page +
                ". Make insert_after/insert_before more specific so it matches exactly one location.");
  EXPECT_EQ(
      call(run_edit_file, {{"path", "p.txt"}, {"insert_before", "head"}, {"new_string", "inserted"}}),
      "OK - insertion already present in " + page + "; no duplicate added");
  EXPECT_EQ(call(run_edit_file, {{"path", "p.txt"}, {"insert_before", "ody li"}, {"new_string", "<<"}}),
            "OK - inserted text before exact anchor in " + page);
  EXPECT_EQ(on_disk("p.txt"), "head\n  b<<\nody line  \ninserted\nfoot\nfoot\n");
}

TEST_F(EditToolsFixture, MultiEditRunsEachEditInTurn) {
  const std::string a = put("a.txt", "one two\n");
  put("q.txt", "say \u201Chi\u201D\n");
  const json edits = json::array({
      {{"file_path", "a.txt"}, {"old_string", "two"}, {"new_string", "two three"}},
      {{"file_path", "a.txt"}, {"old_string", "three"}, {"new_string", "four"}},
      {{"file_path", "a.txt"}, {"new_string", "x"}},
      {{"file_path", "q.txt"}, {"old_string", "say \"hi\""}, {"new_string", "say \"yo\""}},
      {{"file_path", "a.txt"}, {"old_string", "absent"}, {"new_string", "x"}},
  });
  const std::string q = (project / "q.txt").string();
  EXPECT_EQ(call(run_multi_edit, {{"edits", edits}}),
            "Edit 1 (" + a + "): OK - edited (exact)\nEdit 2 (" + a + "): OK - edited (exact)\n" +
                "Edit 3: Error: file_path and old_string are required\nEdit 4 (" + q +
                "): OK - edited (quote-normalized)\nEdit 5 (" + a + "): Error: old_string not found");
  EXPECT_EQ(on_disk("a.txt"), "one two four\n");
  EXPECT_EQ(on_disk("q.txt"), "say \"yo\"\n");
  EXPECT_EQ(call(run_multi_edit, {{"edits", json::array()}}), "Error: edits array is empty or missing");
  EXPECT_EQ(run->written_files.size(), 2u);
  // The path is resolved first: a path the run may not reach is said as such, whatever else lacks.
  const std::string refused = call(run_multi_edit, {{"edits", json::array({{{"file_path", "../../outside.txt"}}})}});
  EXPECT_TRUE(refused.starts_with("Edit 1: ")) << refused;
  EXPECT_EQ(refused.find("file_path and old_string are required"), std::string::npos) << refused;
}

TEST_F(EditToolsFixture, PatchesLocateHunksByContent) {
  std::string file;
  for (int i = 1; i <= 300; ++i) file += "line " + std::to_string(i) + "\n";
  const std::string path = put("f.txt", file);
  // The @@ number is off by 50; the context is unique, so the hunk lands where it matches.
  const std::string patch =
      "--- a/f.txt\n+++ b/f.txt\n@@ -50,3 +50,3 @@\n line 99  \n-line 100\n+LINE 100\n line 101\n";
  EXPECT_EQ(call(run_apply_patch, {{"path", "f.txt"}, {"patch", patch}}),
            "[apply_patch] OK - applied 1 hunk(s) to " + path);
  const std::string after = on_disk("f.txt");
  EXPECT_NE(after.find("line 99\nLINE 100\nline 101\n"), std::string::npos)
      << "context keeps the file's own text";
  EXPECT_TRUE(call(run_apply_patch, {{"path", "f.txt"}, {"patch", patch}})
                  .starts_with("ERROR: apply_patch REFUSED this patch - nothing was written to " + path +
                               ".\nHunk @@ -50,3 +50,3 @@ does not match the file."));
  for (const char* where : {"f.txt", "  "})
    EXPECT_EQ(
        call(run_apply_patch, {{"path", where}, {"patch", "just text"}}),
        "[apply_patch] Error: no valid hunks found. Include @@ -N,M +N,M @@ headers with ' '/'+'/'-' prefixed "
        "lines.")
        << "path '" << where << "': the patch is read before the path";
  EXPECT_EQ(call(run_apply_patch, {{"path", " "}, {"patch", "@@ -0,0 +1,1 @@\n+TOP\n"}}),
            "[apply_patch] Error: path is required");
  EXPECT_EQ(call(run_apply_patch, {{"path", "f.txt"}, {"patch", "@@ -0,0 +1,1 @@\n+TOP\n"}}),
            "[apply_patch] OK - applied 1 hunk(s) to " + path);
  EXPECT_TRUE(on_disk("f.txt").starts_with("TOP\nline 1\n"));

  // Two equal blocks near the expected line are ambiguous; one near and one far picks the near.
  const std::string twice = put("t.txt", "a\nX\nb\nc\nX\nd\n");
  const std::string ambiguous =
      call(run_apply_patch, {{"path", "t.txt"}, {"patch", "@@ -1,1 +1,1 @@\n-X\n+Y\n"}});
  EXPECT_NE(ambiguous.find("matches 2 places in the file (lines 2, 5)"), std::string::npos) << ambiguous;
  std::string far = "a\n";
  for (int i = 0; i < 4; ++i) far += "f" + std::to_string(i) + "\n";
  far += "X\n";
  for (int i = 0; i < 200; ++i) far += "g" + std::to_string(i) + "\n";
  far += "X\n";
  put("n.txt", far);
  EXPECT_TRUE(call(run_apply_patch, {{"path", "n.txt"}, {"patch", "@@ -1,1 +1,1 @@\n-X\n+Y\n"}})
                  .starts_with("[apply_patch] OK"));
  EXPECT_NE(on_disk("n.txt").find("f3\nY\n"), std::string::npos);

  // Added lines in a CRLF file end with CRLF.
  put("w.txt", "one\r\ntwo\r\n");
  EXPECT_TRUE(call(run_apply_patch, {{"path", "w.txt"}, {"patch", "@@ -1,1 +1,2 @@\n one\n+mid\n"}})
                  .starts_with("[apply_patch] OK"));
  EXPECT_EQ(on_disk("w.txt"), "one\r\nmid\r\ntwo\r\n");
}

TEST_F(EditToolsFixture, LineToolsEditByNumber) {
  const std::string path = put("l.txt", "1\n2\n3\n4\n5");
  EXPECT_EQ(call(run_delete_lines, {{"path", "l.txt"}, {"first_line", 2}, {"last_line", 3}}),
            "OK - delete lines 2..3 in " + path +
                " (9 -> 5 bytes). The file's line numbers may have SHIFTED - re-read the region before "
                "another line "
                "edit.");
  EXPECT_EQ(on_disk("l.txt"), "1\n4\n5");
  EXPECT_TRUE(call(run_insert_after_line, {{"path", "l.txt"}, {"line", 0}, {"content", "0"}})
                  .starts_with("OK - insert_after after line 0 in "));
  EXPECT_EQ(on_disk("l.txt"), "0\n1\n4\n5");
  EXPECT_TRUE(call(run_replace_lines, {{"path", "l.txt"}, {"first_line", 2}, {"content", "one"}})
                  .starts_with("OK - replace lines 2..2 in "));
  EXPECT_EQ(on_disk("l.txt"), "0\none\n4\n5");
  EXPECT_EQ(call(run_replace_lines, {{"path", "l.txt"}, {"first_line", 2}, {"content", "one"}}),
            "Error: edit is a no-op; " + path + " unchanged");
  EXPECT_EQ(call(run_replace_lines, {{"path", "l.txt"}, {"first_line", 2}}),
            "ERROR: replace_lines needs non-empty 'content' (the replacement lines). To remove lines use "
            "delete_lines.");
  EXPECT_TRUE(
      call(run_replace_lines, {{"path", "l.txt"}, {"first_line", 3}, {"last_line", 2}, {"content", "x"}})
          .starts_with("ERROR: line range 3-2 is invalid for this 4-line file."));
  EXPECT_EQ(call(run_delete_lines, {{"path", " "}}), "ERROR: 'path' is required (the file to edit).");
}

TEST_F(EditToolsFixture, EditsNeverLeaveTheProject) {
  dir.write("outside.txt", "keep");
  fs::create_symlink(dir.path() / "outside.txt", project / "link.txt");
  for (const auto& raw : {"../outside.txt", "x/missing/../../../outside.txt", "link.txt"}) {
    const std::string out =
        call(run_edit_file, {{"path", raw}, {"old_string", "keep"}, {"new_string", "lost"}});
    EXPECT_TRUE(out.starts_with("Error")) << raw << ": " << out;
  }
  EXPECT_EQ(read_whole_file(dir.path() / "outside.txt"), "keep");
}

}  // namespace
}  // namespace sivo::operator_

namespace sivo::operator_ {
namespace {

TEST_F(EditToolsFixture, WholeFileWriteKeepsAParsingFileParsing) {
  put("cfg.json", "{\"a\": 1}\n");
  const std::string out = call(run_write_file, {{"path", "cfg.json"}, {"content", "{\"a\": 1,}\n"}});
  EXPECT_TRUE(out.starts_with("ERROR: this edit introduces a SYNTAX ERROR into ")) << out;
  EXPECT_EQ(on_disk("cfg.json"), "{\"a\": 1}\n");
  EXPECT_TRUE(call(run_write_file, {{"path", "cfg.json"}, {"content", "{\"a\": 2}\n"}})
                  .starts_with("OK - wrote"));
}

}  // namespace
}  // namespace sivo::operator_
