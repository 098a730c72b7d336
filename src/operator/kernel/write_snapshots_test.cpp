#include "operator/kernel/write_snapshots.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace sivo::operator_::kernel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Worktree {
  sivo::testing::TempDir dir;
  std::function<fs::path(const std::string&)> map = [this](const std::string& raw) {
    const fs::path p(raw);
    return p.is_absolute() ? p : dir.path() / p;
  };
};

TEST(WriteSnapshots, OnlyFileChangingToolsAreSnapshottedOncePerFile) {
  Worktree wt;
  wt.dir.write("a.txt", "one\n");
  const auto edit = snapshot_files_before_write("edit_file", {{"path", "a.txt"}}, wt.map);
  ASSERT_EQ(edit.size(), 1u);
  EXPECT_EQ(edit[0].path, (wt.dir.path() / "a.txt").string());
  EXPECT_EQ(edit[0].content, "one\n");
  EXPECT_TRUE(snapshot_files_before_write("delete_file", {{"path", "a.txt"}}, wt.map).empty());
  EXPECT_TRUE(snapshot_files_before_write("read_file", {{"path", "a.txt"}}, wt.map).empty());
  const auto multi = snapshot_files_before_write(
      "multi_edit",
      {{"edits", json::array({{{"file_path", "a.txt"}}, {{"path", " a.txt "}}, {{"path", "new.txt"}}})}},
      wt.map);
  ASSERT_EQ(multi.size(), 2u);
  EXPECT_EQ(multi[1].content, "") << "a file that does not exist yet";
}

TEST(WriteSnapshots, AnEventGoesOutForEachFileThatReallyChanged) {
  Worktree wt;
  wt.dir.write("same.txt", "kept\n");
  wt.dir.write("changed.txt", "old\n");
  RunEventSender events;
  const auto same = snapshot_files_before_write("edit_file", {{"path", "same.txt"}}, wt.map);
  const auto changed = snapshot_files_before_write("edit_file", {{"path", "changed.txt"}}, wt.map);
  const auto fresh = snapshot_files_before_write("write_file", {{"path", "fresh.txt"}}, wt.map);
  wt.dir.write("changed.txt", "new\n");
  wt.dir.write("fresh.txt", "hello\n");
  emit_changed_file_events(same, {}, &events, 0, wt.map);
  emit_changed_file_events(changed, {}, &events, 0, wt.map);
  emit_changed_file_events(fresh, {}, &events, 0, wt.map);
  const auto sent = events.drain();
  ASSERT_EQ(sent.size(), 2u) << "the file written back unchanged sends nothing";
  EXPECT_EQ(sent[0]["tool"], "edit_file");
  EXPECT_EQ(sent[0]["path"], (wt.dir.path() / "changed.txt").string());
  EXPECT_NE(sent[0]["diff"].get<std::string>().find("- old\n+ new\n"), std::string::npos);
  EXPECT_EQ(sent[1]["tool"], "write_file");
  EXPECT_NE(sent[1]["diff"].get<std::string>().find("+ hello\n"), std::string::npos);
}

TEST(WriteSnapshots, AFileAShellCallAddedIsAnnouncedUnlessItWasSnapshotted) {
  Worktree wt;
  RunEventSender events;
  wt.dir.write("made.txt", "by the shell\n");
  wt.dir.write("edited.txt", "after\n");
  wt.dir.write("emptied.txt", "");
  const std::vector<PreWriteSnapshot> snapshots = {{(wt.dir.path() / "edited.txt").string(), "before\n"}};
  const std::vector<std::string> touched = {"older.txt", "made.txt", "edited.txt", "emptied.txt", "gone.txt"};
  emit_changed_file_events(snapshots, touched, &events, 1, wt.map);
  const auto sent = events.drain();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["path"], (wt.dir.path() / "edited.txt").string());
  EXPECT_EQ(sent[1]["path"], "made.txt");
  EXPECT_EQ(sent[1]["tool"], "write_file");
  // Without an event channel the reads still happen and nothing is sent.
  emit_changed_file_events(snapshots, touched, nullptr, 0, wt.map);
}

}  // namespace
}  // namespace sivo::operator_::kernel
