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
  testing::TempDir dir;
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
  testing::TempDir dir;
  const fs::path file = dir.write("calc.py", "x = 1\n");
  EditArgumentRecord record;
  touch_later(file);
  EXPECT_FALSE(screen_edit_arguments(record, "edit_file", edit("x", "y"), file, true)) << "never read";
  record_file_read(record, file);
  touch_later(file);
  EXPECT_FALSE(screen_edit_arguments(record, "read_file", {{"path", "calc.py"}}, file, true));
  EXPECT_FALSE(screen_edit_arguments(record, "delete_file", {{"path", "calc.py"}}, file, true));
  EXPECT_FALSE(screen_edit_arguments(record, "edit_file", edit("x", "y"), std::nullopt, true))
      << "a path outside the worktree is never read";
  EXPECT_TRUE(screen_edit_arguments(record, "str_replace", edit("x", "y"), file, true));
}

TEST(EditArguments, TheSameContentWrittenAgainOverAWrittenFileIsRefusedInACodeTask) {
  testing::TempDir dir;
  const fs::path file = dir.write("out.py", "print(1)\n");
  EditArgumentRecord record;
  const json again = {{"path", "out.py"}, {"content", "print(1)\n"}};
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
  testing::TempDir dir;
  const fs::path file =
      dir.write("calc.py", "mod a;\npub mod b;\n  mod c;\nmod tests;\ndef add(a, b):\n    return a - b\n");
  EditArgumentRecord record;
  const json wrong = edit("return a-b", "return a + b");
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
  record_edit_outcome(gone, "str_replace", edit("x", "y"), folder, "[str_replace] ERROR: old_string not found", false,
                      false, true);
  const std::optional<std::string> missing =
      screen_edit_arguments(gone, "str_replace", edit("x", "y"), folder, true);
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->find("file exists/readable: no (Is a directory)"), std::string::npos) << *missing;
}

TEST(EditArguments, AChangeToContentTheRunSawBeforeIsProgress) {
  testing::TempDir dir;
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
