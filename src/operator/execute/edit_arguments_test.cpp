#include "operator/execute/edit_arguments.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/testing/temp_dir.h"

namespace sivo::operator_::execute {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json edit(const std::string& from, const std::string& to) {
  return {{"path", "calc.py"}, {"old_string", from}, {"new_string", to}};
}

// Moves the file's modification time on, as a change on disk after the run read it does.
void touch_later(const fs::path& path) {
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
}

TEST(EditArguments, AFileChangedOnDiskSinceItWasReadIsShownAgainBeforeTheEdit) {
  sivo::testing::TempDir dir;
  const fs::path file = dir.write("calc.py", std::string(3500, 'a') + "TAIL");
  EditArgumentRecord record;
  record_edit_outcome(record, "read_file", {{"path", "calc.py"}}, file, "aaaa", false, false, true);
  EXPECT_FALSE(screen_edit_arguments(record, "edit_file", edit("a", "b"), file, true))
      << "unchanged since read";
  touch_later(file);
  const std::optional<std::string> refused =
      screen_edit_arguments(record, "edit_file", edit("a", "b"), file, true);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("[auto-reread] '" + file.string() + "' was modified since last read."))
      << *refused;
  EXPECT_NE(refused->find(std::string(3000, 'a') + "\n---"), std::string::npos)
      << "the first 3000 characters";
  EXPECT_EQ(refused->find("TAIL"), std::string::npos);
  // The re-read is what the run saw last: the identical retry goes on.
  EXPECT_FALSE(screen_edit_arguments(record, "edit_file", edit("a", "b"), file, true));
  // An anchor edit is not held to the content.
  touch_later(file);
  EXPECT_FALSE(screen_edit_arguments(record, "edit_file", {{"path", "calc.py"}, {"insert_after", "mod a;"}},
                                     file, true));
}

TEST(EditArguments, OnlyFilesTheRunSawAndChangingToolsAreScreened) {
  sivo::testing::TempDir dir;
  const fs::path file = dir.write("calc.py", "x = 1\n");
  EditArgumentRecord record;
  touch_later(file);
  // A file never read is read for the edit first (below); once read, only a change since counts.
  record_file_read(record, file);
  EXPECT_FALSE(screen_edit_arguments(record, "edit_file", edit("x", "y"), file, true)) << "read, unchanged";
  touch_later(file);
  EXPECT_FALSE(screen_edit_arguments(record, "read_file", {{"path", "calc.py"}}, file, true));
  EXPECT_FALSE(screen_edit_arguments(record, "delete_file", {{"path", "calc.py"}}, file, true));
  EXPECT_FALSE(screen_edit_arguments(record, "edit_file", edit("x", "y"), std::nullopt, true))
      << "a path outside the worktree is never read";
  EXPECT_TRUE(screen_edit_arguments(record, "str_replace", edit("x", "y"), file, true));
}

TEST(EditArguments, TheSameContentWrittenAgainOverAWrittenFileIsRefusedInACodeTask) {
  sivo::testing::TempDir dir;
  const fs::path file = dir.write("out.py", "print(1)\n");
  EditArgumentRecord record;
  const json again = {{"path", "out.py"}, {"content", "print(1)\n"}};
  record_file_read(record, file);
  EXPECT_FALSE(screen_edit_arguments(record, "write_file", again, file, true)) << "not written by the run";
  record_edit_outcome(record, "write_file", again, file, "OK - wrote 9 bytes", true, true, true);
  const std::optional<std::string> refused = screen_edit_arguments(record, "write_file", again, file, true);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused,
            "[state-correction] " + file.string() +
                " already exists on disk (9 bytes) and matches the content you are trying to write "
                "again. Do NOT create it again. Continue with the next step: register/import it, run "
                "cargo verification, or edit it only if verification showed a real error.");
  EXPECT_FALSE(screen_edit_arguments(record, "write_file", {{"path", "out.py"}, {"content", "print(2)\n"}},
                                     file, true));
  EXPECT_FALSE(screen_edit_arguments(record, "write_file", again, file, false)) << "only code tasks";
}

