#include "operator/builder/schema_write.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"

namespace sivo::operator_::builder {
namespace {

using nlohmann::json;
using sivo::testing::run_awaitable;
namespace fs = std::filesystem;

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

json content_reply(std::string content) {
  return {{"message", {{"role", "assistant"}, {"content", std::move(content)}}}};
}
json call_reply(const std::string& path, const std::string& content) {
  return content_reply(json{{"name", "write_file"}, {"args", {{"path", path}, {"content", content}}}}.dump());
}

// Answers each model call with the next scripted reply (the last again when they run out), writes
// straight to the disk and records what it was asked.
class ScriptedPorts final : public SchemaWritePorts {
 public:
  explicit ScriptedPorts(std::vector<json> replies) : SchemaWritePorts("m"), replies_(std::move(replies)) {}
  boost::asio::awaitable<Result<json>> call_model(json body) override {
    bodies.push_back(body);
    if (replies_.empty()) co_return std::unexpected(Error{.message = "lane down"});
    co_return replies_[std::min(bodies.size(), replies_.size()) - 1];
  }
  boost::asio::awaitable<std::optional<std::string>> snapshot(std::string path) override {
    snapshots.push_back(path);
    co_return snapshot_line;
  }
  boost::asio::awaitable<std::string> write(std::string path, std::string content) override {
    if (refuse_write) co_return std::string("Error: refused");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    co_return "ok";
  }
  void emit(json event) override { events.push_back(std::move(event)); }
  std::vector<json> bodies;
  std::vector<std::string> snapshots;
  std::vector<json> events;
  std::optional<std::string> snapshot_line;
  bool refuse_write = false;

