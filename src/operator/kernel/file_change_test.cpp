#include "operator/kernel/file_change.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(sent[1]["result"]["diff"], "--- p\n+++ p\n- x\n+ y\n");
}

}  // namespace
}  // namespace sivo::operator_::kernel