TEST(EditArguments, AnEditThatFailedIsAnsweredWithTheFileStateWhenSentAgain) {
  sivo::testing::TempDir dir;
  const fs::path file =
      dir.write("calc.py", "mod a;\npub mod b;\n  mod c;\nmod tests;\ndef add(a, b):\n    return a - b\n");
  EditArgumentRecord record;
  const json wrong = edit("return a-b", "return a + b");
  record_file_read(record, file);
  record_edit_outcome(record, "edit_file", wrong, file, "[edit_file] ERROR: old_string not found", false,
                      false, true);
  const std::optional<std::string> refused = screen_edit_arguments(record, "edit_file", wrong, file, true);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("[state-correction] This exact edit_file call already failed."))
      << *refused;
  EXPECT_NE(
      refused->find("file exists: yes; bytes: 70; contains old_string: false; contains new_string: false; "
                    "head:\nmod a;\npub mod b;"),
      std::string::npos)
      << *refused;
  // Only the plain top-level module line is an anchor.
  EXPECT_NE(refused->find("(or register_module):\n- mod a;\nUse read_file"), std::string::npos) << *refused;
  // Another edit is not this one; the same edit that then lands clears the record.
  EXPECT_FALSE(screen_edit_arguments(record, "edit_file", edit("return a - b", "return a + b"), file, true));
  record_edit_outcome(record, "edit_file", wrong, file, "OK - edited", true, false, true);
  EXPECT_FALSE(screen_edit_arguments(record, "edit_file", wrong, file, true));
  // A file that cannot be read says so.
  EditArgumentRecord gone;
  const fs::path folder = dir.path() / "pkg";
  fs::create_directories(folder);
  record_file_read(gone, folder);
  record_edit_outcome(gone, "str_replace", edit("x", "y"), folder,
                      "[str_replace] ERROR: old_string not found", false, false, true);
  const std::optional<std::string> missing =
      screen_edit_arguments(gone, "str_replace", edit("x", "y"), folder, true);
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->find("file exists/readable: no (Is a directory)"), std::string::npos) << *missing;
}

TEST(EditArguments, AFileNeverReadIsReadForTheEditFirst) {
  sivo::testing::TempDir dir;
  const fs::path file = dir.write("calc.py", "mod a;\ndef add(a, b):\n    return a - b\n");
  EditArgumentRecord record;
  const std::optional<std::string> refused =
      screen_edit_arguments(record, "edit_file", edit("a - b", "a + b"), file, true);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused,
            "[auto-read] BLOCKED: '" + file.string() +
                "' not yet read. System auto-read it for you. Current content:\n---\nmod a;\ndef add(a, "
                "b):\n    return a - b\n\n---" +
                module_anchor_note("mod a;\n") +
                "\nNow retry edit_file against this exact content (copy any old_string VERBATIM from "
                "it), or use register_module/insert_after for Rust module registration.");
  // The read is what the run saw: the identical retry goes on.
  EXPECT_FALSE(screen_edit_arguments(record, "edit_file", edit("a - b", "a + b"), file, true));
  // Outside a code task the module lines are not offered.
  EditArgumentRecord other;
  const std::optional<std::string> plain =
      screen_edit_arguments(other, "write_file", {{"path", "calc.py"}}, file, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->find("Rust module registration in this file"), std::string::npos) << *plain;
  EXPECT_NE(plain->find("Now retry write_file against"), std::string::npos) << *plain;

  // The first 5,000 characters, with the note only past them.
  struct Case {
    size_t size;
    bool note;
  };
  for (const Case c : {Case{5000, false}, Case{6000, true}}) {
    const fs::path big = dir.write("big.txt", std::string(c.size, 'x'));
    EditArgumentRecord fresh;
    const std::optional<std::string> shown =
        screen_edit_arguments(fresh, "str_replace", edit("x", "y"), big, true);
    ASSERT_TRUE(shown);
    EXPECT_NE(shown->find(std::string(5000, 'x') +
                          (c.note ? "\n...(truncated — call read_file for full content)\n---" : "\n---")),
              std::string::npos)
        << c.size;
    EXPECT_EQ(shown->find(std::string(5001, 'x')), std::string::npos) << c.size;
  }

  // An anchor edit and a new file run as they are; a folder is no file to edit.
  EditArgumentRecord none;
  EXPECT_FALSE(screen_edit_arguments(none, "edit_file", {{"path", "calc.py"}, {"insert_after", "mod a;"}},
                                     file, true));
  EXPECT_FALSE(screen_edit_arguments(none, "write_file", {{"path", "new.py"}, {"content", "x"}},
                                     dir.path() / "new.py", true));
  const fs::path folder = dir.path() / "pkg";
  fs::create_directories(folder);
  EXPECT_EQ(screen_edit_arguments(none, "str_replace", edit("x", "y"), folder, true),
            "[str_replace] ERROR: '" + folder.string() + "' does not exist. Use write_file to create it.");
  EXPECT_FALSE(screen_edit_arguments(none, "write_file", {{"path", "pkg"}, {"content", "x"}}, folder, true))
      << "write_file may replace what it cannot read";
}

TEST(EditArguments, AChangeToContentTheRunSawBeforeIsProgress) {
  sivo::testing::TempDir dir;
  const fs::path file = dir.write("calc.py", "return a - b\n");
  EditArgumentRecord record;
  EXPECT_FALSE(
      record_edit_outcome(record, "edit_file", edit("a - b", "a - b + 0"), file, "OK", true, true, true))
      << "no content seen before";
  dir.write("calc.py", "return a + b\n");
  EXPECT_TRUE(
      record_edit_outcome(record, "edit_file", edit("a - b + 0", "a + b"), file, "OK", true, false, true));
  EXPECT_FALSE(record_edit_outcome(record, "edit_file", edit("x", "x"), file, "OK", true, false, true))
      << "the same content again";
  EXPECT_EQ(module_anchor_note("pub mod b;\n"), "");
}

}  // namespace
}  // namespace sivo::operator_::execute