 private:
  std::vector<json> replies_;
};

TEST(SchemaWrite, AMarkerRequestIsHeldToOneValueSchemaAndWrittenOnce) {
  sivo::testing::TempDir dir;
  const std::string target = dir.file("sub/hello.txt");
  ScriptedPorts ports(std::vector<json>{call_reply(target, "HELLO-42")});
  std::vector<std::string> written;
  const SchemaWriteOutcome out = run_awaitable(
      write_file_via_tool_schema(ports, "create hello.txt containing the marker HELLO-42", target, written));
  EXPECT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "Created hello.txt via schema-constrained write_file (8 bytes).");
  EXPECT_EQ(read_bytes(target), "HELLO-42");
  EXPECT_EQ(written, std::vector<std::string>{target});
  EXPECT_EQ(ports.snapshots, std::vector<std::string>{target});
  ASSERT_EQ(ports.bodies.size(), 1u);
  const json& body = ports.bodies[0];
  const json schema = body["response_format"]["json_schema"]["schema"];
  EXPECT_EQ(body["response_format"]["type"], "json_schema");
  EXPECT_EQ(schema["properties"]["args"]["properties"]["content"]["enum"], json::array({"HELLO-42"}));
  EXPECT_EQ(schema["properties"]["args"]["properties"]["path"]["enum"], json::array({target}));
  EXPECT_EQ(body["max_tokens"], 160);
  EXPECT_EQ(body["options"]["num_predict"], 160);
  EXPECT_FALSE(body.contains("tools"));
  ASSERT_EQ(ports.events.size(), 2u);
  EXPECT_EQ(ports.events[0]["args"]["bytes"], 8);
  EXPECT_EQ(ports.events[1]["result"]["output"], "Wrote and verified 8 bytes to " + target + ".");
}

TEST(SchemaWrite, BadCallsAreRetriedWithTheirReasonUntilThreeAttemptsAreSpent) {
  sivo::testing::TempDir dir;
  const std::string target = dir.file("notes.txt");
  struct Case {
    const char* name;
    std::string request;
    std::vector<json> replies;
    bool ok;
    std::string text;  // the outcome's text
    size_t calls;
  };
  const std::vector<Case> cases = {
      {"prose, then a call with a trailing blank in its path",
       "write the notes file",
       {content_reply("Sure, here it is."), call_reply(target + " ", "  ")},
       true,
       "Created notes.txt via schema-constrained write_file (2 bytes).",
       2},
      {"wrong path every time",
       "write the notes file",
       {call_reply(dir.file("other.txt"), "x")},
       false,
       "write_file path was " + dir.file("other.txt") + ", expected " + target,
       3},
      {"empty content",
       "write the notes file",
       {call_reply(target, "")},
       false,
       "write_file content was empty",
       3},
      {"content other than the marker",
       "notes with marker ABC-1",
       {call_reply(target, "ABC-2")},
       false,
       "write_file content was ABC-2, expected marker ABC-1",
       3},
      {"no call at all",
       "write the notes file",
       {content_reply("no")},
       false,
       "model did not return a write_file tool call",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(target);
    ScriptedPorts ports(c.replies);
    std::vector<std::string> written;
    const SchemaWriteOutcome out =
        run_awaitable(write_file_via_tool_schema(ports, c.request, target, written));
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(ports.bodies.size(), c.calls);
    EXPECT_EQ(fs::exists(target), c.ok);
  }
}

TEST(SchemaWrite, TheToolShapeCarriesTheRetryNoteAndTheMarkerShapeStaysTheSame) {
  const json first = schema_write_body("m", "write notes", "/w/n.txt", std::nullopt, 1, "");
  const json second = schema_write_body("m", "write notes", "/w/n.txt", std::nullopt, 2,
                                        "model did not return a write_file tool call");
  EXPECT_EQ(first["tools"][0]["function"]["name"], "write_file");
  EXPECT_EQ(first["tool_choice"], json({{"type", "tool"}, {"name", "write_file"}}));
  EXPECT_EQ(first["options"]["temperature"], 0.0);
  EXPECT_EQ(second["options"]["temperature"], 0.2);
  const std::string told = second["messages"][1]["content"];
  EXPECT_NE(told.find("Previous attempt failed: model did not return a write_file tool call\nCall write_file "
                      "again with the exact path and content."),
            std::string::npos)
      << told;
  EXPECT_EQ(std::string(first["messages"][1]["content"]).find("Previous attempt"), std::string::npos);
  const std::optional<std::string> marker = "M-1";
  EXPECT_EQ(schema_write_body("m", "r", "/w/n.txt", marker, 1, ""),
            schema_write_body("m", "r", "/w/n.txt", marker, 3, "some failure"));
}

TEST(SchemaWrite, TheFirstWriteFileCallIsReadFromTextOrNativeCalls) {
  const json two = content_reply(
      "<tool_call>{\"name\":\"write_file\",\"args\":{\"path\":\"/a\",\"content\":\"1\"}}</tool_call>"
      "<tool_call>{\"name\":\"write_file\",\"args\":{\"path\":\"/b\",\"content\":\"2\"}}</tool_call>");
  ASSERT_TRUE(reply_write_file_call(two));
  EXPECT_EQ(reply_write_file_call(two)->path, "/a");
  const json native = {
      {"message",
       {{"content", ""},
        {"tool_calls", json::array({{{"id", "c1"},
                                     {"type", "function"},
                                     {"function",
                                      {{"name", "write_file"},
                                       {"arguments", R"({"path":"/n.txt","content":"hi"})"}}}}})}}}};
  ASSERT_TRUE(reply_write_file_call(native));
  EXPECT_EQ(reply_write_file_call(native)->content, "hi");
  const json non_text = content_reply(R"({"name":"write_file","args":{"path":"/n.txt","content":5}})");
  ASSERT_TRUE(reply_write_file_call(non_text));
  EXPECT_EQ(reply_write_file_call(non_text)->content, "");
  EXPECT_FALSE(reply_write_file_call(content_reply("just words")));
}

TEST(SchemaWrite, AnExistingFileIsNeitherShrunkNorBrokenNorOverwrittenWithoutItsSnapshot) {
  sivo::testing::TempDir dir;
  const std::string big(9000, 'a');
  struct Case {
    const char* name;
    std::string file;
    std::string before;
    std::string reply_content;
    std::optional<std::string> snapshot_line;
    std::string text_starts;
    size_t calls;
  };
  const std::vector<Case> cases = {
      {"shrink past the guard", "big.txt", big, "tiny", std::nullopt, "", 3},
      {"parsing JSON made unparsable", "cfg.json", "{\"a\": 1}\n", "{\"a\": ", std::nullopt, "", 3},
      {"snapshot refused", "keep.txt", "old text\n", "new text\n",
       "Undo snapshot warning: undo snapshot request failed", "Undo snapshot warning", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir.write(c.file, c.before);
    ScriptedPorts ports(std::vector<json>{call_reply(target.string(), c.reply_content)});
    ports.snapshot_line = c.snapshot_line;
    std::vector<std::string> written;
    const SchemaWriteOutcome out =
        run_awaitable(write_file_via_tool_schema(ports, "rewrite it", target.string(), written));
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.text.starts_with(c.text_starts)) << out.text;
    EXPECT_EQ(ports.bodies.size(), c.calls);
    EXPECT_EQ(read_bytes(target), c.before);
    EXPECT_TRUE(written.empty());
  }
}

TEST(SchemaWrite, AWriteTheRoadRefusesEndsAtOnceAndNoModelAsksNothing) {
  sivo::testing::TempDir dir;
  const std::string target = dir.file("n.txt");
  ScriptedPorts ports(std::vector<json>{call_reply(target, "x")});
  ports.refuse_write = true;
  std::vector<std::string> written;
  SchemaWriteOutcome out = run_awaitable(write_file_via_tool_schema(ports, "write it", target, written));
  EXPECT_EQ(out.text, "could not write file: Error: refused");
  EXPECT_EQ(ports.bodies.size(), 1u);

  ScriptedPorts none({});
  none.model = "";
  out = run_awaitable(write_file_via_tool_schema(none, "write it", target, written));
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.text.starts_with("No Operator model is configured")) << out.text;
  EXPECT_TRUE(none.bodies.empty());

  ScriptedPorts down({});
  out = run_awaitable(write_file_via_tool_schema(down, "write it", target, written));
  EXPECT_EQ(out.text, "single-file tool-schema model call failed: lane down");
}

}  // namespace
}  // namespace sivo::operator_::builder
