#include "operator/kernel/file_change.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::operator_::kernel {
namespace {

TEST(FileChange, OneHunkWithThreeLinesOfContext) {
  EXPECT_EQ(
      file_change_diff("a.txt", "1\n2\n3\n4\n5\nold\n6\n7\n8\n9\n", "1\n2\n3\n4\n5\nnew\nmore\n6\n7\n8\n9\n"),
      "--- a.txt\n+++ a.txt\n  3\n  4\n  5\n- old\n+ new\n+ more\n  6\n  7\n  8\n");
  EXPECT_EQ(file_change_diff("n", "", "x\r\ny\n"), "--- n\n+++ n\n+ x\n+ y\n");
  // Prefix and suffix never overlap: a repeated line added in the middle.
  EXPECT_EQ(file_change_diff("r", "a\na\n", "a\na\na\n"), "--- r\n+++ r\n  a\n  a\n+ a\n");
}

TEST(FileChange, TheEventNamesANewFileAWrite) {
  RunEventSender events;
  emit_file_change_event(&events, "p", "", "x");
  emit_file_change_event(&events, "p", "x", "y");
  emit_file_change_event(&events, "p", "x", "");
  const auto sent = events.drain();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["tool"], "write_file");
  EXPECT_EQ(sent[1]["tool"], "edit_file");
  EXPECT_EQ(sent[1]["diff"], "--- p\n+++ p\n- x\n+ y\n");
  // The diff stands beside the result, which names the path alone.
  EXPECT_EQ(sent[1]["result"], (nlohmann::json{{"path", "p"}}));
  EXPECT_EQ(sent[1]["path"], "p");
}

// The direct write announces itself as a write_file call without its content, makes the folders,
// reports the size on disk and records the file once; a folder that cannot be made is an error
// with no result event.
TEST(FileChange, TheDirectWriteIsToldLikeAToolCallAndRecordsTheFileOnce) {
  sivo::testing::TempDir dir;
  std::vector<nlohmann::json> events;
  auto emit = [&](nlohmann::json e) { events.push_back(std::move(e)); };
  RunList<std::string> written;
  const auto path = dir.path() / "site" / "deep" / "index.html";
  const std::string content(1234, 'x');
  const Result<std::string> line = write_file_fast_path(emit, path, content, &written);
  ASSERT_TRUE(line) << line.error().message;
  EXPECT_EQ(*line, "OK - wrote 1234 bytes to " + path.string() + " [verified on disk: 1234 bytes]");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "tool_call");
  EXPECT_EQ(events[0]["args"]["content"], "\n[omitted: 1234 bytes]");
  EXPECT_EQ(events[1]["phase"], "standalone_fast_path");
  EXPECT_NE(events[1]["result"].dump().find("verified on disk: 1234 bytes"), std::string::npos);
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  ASSERT_TRUE(write_file_fast_path(emit, path, "y", &written));
  EXPECT_EQ(written.snapshot(), std::vector<std::string>{path.string()});

  events.clear();
  std::ofstream(dir.path() / "blocker") << "a file where a folder should be";
  const Result<std::string> refused =
      write_file_fast_path(emit, dir.path() / "blocker" / "a.html", "z", &written);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("could not create parent directory for "))
      << refused.error().message;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "tool_call");

  // A write that fails names the file system's own reason.
  std::filesystem::create_directories(dir.path() / "a-folder.html");
  const Result<std::string> unwritten = write_file_fast_path(emit, dir.path() / "a-folder.html", "z", &written);
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error().message, "could not write " + (dir.path() / "a-folder.html").string() +
                                           ": cannot replace the file: Is a directory");

  // A link in the page's place that leads out of its folder is not written through.
  std::filesystem::create_directories(dir.path() / "elsewhere");
  std::ofstream(dir.path() / "elsewhere" / "notes.txt") << "keep";
  std::filesystem::create_symlink(dir.path() / "elsewhere" / "notes.txt",
                                  dir.path() / "site" / "linked.html");
  EXPECT_FALSE(write_file_fast_path(emit, dir.path() / "site" / "linked.html", "z", &written));
  std::ifstream kept(dir.path() / "elsewhere" / "notes.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
}

}  // namespace
}  // namespace sivo::operator_::kernel
