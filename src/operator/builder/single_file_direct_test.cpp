#include "operator/builder/single_file_direct.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"

namespace sivo::operator_::builder::single_file_direct_test {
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

std::string user_text(const json& body) { return body["messages"][1]["content"].get<std::string>(); }

// Answers each model call with the next scripted reply (the last again when they run out), writes
// straight to the disk, answers the render checks in order and records what it was asked.
class ScriptedPorts final : public SingleFileDirectPorts {
 public:
  explicit ScriptedPorts(std::vector<std::string> replies)
      : SingleFileDirectPorts("m"), replies_(std::move(replies)) {}
  boost::asio::awaitable<Result<json>> call_model(json body) override {
    bodies.push_back(body);
    if (replies_.empty()) co_return std::unexpected(Error{.message = "lane down"});
    co_return content_reply(replies_[std::min(bodies.size(), replies_.size()) - 1]);
  }
  boost::asio::awaitable<std::optional<std::string>> project_instructions(fs::path folder) override {
    instruction_folders.push_back(folder);
    co_return instructions;
  }
  boost::asio::awaitable<std::optional<std::string>> snapshot(std::string path) override {
    snapshots.push_back(path);
    co_return snapshot_line;
  }
  boost::asio::awaitable<std::string> write(std::string path, std::string content) override {
    if (refuse_write) co_return std::string("Error: refused by the screen");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    co_return "ok";
  }
  boost::asio::awaitable<CheckResult> render(fs::path, bool expect_canvas) override {
    canvas_asked.push_back(expect_canvas);
    const size_t at = std::min(canvas_asked.size(), renders.size()) - 1;
    co_return renders.empty() ? CheckResult::pass() : renders[at];
  }
  boost::asio::awaitable<ExitGateOutcome> exit_gate(ExitGateRequest request) override {
    gates.push_back(request);
    co_return gate_answer;
  }
  void emit(json event) override { labels.push_back(event.value("label", "")); }
  void file_change(const std::string& path, std::string_view) override { changes.push_back(path); }

  bool said(std::string_view label) const { return std::ranges::find(labels, label) != labels.end(); }

  std::vector<json> bodies;
  std::vector<fs::path> instruction_folders;
  std::optional<std::string> instructions;
  std::vector<std::string> snapshots;
  std::optional<std::string> snapshot_line;
  bool refuse_write = false;
  std::vector<CheckResult> renders;  // in order, the last again; none: every render passes
  std::vector<bool> canvas_asked;
  std::vector<ExitGateRequest> gates;
  ExitGateOutcome gate_answer{.passed = true, .text = "gate passed"};
  std::vector<std::string> labels;
  std::vector<std::string> changes;

