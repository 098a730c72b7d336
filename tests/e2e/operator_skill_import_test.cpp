// Self-improvement imports through the built node. A request to take an outside skill into the
// node's own source (a planted checkout named as that source) writes the skill package and its
// smoke test there, registers the skill, runs the test in the sandbox and ends done without any
// research; its source is read from an https stand-in in a network namespace of the test's own,
// and the lines that look like credentials never reach the package; a plain-http source is never
// read, and a second import of the skill updates its record. The frontend-design skill is
// written from its fixed package the same way; an import whose registration is refused (the id of
// a built-in skill) says why, keeps its files and goes on to the model-driven work without listing them.
// Work on the node's own source whose model only reads is not reported done: the run ends with
// the reason and the places a change belongs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "code_task_node.h"
#include "private_network.h"

namespace sivo::e2e {
namespace {

using namespace code_task;

// A planted checkout of the node's own source, with the folder the requests name.
struct OwnSource {
  TempDir dir;
  fs::path named = dir.path() / "src" / "operator";
  OwnSource() { write(named / "tools" / "tool_executor.cpp", "// the node's own source\n"); }
};

const json* tool_result_of(const std::vector<json>& events, const std::string& tool) {
  for (const auto& e : events)
    if (e.value("type", "") == "tool_result" && e.value("tool", "") == tool) return &e;
  return nullptr;
}

bool lists(const json& files, const std::string& path) {
  return files.is_array() && std::ranges::any_of(files, [&](const json& f) { return f == path; });
}

TEST(OperatorSkillImport, AnImportWritesRegistersAndProvesTheSkillWithoutResearch) {
  const std::string entered = enter_private_network(kPublicStandIn);
  ASSERT_TRUE(entered.empty()) << entered;
  TempDir site_dir;
  const fs::path site = site_dir.path();
  to_public_side();
  const std::string pid = command_output(
      "/usr/bin/python3 '" + std::string(SIVO_SOURCE_DIR) + "/tests/e2e/skill_source_sink.py' '" +
      site.string() + "' " + kPublicStandIn + " 9 > '" + (site / "sink.log").string() + "' 2>&1 & echo $!");
  to_node_side();
  ASSERT_FALSE(pid.empty());
  struct SinkStop {
    std::string pid;
    ~SinkStop() { (void)std::system(("kill " + pid + " 2>/dev/null").c_str()); }
  } stop{std::to_string(std::stoll(pid))};
  ASSERT_TRUE(wait_until([&] { return fs::exists(site / "port"); }, 15s))
      << read_file_bytes(site / "sink.log");
  const std::string source = std::string("https://") + kPublicStandIn + ":" + read_file_bytes(site / "port") +
                             "/release-notes/SKILL.md";

  OwnSource own;
  CodeNode n(code_lane(), {{"SIVO_SOURCE_ROOT", own.dir.path().string()},
                           {"SIVO_HTTP_CA_FILE", (site / "ca.pem").string()}});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path repo = make_repo(n.work.path());
  const std::string task = "import the skill at " + source + " into " + own.named.string();
  const auto started = n.start("import1", task, repo);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("import1");
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);
  std::string types;
  for (const auto& e : events) types += e.value("type", "") + " ";
  EXPECT_EQ(status_word(status), "done") << status << types << n.node->output();
  EXPECT_TRUE(has_label(events, "skill-import self-improvement request: taking the Sivo-native import path"))
      << types;
  EXPECT_TRUE(has_label(events, "Reading source skill material from " + source)) << types;

  const fs::path skill_file = own.dir.path() / "skills" / "release_notes" / "SKILL.md";
  const fs::path test_file = own.dir.path() / "tests" / "main_chat_release_notes_skill_smoke.py";
  const json* proved = tool_result_of(events, "self_improvement_skill_import");
  ASSERT_TRUE(proved) << types << n.node->output();
  EXPECT_EQ((*proved)["result"], json({{"status", "ok"},
                                       {"skill", "release_notes"},
                                       {"files", {skill_file.string(), test_file.string()}},
                                       {"dashboard", "Skills controls"},
                                       {"test", "release_notes skill adapter smoke passed"}}));
  const std::string text = read_file_bytes(skill_file);
  EXPECT_TRUE(text.starts_with("---\nname: release_notes\npipeline: self_improve\n")) << text;
  EXPECT_NE(text.find("source: \"" + source + "\"\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(
      "## Source Notes\n\n# Release Notes Write one line per change. Group the lines by area.\n"))
      << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("sk-123"), std::string::npos);
  // The test ran in a sandbox that could not change the checkout: no bytecode was left beside it.
  EXPECT_TRUE(fs::exists(test_file));
  EXPECT_FALSE(fs::exists(test_file.parent_path() / "__pycache__"));

