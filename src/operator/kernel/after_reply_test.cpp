// The after-reply readings on real files: the receipt floor, the rewrite request of a vanished file
// and the written-file check of a file that is not a page.
#include "operator/kernel/after_reply.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::operator_::kernel {
namespace {

namespace fs = std::filesystem;

TEST(AfterReply, AWrittenReceiptWithItsMarkerFinishesTheRun) {
  sivo::testing::TempDir dir;
  const fs::path note = dir.path() / "notes" / "note.txt";
  fs::create_directories(note.parent_path());
  std::ofstream(note) << "checked: all fine\nMARK-7\n";
  const std::string goal = "Leave a private local note at ~/notes/note.txt with marker MARK-7";
  const std::string home = dir.path().string();
  EXPECT_EQ(receipt_floor_note(goal, {note.string()}, home, {}),
            "Verified requested local receipt " + note.string() +
                " contains marker MARK-7 (universal kernel deterministic completion floor).");
  EXPECT_FALSE(receipt_floor_note(goal, {}, home, {})) << "not written by the run";
  EXPECT_FALSE(receipt_floor_note(goal + " and RESUMED_AFTER_RESTART", {note.string()}, home, {}));
  EXPECT_FALSE(
      receipt_floor_note("Leave a private local note at ~/notes/note.txt and ~/notes/b.txt with marker "
                         "MARK-7",
                         {note.string()}, home, {}))
      << "two files";
  EXPECT_FALSE(receipt_floor_note("Write ~/notes/note.txt with marker MARK-7", {note.string()}, home, {}))
      << "not a receipt";
  std::ofstream(note) << "no marker here";
  EXPECT_FALSE(receipt_floor_note(goal, {note.string()}, home, {}));
}

TEST(AfterReply, TheModelIsShownItsFilesFirstAndLastLinesAndAskedBackForAVanishedOne) {
  EXPECT_EQ(
      written_file_check_message("report.csv", "\n  name,count\nx,1\n\"y\",2\n\n"),
      "WRITTEN-FILE CHECK for report.csv: 3 non-empty line(s). FIRST line is exactly: \"  name,count\". LAST "
      "line is exactly: \"\\\"y\\\",2\". Compare these against EVERY required format/convention rule in the "
      "request. If anything mismatches, fix it now (write_file with the complete corrected file, or a small "
      "str_replace). If everything matches, call task_complete.");
  // The account's learned conventions are the rules the lines are compared with first.
  EXPECT_EQ(written_file_check_message("r.csv", "a\nb\n", "- header row first"),
            "WRITTEN-FILE CHECK for r.csv: 2 non-empty line(s). FIRST line is exactly: \"a\". LAST line is "
            "exactly: \"b\".\nRequired conventions:\n- header row first\nCompare these against EVERY required "
            "format/convention rule in the request. If anything mismatches, fix it now (write_file with the "
            "complete corrected file, or a small str_replace). If everything matches, call task_complete.");
  EXPECT_TRUE(written_file_check_message("e.txt", "")
                  .starts_with("WRITTEN-FILE CHECK for e.txt: 0 non-empty line(s). FIRST line is exactly: "
                               "\"\". LAST line is exactly: \"\"."));
  EXPECT_EQ(vanished_artifact_message("/w/site/app.py"),
            "The file /w/site/app.py you just wrote is missing now. Write the COMPLETE app.py again with "
            "write_file.");
}

}  // namespace
}  // namespace sivo::operator_::kernel