 private:
  std::vector<std::string> replies_;
};

SingleFileDirectOutcome run(ScriptedPorts& ports, const fs::path& target, std::vector<std::string>& written,
                            bool three_d = false, std::string request = "Write the file the task asks for.") {
  SingleFileDirectJob job{.request = std::move(request), .target = target.string(), .real_time_3d = three_d};
  return run_awaitable(create_single_file_direct(ports, std::move(job), written));
}

TEST(SingleFileDirect, TheRequestNamesTheFileKindAndItsBudget) {
  struct Case {
    const char* target;
    std::string_view kind;
    int num_predict;
  };
  const Case cases[] = {
      {"/w/notes/todo.md", "a Markdown document", 2048},
      {"/w/site.css", "a stylesheet", 2048},
      {"/w/config.JSON5", "a JSON file", 2048},
      {"/w/ci.yml", "a YAML file", 2048},
      {"/w/logo.svg", "an SVG image", 4096},
      {"/w/feed.xml", "an XML file", 4096},
      {"/w/run.sh", "a shell script", 2048},
      {"/w/Makefile", "a text file", 2048},
      {"/w/model.obj", "a text file", 2048},
  };
  for (const Case& c : cases) {
    const json body = single_file_direct_body("m", "do it", c.target, "", 1, "");
    const std::string system = body["messages"][0]["content"];
    EXPECT_TRUE(system.starts_with("You write exactly one complete file: " + std::string(c.kind) + "."))
        << c.target << ": " << system;
    EXPECT_EQ(body["options"]["num_predict"], c.num_predict) << c.target;
  }
  const json page = single_file_direct_body("m", "do it", "/w/index.HTML", "", 1, "");
  EXPECT_EQ(page["options"]["num_predict"], 4096);
  EXPECT_NE(page["messages"][0]["content"].get<std::string>().find("NO external libraries or CDNs"),
            std::string::npos);

  // No tools, no thinking; 0.2 first and 0.3 after; the retry note only when a failure is carried.
  const json first = single_file_direct_body("m", "Write notes.", "/w/n.md", "", 1, "stale");
  EXPECT_EQ(first["tools"], json::array());
  EXPECT_EQ(first["tool_choice"], "none");
  EXPECT_EQ(first["think"], false);
  EXPECT_EQ(first["options"]["temperature"], 0.2);
  EXPECT_EQ(user_text(first), "Write notes.\n\nWrite ONLY the file n.md. Return only its complete contents.");
  const json second = single_file_direct_body("m", "Write notes.", "/w/n.md", "", 2, "model returned empty content");
  EXPECT_EQ(second["options"]["temperature"], 0.3);
  EXPECT_TRUE(user_text(second).ends_with(
      "\n\nThe previous attempt was invalid:\nmodel returned empty content\n\nReturn a corrected complete file."));
  EXPECT_EQ(single_file_direct_body("m", "x", "/w/n.md", "", 3, "")["options"]["temperature"], 0.3);

  // Project instructions join the system message only when they say something.
  const json ruled = single_file_direct_body("m", "x", "/w/n.md", "Use British spelling.", 1, "");
  EXPECT_NE(ruled["messages"][0]["content"].get<std::string>().find(
                "\n\nProject instructions for this file's workspace:\nUse British spelling.\n"),
            std::string::npos);
  EXPECT_EQ(single_file_direct_body("m", "x", "/w/n.md", " \n", 1, "")["messages"][0]["content"],
            single_file_direct_body("m", "x", "/w/n.md", "", 1, "")["messages"][0]["content"]);
}

TEST(SingleFileDirect, ACandidateIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string content;
    const char* extension;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"x", "md", "model returned empty content"},
      {"  \n ", "txt", "model returned empty content"},
      {"<tool_call>{\"name\":\"bash\"}</tool_call>", "md", "model returned tool-call text instead of file content"},
      {"{\n  // the port\n  port: 8080,\n}", "json5", "the JSON did not parse"},
      {"{\"port\": 8080}", "json", std::nullopt},
      {"<html><body><script>go()</body></html>", "html",
       "the HTML was cut off before its closing </html>/</script> (truncated) - return the COMPLETE page"},
      {"<html><body><p>half", "htm",
       "the HTML was cut off before its closing </html>/</script> (truncated) - return the COMPLETE page"},
      {"<html><script>go()</script></html>", "html", std::nullopt},
      {"<svg viewBox=\"0 0 4 4\"><rect/>", "svg", "the SVG was cut off before </svg> (truncated)"},
      {"# Todo\n- milk\n", "md", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(single_file_refusal(c.content, c.extension), c.refusal) << c.extension << ": " << c.content;
}

TEST(SingleFileDirect, TheFileIsTakenFromWhereTheReplyPutsIt) {
  const json call = {{"message",
                      {{"role", "assistant"},
                       {"content", ""},
                       {"tool_calls",
                        json::array({{{"id", "c1"},
                                      {"type", "function"},
                                      {"function",
                                       {{"name", "write_file"},
                                        {"arguments", json{{"path", "/w/a.md"}, {"content", "# A\n"}}.dump()}}}}})}}}};
  EXPECT_EQ(single_file_from_reply("", call, "/w/a.md"), "# A\n");
  EXPECT_EQ(single_file_from_reply("Here it is:\n```css\nbody { margin: 0; }\n```\nEnjoy.", json::object(), "/w/s.css"),
            "body { margin: 0; }");
  EXPECT_EQ(single_file_from_reply("File: notes.md\n# Notes\n", json::object(), "/w/notes.md"), "# Notes");
  EXPECT_EQ(single_file_from_reply("# Notes\n- one\n", json::object(), "/w/notes.md"), "# Notes\n- one\n");
  // What only looks like a wrapper is content: a README's own code block, a YAML key named path.
  const std::string readme = "# Tool\n\nRun it:\n\n```sh\ntool --help\n```\n\nThat is all.\n";
  EXPECT_EQ(single_file_from_reply(readme, json::object(), "/w/README.md"), readme);
  EXPECT_EQ(single_file_from_reply("```markdown\n# Tool\n```", json::object(), "/w/README.md"), "# Tool");
  EXPECT_EQ(single_file_from_reply("path: /srv/data\nmode: fast\n", json::object(), "/w/app.yaml"),
            "path: /srv/data\nmode: fast\n");
}

TEST(SingleFileDirect, AMarkdownNoteInAFolderStillToBeMadeIsWrittenWithoutABrowser) {
  sivo::testing::TempDir dir;
  const fs::path target = dir.path() / "notes" / "todo.md";
  ScriptedPorts ports({"# Todo\n\n- buy milk"});
  std::vector<std::string> written;
  const SingleFileDirectOutcome out = run(ports, target, written);

  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "Created todo.md (19 bytes).");
  EXPECT_EQ(read_bytes(target), "# Todo\n\n- buy milk\n");
  EXPECT_EQ(written, std::vector<std::string>{target.string()});
  EXPECT_EQ(ports.bodies.size(), 1u);
  EXPECT_EQ(ports.instruction_folders, std::vector<fs::path>{target.parent_path()});
  EXPECT_EQ(ports.snapshots, std::vector<std::string>{target.string()});
  EXPECT_EQ(ports.changes, std::vector<std::string>{target.string()});
  EXPECT_TRUE(ports.canvas_asked.empty()) << "no page, no browser";
  EXPECT_TRUE(ports.gates.empty());
  EXPECT_TRUE(ports.said("Fast path: writing todo.md directly (no tool loop)"));
  EXPECT_TRUE(ports.said("\u2713 wrote todo.md (19 bytes)"));
}