  // Registered: the skills list shows it, trusted and on, and it routes its own words.
  const json listed = n.send("GET", "/api/skills").second;
  ASSERT_TRUE(listed.is_array()) << listed;
  const auto found = std::ranges::find_if(listed, [](const json& s) { return s["id"] == "release_notes"; });
  ASSERT_NE(found, listed.end()) << listed;
  EXPECT_EQ((*found)["trust_level"], "trusted_local");
  EXPECT_EQ((*found)["source_type"], "native_self_improvement");
  EXPECT_EQ((*found)["enabled"], true);
  EXPECT_EQ((*found)["builtin"], false);

  const json* finished = first_of(events, "op_run_finished");
  ASSERT_TRUE(finished) << types;
  EXPECT_NE((*finished)["summary"].get<std::string>().find(
                "Integrated `release_notes` as a Sivo-native skill adapter"),
            std::string::npos)
      << *finished;
  EXPECT_TRUE(lists((*finished)["files_changed"], skill_file.string())) << *finished;
  // No model was asked to research or execute anything.
  EXPECT_TRUE(n.lane->completions_containing(kResearchMarker).empty());
  EXPECT_TRUE(n.lane->completions_containing(kExecuteMarker).empty());

  // The same skill again from a plain-http site that would serve it: the package is written without
  // source notes (nothing is read in the clear), and the stored record is updated rather than refused.
  write(site / "plain" / "release-notes" / "SKILL.md", "# Release Notes\nRead in the clear.\n");
  const uint16_t plain_port = free_port();
  to_public_side();
  const std::string plain_pid = command_output(
      "/usr/bin/python3 -m http.server --bind " + std::string(kPublicStandIn) + " --directory '" +
      (site / "plain").string() + "' " + std::to_string(plain_port) + " > /dev/null 2>&1 & echo $!");
  to_node_side();
  ASSERT_FALSE(plain_pid.empty());
  SinkStop plain_stop{std::to_string(std::stoll(plain_pid))};
  const std::string plain =
      std::string("http://") + kPublicStandIn + ":" + std::to_string(plain_port) + "/release-notes/SKILL.md";
  ASSERT_TRUE(wait_until(
      [&] { return command_output("/usr/bin/curl -s " + plain).find("in the clear") != std::string::npos; },
      15s));
  const auto again = n.start("import2", "import the skill at " + plain + " into " + own.named.string(), repo);
  ASSERT_EQ(again.first, 200) << again.second;
  EXPECT_EQ(status_word(n.wait_end("import2")), "done") << n.node->output();
  const std::string rewritten = read_file_bytes(skill_file);
  EXPECT_NE(rewritten.find("source: \"" + plain + "\"\n"), std::string::npos) << rewritten;
  EXPECT_EQ(rewritten.find("Source Notes"), std::string::npos) << rewritten;
  EXPECT_EQ(rewritten.find("in the clear"), std::string::npos) << rewritten;
  const json relisted = n.send("GET", "/api/skills").second;
  ASSERT_TRUE(relisted.is_array()) << relisted;
  EXPECT_EQ(std::ranges::count_if(relisted, [](const json& s) { return s["id"] == "release_notes"; }), 1);
  const auto updated =
      std::ranges::find_if(relisted, [](const json& s) { return s["id"] == "release_notes"; });
  ASSERT_NE(updated, relisted.end());
  EXPECT_EQ((*updated)["source_url"], plain);
}

