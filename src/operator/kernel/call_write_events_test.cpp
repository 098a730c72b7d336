#include "operator/kernel/call_write_events.h"

#include <gtest/gtest.h>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"

namespace sivo::operator_::kernel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A run working in a project folder, and a folder beside it that is not the run's.
struct Project {
  sivo::testing::TempDir dir;
  fs::path folder = fs::weakly_canonical(dir.path()) / "project";
  fs::path elsewhere = fs::weakly_canonical(dir.path()) / "elsewhere";
  RunContext run;
  Project() {
    dir.write("project/a.txt", "old\n");
    dir.write("elsewhere/secret.txt", "kept out\n");
    run.project_folder = folder;
    run.request = "fix a.txt";
    run.events = std::make_shared<RunEventSender>();
  }
  fs::path target(std::string_view raw) const { return kernel_write_target(run, {}, "", raw); }
};

TEST(CallWriteEvents, APathIsMappedWhereTheExecutorLandsItAndNeverOutsideTheRunsFolder) {
  Project p;
  fs::create_directory_symlink(p.elsewhere, p.folder / "link");
  const struct {
    std::string raw;
    fs::path want;
  } cases[] = {
      {"a.txt", p.folder / "a.txt"},
      {" ./sub/new.txt ", p.folder / "sub" / "new.txt"},
      {(p.folder / "a.txt").string(), p.folder / "a.txt"},
      {"../elsewhere/secret.txt", {}},
      {(p.elsewhere / "secret.txt").string(), {}},
      {"link/secret.txt", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(p.target(c.raw), c.want) << c.raw;
  // A run without a folder lands nothing it could read.
  RunContext bare;
  EXPECT_EQ(kernel_write_target(bare, {}, "", "a.txt"), fs::path());
}

TEST(CallWriteEvents, AnIsolatedRunsPathsLandInItsWorktree) {
  Project p;
  const fs::path worktree = fs::weakly_canonical(p.dir.path()) / "worktree";
  fs::create_directories(worktree);
  p.run.worktree = WorktreeIsolation{.folder = worktree, .branch = "b", .source_folder = p.folder};
  EXPECT_EQ(p.target("a.txt"), worktree / "a.txt");
  EXPECT_EQ(p.target((p.folder / "a.txt").string()), worktree / "a.txt") << "the source's path, remapped";
  EXPECT_EQ(p.target((p.folder.parent_path() / "worktree2" / "x").string()), fs::path());
}

TEST(CallWriteEvents, ACallTellsThePanelWhatReallyChangedAndWhatItAdded) {
  Project p;
  p.run.written_files.add((p.folder / "earlier.txt").string());
  // An edit that changes a.txt, during which a shell-like side effect adds made.txt and names the
  // earlier file again.
  const CallWriteWatch edit = watch_call_writes(p.run, {}, "", "edit_file", {{"path", "a.txt"}});
  p.dir.write("project/a.txt", "new\n");
  p.dir.write("project/made.txt", "made\n");
  p.dir.write("project/earlier.txt", "again\n");
  p.run.written_files.add((p.folder / "earlier.txt").string());
  p.run.written_files.add((p.folder / "made.txt").string());
  p.run.written_files.add((p.folder / "a.txt").string());
  tell_call_writes(edit, p.run);
  std::vector<json> sent = p.run.events->drain();
  ASSERT_EQ(sent.size(), 2u) << json(sent).dump();
  EXPECT_EQ(sent[0]["tool"], "edit_file");
  EXPECT_EQ(sent[0]["path"], (p.folder / "a.txt").string());
  EXPECT_NE(sent[0]["diff"].get<std::string>().find("- old\n+ new\n"), std::string::npos);
  EXPECT_EQ(sent[1]["tool"], "write_file");
  EXPECT_EQ(sent[1]["path"], (p.folder / "made.txt").string());

  // The same text written back sends nothing; a write outside the folder is never read.
  const CallWriteWatch same = watch_call_writes(p.run, {}, "", "write_file", {{"path", "a.txt"}});
  tell_call_writes(same, p.run);
  const std::string outside = (p.elsewhere / "secret.txt").string();
  const CallWriteWatch out = watch_call_writes(p.run, {}, "", "write_file", {{"path", outside}});
  ASSERT_EQ(out.snapshots.size(), 1u);
  EXPECT_EQ(out.snapshots[0].content, "");
  p.dir.write("elsewhere/secret.txt", "changed\n");
  p.run.written_files.add(outside);
  tell_call_writes(out, p.run);
  EXPECT_TRUE(p.run.events->drain().empty());
}

// A call made outside the kernel runs between the two reads; a command that wrote a file and then
// failed is still told, since the file is there.
TEST(CallWriteEvents, ACallRunThroughTheWatchIsToldEvenWhenItFails) {
  Project p;
  std::vector<std::string> ran;
  const auto failing = [&p, &ran](std::string tool, json args) -> boost::asio::awaitable<std::string> {
    ran.push_back(tool + " " + args.dump());
    // The file is read before the call changes it.
    EXPECT_TRUE(p.run.events->drain().empty());
    p.dir.write("project/a.txt", "new\n");
    p.dir.write("project/half.txt", "half\n");
    p.run.written_files.add((p.folder / "half.txt").string());
    co_return std::string("Error: exit code 1");
  };
  const std::string result = sivo::testing::run_awaitable(run_call_telling_panel(
      p.run, {}, "", "write_file", {{"path", "a.txt"}, {"content", "new\n"}}, failing));
  EXPECT_EQ(result, "Error: exit code 1");
  EXPECT_EQ(ran, std::vector<std::string>{"write_file {\"content\":\"new\\n\",\"path\":\"a.txt\"}"});
  const std::vector<json> sent = p.run.events->drain();
  ASSERT_EQ(sent.size(), 2u) << json(sent).dump();
  EXPECT_EQ(sent[0]["tool"], "edit_file");
  EXPECT_NE(sent[0]["diff"].get<std::string>().find("- old\n+ new\n"), std::string::npos);
  EXPECT_EQ(sent[1]["tool"], "write_file");
  EXPECT_EQ(sent[1]["path"], (p.folder / "half.txt").string());
}

}  // namespace
}  // namespace sivo::operator_::kernel