TEST(SingleFileDirect, ReplyThatNeverPassesItsCheckLeavesTheFileAsItWas) {
  sivo::testing::TempDir dir;
  // A JSON5 reply with comments never parses as strict JSON: three attempts, nothing written.
  {
    const fs::path target = dir.path() / "config.json5";
    ScriptedPorts ports({"{\n  // the port\n  port: 8080,\n}"});
    std::vector<std::string> written;
    const SingleFileDirectOutcome out = run(ports, target, written);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, "the JSON did not parse");
    ASSERT_EQ(ports.bodies.size(), 3u);
    EXPECT_EQ(user_text(ports.bodies[0]).find("previous attempt"), std::string::npos);
    EXPECT_NE(user_text(ports.bodies[2]).find("The previous attempt was invalid:\nthe JSON did not parse"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(written.empty());
    EXPECT_TRUE(ports.snapshots.empty());
  }
  // A rewrite that would cut a large file is refused by the shrink guard, and the next attempt is
  // told why; the file keeps every byte.
  {
    const fs::path target = dir.path() / "guide.md";
    const std::string before(20000, 'g');
    std::ofstream(target, std::ios::binary) << before;
    ScriptedPorts ports({std::string(3000, 's')});
    std::vector<std::string> written;
    const SingleFileDirectOutcome out = run(ports, target, written);
    EXPECT_FALSE(out.ok);
    EXPECT_NE(out.text.find("shrink"), std::string::npos) << out.text;
    ASSERT_EQ(ports.bodies.size(), 3u);
    EXPECT_NE(user_text(ports.bodies[1]).find("The previous attempt was invalid:\n" + out.text), std::string::npos);
    EXPECT_EQ(read_bytes(target), before);
  }
}

TEST(SingleFileDirect, WhatCannotBeUndoneOrWrittenEndsTheCallAtOnce) {
  sivo::testing::TempDir dir;
  // The model lane fails: no second attempt.
  {
    ScriptedPorts ports({});
    std::vector<std::string> written;
    const SingleFileDirectOutcome out = run(ports, dir.path() / "a.md", written);
    EXPECT_EQ(out.text, "single-file create synthesis model call failed: lane down");
    EXPECT_EQ(ports.bodies.size(), 1u);
  }
  // No snapshot of an existing file: it is not replaced.
  {
    const fs::path target = dir.path() / "kept.md";
    std::ofstream(target, std::ios::binary) << "# Kept\n";
    ScriptedPorts ports({"# New"});
    ports.snapshot_line = "Undo snapshot warning: the undo store is full";
    std::vector<std::string> written;
    const SingleFileDirectOutcome out = run(ports, target, written);
    EXPECT_EQ(out.text,
              "Undo snapshot warning: the undo store is full. Refusing to write file without a recoverable undo "
              "snapshot.");
    EXPECT_EQ(read_bytes(target), "# Kept\n");
    EXPECT_EQ(ports.bodies.size(), 1u);
  }
  // The same warning for a new file does not matter.
  {
    ScriptedPorts ports({"# New"});
    ports.snapshot_line = "Undo snapshot warning: nothing to save";
    std::vector<std::string> written;
    EXPECT_TRUE(run(ports, dir.path() / "fresh.md", written).ok);
  }
  // The write road refused: the file is as it was and the call says so.
  {
    const fs::path target = dir.path() / "screened.md";
    ScriptedPorts ports({"# Screened"});
    ports.refuse_write = true;
    std::vector<std::string> written;
    const SingleFileDirectOutcome out = run(ports, target, written);
    EXPECT_EQ(out.text, "could not write file: Error: refused by the screen");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(written.empty());
  }
  // No model: nothing asked.
  {
    ScriptedPorts ports({"# A"});
    ports.model = " ";
    std::vector<std::string> written;
    EXPECT_TRUE(run(ports, dir.path() / "b.md", written).text.starts_with("No Operator model is configured"));
    EXPECT_TRUE(ports.bodies.empty());
  }
}

constexpr const char* kPage =
    "<!doctype html><html><head><title>Cube</title></head><body><canvas></canvas>"
    "<script>draw()</script></body></html>";

TEST(SingleFileDirect, APageIsRenderCheckedThenGated) {
  sivo::testing::TempDir dir;
  const fs::path target = dir.path() / "site" / "index.html";
  // A page that renders goes straight to the exit gate.
  {
    ScriptedPorts ports({kPage});
    std::vector<std::string> written;
    const SingleFileDirectOutcome out = run(ports, target, written, false, "Create a page about cubes.");
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.text, "Created index.html (" + std::to_string(std::string(kPage).size() + 1) + " bytes).");
    EXPECT_EQ(ports.bodies.size(), 1u);
    EXPECT_TRUE(ports.said("\u2713 verified in a browser - renders cleanly"));
    ASSERT_EQ(ports.gates.size(), 1u);
    EXPECT_EQ(ports.gates[0].path, target);
    EXPECT_EQ(ports.gates[0].goal, "Create a page about cubes.");
    EXPECT_FALSE(ports.gates[0].expect_canvas);
  }
  // A failing render: fixed by the next attempt, told what failed; the gate's failure is the call's.
  {
    ScriptedPorts ports({kPage});
    ports.renders = {CheckResult::fail("ReferenceError: draw is not defined"), CheckResult::pass()};
    ports.gate_answer = {.passed = false, .text = "exit gate: the page shows no heading"};
    std::vector<std::string> written;
    const SingleFileDirectOutcome out = run(ports, target, written);
    EXPECT_EQ(out.text, "exit gate: the page shows no heading");
    ASSERT_EQ(ports.bodies.size(), 2u);
    EXPECT_NE(user_text(ports.bodies[1]).find(
                  "the page did not render correctly when opened in a browser: ReferenceError: draw is not "
                  "defined. Return a corrected, COMPLETE page that runs with no JavaScript errors."),
              std::string::npos);
    EXPECT_TRUE(ports.said("\u26a0 render check failed (ReferenceError: draw is not defined) - fixing..."));
    EXPECT_EQ(ports.gates.size(), 1u);
    EXPECT_EQ(written, std::vector<std::string>{target.string()}) << "the page stays written and listed";
  }
  // Three failed renders: a 3D page fails without the gate; an ordinary page goes to the gate.
  struct Case {
    bool three_d;
    bool gated;
  };
  for (const Case c : {Case{true, false}, Case{false, true}}) {
    ScriptedPorts ports({kPage});
    ports.renders = {CheckResult::fail("blank canvas")};
    std::vector<std::string> written;
    const SingleFileDirectOutcome out = run(ports, target, written, c.three_d);
    EXPECT_EQ(ports.bodies.size(), 3u);
    EXPECT_EQ(ports.canvas_asked, std::vector<bool>(3, c.three_d));
    EXPECT_EQ(ports.gates.size(), c.gated ? 1u : 0u);
    if (c.three_d) {
      EXPECT_EQ(out.text, "model could not produce a working 3D page after 3 tries: blank canvas");
      EXPECT_NE(user_text(ports.bodies[2]).find("and shows the live 3D/canvas."), std::string::npos);
    } else {
      EXPECT_TRUE(out.ok) << out.text;
      EXPECT_TRUE(ports.said("\u26a0 render still imperfect: blank canvas"));
    }
  }
}

}  // namespace
}  // namespace sivo::operator_::builder::single_file_direct_test