TEST(OperatorSkillImport, TheFrontendDesignSkillIsBootstrappedAndARefusedImportFallsBack) {
  OwnSource own;
  CodeNode n(code_lane(), {{"SIVO_SOURCE_ROOT", own.dir.path().string()}});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path repo = make_repo(n.work.path());

  const auto started =
      n.start("design1", "add frontend design from https://example.com/fd to " + own.named.string(), repo);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("design1");
  std::vector<json> events = n.finished_events(started.second["conversation_id"]);
  EXPECT_EQ(status_word(status), "done") << status << n.node->output();
  const fs::path skill_file = own.dir.path() / "skills" / "frontend_design" / "SKILL.md";
  const fs::path test_file = own.dir.path() / "tests" / "main_chat_frontend_design_skill_smoke.py";
  const json* proved = tool_result_of(events, "self_improvement_bootstrap");
  ASSERT_TRUE(proved) << n.node->output();
  EXPECT_EQ((*proved)["result"], json({{"status", "ok"},
                                       {"files", {skill_file.string(), test_file.string()}},
                                       {"test", "frontend_design skill adapter smoke passed"}}));
  const std::string text = read_file_bytes(skill_file);
  EXPECT_TRUE(text.starts_with("---\nname: frontend_design\npipeline: ui_ux_pro\n")) << text;
  EXPECT_NE(text.find("source: \"https://example.com/fd\"\n"), std::string::npos) << text;
  EXPECT_TRUE(n.lane->completions_containing(kResearchMarker).empty());

  // The built-in "context_engineering" stands: the import's record is refused, so the run says why
  // and goes on; the package it wrote stays, and the run does not list it as changed.
  const auto refused =
      n.start("import2", "integrate the context engineering skill into " + own.named.string(), repo);
  ASSERT_EQ(refused.first, 200) << refused.second;
  const json went_on = n.wait_end("import2");
  events = n.finished_events(refused.second["conversation_id"]);
  EXPECT_TRUE(
      has_label(events,
                "Native skill import fast path could not run: failed to register skill in dashboard skill "
                "store: Cannot modify a builtin skill. Falling back to the normal research/plan/execute "
                "loop."))
      << n.node->output();
  const fs::path kept = own.dir.path() / "skills" / "context_engineering" / "SKILL.md";
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(tool_result_of(events, "self_improvement_skill_import"));
  const json* finished = first_of(events, "op_run_finished");
  ASSERT_TRUE(finished);
  EXPECT_FALSE(lists((*finished)["files_changed"], kept.string())) << *finished;
  // The run went on to its model-driven work on the request.
  EXPECT_GT(went_on["result"].value("iterations", 0), 0) << went_on;
}

TEST(OperatorSkillImport, WorkOnTheOwnSourceThatChangesNoFileEndsWithWhereTheChangeBelongs) {
  // The repository the run works on is the node's own source.
  TempDir own;
  const fs::path repo = make_repo(own.path());
  CodeNode n(code_lane({Lane::turn({call("e1", "read_file", {{"path", "calc.py"}})}),
                        Lane::turn({call("e2", "task_complete", {{"summary", "The fix is in."}})})}),
             {{"SIVO_SOURCE_ROOT", repo.string()}});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const auto started =
      n.start("panel1", "tests/test_calc.py fails; fix " + (repo / "calc.py").string() + " in Sivo's own code", repo);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("panel1");
  // The job shows a run that ended in error as one that needs the person.
  EXPECT_EQ(status_word(status), "needs-input") << status << n.node->output();
  EXPECT_TRUE(status["result"]["files_changed"].empty()) << status;
  const std::string summary = status["result"].value("summary", "");
  EXPECT_TRUE(summary.starts_with(
      "could not complete the self-improvement safely: no Sivo code, skill, or test file was changed\n"
      "the integration is NOT marked done\n"))
      << summary << n.node->output();
  const std::string root_line = "- Sivo source root: `" + repo.string() + "`";
  EXPECT_NE(summary.find(root_line), std::string::npos) << summary;
  EXPECT_NE(summary.find("- skills router: `" + (repo / "src" / "operator" / "run" / "run_skills.cpp").string()),
            std::string::npos)
      << summary;
  EXPECT_NE(n.node->output().find("self-improvement rail after the execute phase: not a frontend-design "
                                  "self-improvement task"),
            std::string::npos);
  // The rail wrote nothing into the source.
  EXPECT_FALSE(fs::exists(repo / "skills"));
}

}  // namespace
}  // namespace sivo::e2e
