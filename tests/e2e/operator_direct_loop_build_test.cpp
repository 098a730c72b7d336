// A small request whose direct tool loop ended every attempt incomplete, through the built node
// and real Chromium: the run goes on to the build of its page, which starts from the calls of the
// loop's last incomplete attempt as the run's record of tool use, and the finished run is
// remembered by them.
#include <gtest/gtest.h>

#include "direct_loop_node.h"

namespace sivo::e2e {
namespace {

using namespace direct_loop;

// The system prompt of the build's kernel turns.
constexpr const char* kKernelMarker = "ONE clean loop: perceive the current state";

// An incomplete attempt leaves its calls as the run's record of tool use, a later incomplete
// attempt's in place of an earlier one's, and the build the loop gives way to goes on from that
// record: the finished run is remembered by the last incomplete attempt's calls.
TEST(OperatorDirectLoopBuild, TheBuildAfterTheLoopGoesOnFromTheLastIncompleteAttemptsCalls) {
  LoopNode loop("proj");
  Lane& model = loop.model;
  CodeNode& n = loop.n;
  const fs::path& project = loop.project;
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  // Attempt 1 writes one of the two files and attempt 2 only looks at it; the text-protocol
  // attempt calls nothing.
  model.answer_turns_containing(
      kLoopMarker,
      {Lane::turn({call("a1", "write_file", {{"path", "note1.txt"}, {"content", "cats purr\n"}})}),
       Lane::turn({call("b1", "count_lines", {{"path", "note1.txt"}}),
                   call("b2", "read_file", {{"path", "note1.txt"}})})});
  // The build after the loop writes its page and the missing file, then says it is done.
  model.answer_turns_containing(
      kKernelMarker,
      {Lane::turn({call("k1", "write_file",
                        {{"path", (project / "index.html").string()},
                         {"content",
                          "<!doctype html>\n<html><head><title>Cats</title></head><body><p>cats purr</p>"
                          "</body></html>\n"}}),
                   call("k2", "write_file",
                        {{"path", (project / "note2.txt").string()}, {"content", "cats nap\n"}})}),
       Lane::turn({}, "Done: note1.txt and note2.txt hold their lines and index.html shows them.")});

  const std::string task = "Create note1.txt through note2.txt, each file with a line of content about cats.";
  const auto started = n.start("build1", task, project);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("build1");
  const std::string log = n.node->output();

  EXPECT_NE(log.find("[Operator] Fast path attempt 2: 2 tool calls"), std::string::npos) << log;
  EXPECT_NE(log.find("[Operator] Fast path incomplete, falling through to full pipeline"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("fast path done:"), std::string::npos) << log;
  EXPECT_FALSE(model.completions_containing(kKernelMarker).empty()) << log;
  EXPECT_EQ(read_file_bytes(project / "note2.txt"), "cats nap\n") << log;
  EXPECT_EQ(status_word(status), "done") << status << log;
  // The run's pattern names the second attempt's calls, which replaced the first attempt's write.
  const auto patterns =
      read_node_column(n.data / "sivora.db",
                       "SELECT value FROM memory WHERE agent_id = 'operator' AND value LIKE "
                       "'Successful operator pattern for %'");
  ASSERT_EQ(patterns.size(), 1u) << log;
  EXPECT_NE(patterns[0].find("tool chain [count_lines -> read_file]"), std::string::npos) << patterns[0];
}

}  // namespace
}  // namespace sivo::e2e
