// A request that dictates one small text file through the file tools, through the built node: the
// fast path asks the model once, held to a JSON schema that admits only the target path and the
// marker, writes the file and ends "done"; a reply that would cut an existing file past the edit
// guard leaves it byte-identical and the run goes on past the step.
#include <gtest/gtest.h>

#include "code_task_node.h"

namespace sivo::e2e {
namespace {

using namespace code_task;

// The lane's requests held to the write_file schema.
std::vector<json> schema_writes(const Lane& lane) {
  std::vector<json> out;
  for (const auto& body : lane.side_requests()) {
    const json::json_pointer name("/response_format/json_schema/name");
    if (body.contains(name) && body.at(name) == "write_file") out.push_back(body);
  }
  return out;
}

TEST(OperatorSchemaWrite, ADictatedNotesFileIsWrittenInOneSchemaCallAndEndsDone) {
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "done")});
  Lane& model = *lane;
  CodeNode n(std::move(lane));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path dir = n.work.path() / "notes";
  fs::create_directories(dir);
  const fs::path target = dir / "notes.txt";

  const auto started = n.start(
      "schema1", "Use the file tools to create " + target.string() + " holding the marker HELLO-42.", dir);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("schema1");
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);
  const std::string log = n.node->output();

  EXPECT_EQ(status_word(status), "done") << status << log;
  EXPECT_EQ(read_file_bytes(target), "HELLO-42");
  EXPECT_TRUE(has_label(events, "Fast path: using a schema-constrained write_file tool call")) << log;
  EXPECT_NE(log.find("[Operator] fast path done: single_text_schema_tool_direct"), std::string::npos) << log;
  // One model call wrote it, held to the one path and the one marker; no tool loop ran.
  const std::vector<json> asked = schema_writes(model);
  ASSERT_EQ(asked.size(), 1u) << log;
  const json args = asked[0]["response_format"]["json_schema"]["schema"]["properties"]["args"]["properties"];
  EXPECT_EQ(args["path"]["enum"], json::array({target.string()}));
  EXPECT_EQ(args["content"]["enum"], json::array({"HELLO-42"}));
  EXPECT_TRUE(model.completions().empty()) << log;
  EXPECT_TRUE(model.refusals().empty());
  EXPECT_EQ(status["result"]["files_changed"], json::array({target.string()})) << status;
  EXPECT_NE(status["result"]
                .value("summary", "")
                .find("Created notes.txt via schema-constrained write_file (8 bytes)."),
            std::string::npos)
      << status;
}

// Without a marker the model is offered the one write_file tool and its native call is read.
TEST(OperatorSchemaWrite, WithoutAMarkerTheOneToolCallWritesTheFile) {
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{});
  Lane& model = *lane;
  CodeNode n(std::move(lane));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path dir = n.work.path() / "notes";
  fs::create_directories(dir);
  const fs::path target = dir / "todo.md";
  model.answer_turns_containing(
      "tiny tool-call fast path",
      {Lane::turn({call("w1", "write_file", {{"path", target.string()}, {"content", "- buy milk\n"}})})});

  const auto started = n.start(
      "schema3", "Use the file tools to create " + target.string() + " with one line: - buy milk", dir);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("schema3");
  const std::string log = n.node->output();

  EXPECT_EQ(status_word(status), "done") << status << log;
  EXPECT_EQ(read_file_bytes(target), "- buy milk\n");
  const std::vector<json> asked = model.completions_containing("tiny tool-call fast path");
  ASSERT_EQ(asked.size(), 1u) << log;
  EXPECT_EQ(asked[0]["tools"].size(), 1u);
  EXPECT_TRUE(model.refusals().empty()) << model.refusals().front();
  EXPECT_NE(log.find("[Operator] fast path done: single_text_schema_tool_direct"), std::string::npos) << log;
}

TEST(OperatorSchemaWrite, AReplyThatWouldCutTheFileLeavesItByteIdenticalAndTheChainMovesOn) {
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "done")});
  Lane& model = *lane;
  CodeNode n(std::move(lane));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path dir = n.work.path() / "notes";
  const fs::path target = dir / "notes.txt";
  std::string before;
  for (int i = 0; i < 400; ++i) before += "line " + std::to_string(i) + " of the kept notes\n";
  write(target, before);
  ASSERT_GT(before.size(), 8192u);

  const auto started =
      n.start("schema2", "Use the file tools to write " + target.string() + " with the marker X-1.", dir);
  ASSERT_EQ(started.first, 200) << started.second;
  (void)n.wait_end("schema2");
  const std::string log = n.node->output();

  EXPECT_EQ(read_file_bytes(target), before);
  // The same held request on each of its three attempts, each answer refused by the guard.
  EXPECT_EQ(schema_writes(model).size(), 3u) << log;
  EXPECT_NE(log.find("[Operator] single-file schema-tool fast path failed: ERROR: that edit would shrink " +
                     target.string() + " from " + std::to_string(before.size()) + " to 3 bytes"),
            std::string::npos)
      << log;
  // The run went on past the step to the rest of its build.
  EXPECT_FALSE(model.completions().empty()) << log;
  EXPECT_EQ(log.find("fast path done: single_text_schema_tool_direct"), std::string::npos) << log;
}

}  // namespace
}  // namespace sivo::e2e
