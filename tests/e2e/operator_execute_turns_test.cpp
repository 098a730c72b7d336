// The execute phase's turns through the built binary, on temporary git repositories and a scripted
// model: a destructive command the owner denies never runs and the model is told, in the phase's
// words, not to try it again; a Rust package whose change no check verified is checked by the
// finisher with `cargo test` in the package's folder, and the run ends done; what the person sends
// while the task works stays in the model's context after the transcript outgrew its budget and was
// folded; a change the project cannot verify here is checked against its original, and a likely typo
// the source check finds holds the finish until it is corrected.
#include <gtest/gtest.h>

#include "code_task_node.h"
#include "core/testing/installed.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

using namespace code_task;

std::unique_ptr<Lane> turns_lane(std::vector<json> execute, const std::string& model = "scripted") {
  auto lane = std::make_unique<Lane>(model, std::vector<json>{Lane::turn({}, "{}")});
  lane->add_phase("about to start a task",
                  {Lane::turn({}, R"({"understood":"make the change","plan":["change","test"]})")});
  lane->add_phase(kResearchMarker, {Lane::turn({}, "RESEARCH COMPLETE\n- the change is small")});
  lane->add_phase(kExecuteMarker, std::move(execute));
  return lane;
}

// What the model was told for each call id, over every execute request.
std::map<std::string, std::string> told_by_call(Lane& lane) {
  std::map<std::string, std::string> told;
  for (const auto& request : lane.completions_containing(kExecuteMarker))
    for (const auto& m : request["messages"])
      if (m.value("role", "") == "tool") told.emplace(m.value("tool_call_id", ""), m.value("content", ""));
  return told;
}

TEST(OperatorExecuteTurns, ADeniedDestructiveCommandNeverRunsAndTheModelIsToldNotToTryAgain) {
  auto lane = turns_lane(
      {Lane::turn({call("e1", "bash", {{"command", "rm -rf old_build"}})}),
       Lane::turn({call("e2", "read_file", {{"path", "calc.py"}})}),
       Lane::turn(
           {call("e3", "edit_file",
                 {{"path", "calc.py"}, {"old_string", "return a - b"}, {"new_string", "return a + b"}})}),
       Lane::turn({call("e4", "bash", {{"command", "python3 -m pytest -q"}})}),
       Lane::turn({call("e5", "task_complete", {{"summary", "add adds"}})})});
  Lane* model = lane.get();
  CodeNode n(std::move(lane));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path repo = make_repo(n.work.path());
  write(repo / "old_build" / "keep.txt", "still here\n");
  const auto started = n.start("deny1", kTask, repo);
  ASSERT_EQ(started.first, 200) << started.second;

  // The command waits for the owner; the owner says no.
  const fs::path db_file = n.data / "sivora.db";
  json pending;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto rows = read_node_column(
            db_file, "SELECT value FROM settings WHERE user_id = 1 AND key = 'op_approval_pending'");
        if (rows.empty()) return false;
        pending = json::parse(rows[0], nullptr, false);
        return pending.is_object() && pending.value("request_id", "").starts_with("bash_");
      },
      60s))
      << n.node->output();
  EXPECT_EQ(pending.value("description", ""),
            "run a destructive/irreversible shell command: rm -rf old_build");
  EXPECT_EQ(n.send("POST", "/api/operator/approval",
                   json{{"request_id", pending["request_id"]}, {"decision", "deny"}}.dump())
                .second["value"],
            "deny");
  const json status = n.wait_end("deny1");
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);

  EXPECT_TRUE(fs::exists(repo / "old_build" / "keep.txt")) << "the denied command never ran";
  const std::string expected =
      "[bash] BLOCKED: you denied approval to run a destructive/irreversible shell command: rm -rf "
      "old_build. "
      "Do not attempt it again — take a non-destructive route (e.g. move to a backup instead of deleting) or "
      "report the blocker.";
  EXPECT_NE(told_by_call(*model)["e1"].find(expected), std::string::npos) << told_by_call(*model)["e1"];
  // The panel saw the wait and the refusal as the execute phase's result.
  bool waited = false, refused = false;
  for (const auto& e : events) {
    if (e.value("type", "") == "op_thinking" &&
        e.value("text", "") ==
            "waiting for approval: run a destructive/irreversible shell command: rm -rf old_build")
      waited = true;
    if (e.value("type", "") == "tool_result" && e.value("tool", "") == "bash" &&
        e.value("phase", "") == "execute" && e.dump().find("you denied approval to run") != std::string::npos)
      refused = true;
  }
  EXPECT_TRUE(waited);
  EXPECT_TRUE(refused);
  // The run went on with another route and finished the task.
  EXPECT_EQ(status_word(status), "done") << status << n.node->output();
}

TEST(OperatorExecuteTurns, AnUnverifiedChangeOfARustPackageIsCheckedByTheFinisherWithCargoTest) {
  // The shell sandbox sees the system's programs, not a toolchain kept in a home folder.
  SIVO_SKIP_UNLESS_INSTALLED(find_program_in("cargo", "/usr/local/bin:/usr/bin:/bin")) << "no system cargo";
  // The change is to a data file the package's test reads: no language check covers it, so the
  // finisher checks it once eight turns went by without progress.
  std::vector<json> turns = {
      Lane::turn({call("s0", "read_file", {{"path", "data/greeting.txt"}}),
                  call("s1", "edit_file",
                       {{"path", "data/greeting.txt"}, {"old_string", "helo"}, {"new_string", "hello"}})})};
  for (int i = 0; i < 14; ++i)
    turns.push_back(Lane::turn({call("l" + std::to_string(i), "search_content",
                                     {{"pattern", "word" + std::to_string(i)}, {"path", "."}})}));
  auto lane = turns_lane({});
  lane->answer_turns_containing(kExecuteMarker, std::move(turns));
  lane->set_context_size(32768);
  CodeNode n(std::move(lane));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path repo = n.work.path() / "repo";
  const fs::path package = repo;
  write(package / "Cargo.toml", "[package]\nname = \"greeting\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  write(package / "data" / "greeting.txt", "helo\n");
  write(package / "src" / "lib.rs",
        "pub fn greeting() -> &'static str {\n    include_str!(\"../data/greeting.txt\").trim()\n}\n\n"
        "#[cfg(test)]\nmod tests {\n    #[test]\n    fn greeting_is_hello() {\n"
        "        assert_eq!(super::greeting(), \"hello\");\n    }\n}\n");
  git(repo, {"init", "-q", "-b", "main"});
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "greeting"});
  const auto started =
      n.start("cargo1", "In this repository the greeting test fails: data/greeting.txt misspells it", repo);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("cargo1");
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);

  std::vector<std::string> finisher;
  for (const auto& e : events)
    if (e.value("type", "") == "tool_result" && e.value("tool", "") == "finisher_harness")
      finisher.push_back(e["result"].dump());
  ASSERT_EQ(finisher.size(), 1u) << (finisher.empty() ? n.node->output() : finisher[0]);
  if (finisher[0].find("the sandbox cannot run here") != std::string::npos) GTEST_SKIP() << finisher[0];
  // The package's own tests ran with cargo, in the package's folder with a shared target folder.
  EXPECT_NE(finisher[0].find("[code-task-harness] cargo test --lib greeting"), std::string::npos)
      << finisher[0];
  EXPECT_NE(finisher[0].find("greeting_is_hello ... ok"), std::string::npos) << finisher[0];
  const std::string log = n.node->output();
  const size_t line = log.find("[CodeTaskHarness] cwd=");
  ASSERT_NE(line, std::string::npos) << log;
  const std::string harness_line = log.substr(line, log.find('\n', line) - line);
  EXPECT_NE(harness_line.find(" command=export SIVO_SKIP_DESKTOP_BUILD=1 CARGO_TARGET_DIR='"),
            std::string::npos)
      << harness_line;
  EXPECT_NE(harness_line.find("sivo-operator-target-cache"), std::string::npos) << harness_line;
  EXPECT_TRUE(has_label(events, "The written files pass verification — wrapping up instead of looping."));
  EXPECT_EQ(status_word(status), "done") << status << n.node->output();
}

TEST(OperatorExecuteTurns, WhatThePersonSendsWhileTheTaskWorksOutlastsAFoldOfTheOutgrownContext) {
  // Large reads of several files fill the transcript past its budget; the person's words come in
  // while the first turn is in flight.
  std::vector<json> turns;
  for (int i = 0; i < 6; ++i)
    turns.push_back(Lane::turn(
        {call("r" + std::to_string(i), "read_file", {{"path", "notes" + std::to_string(i) + ".md"}})}));
  for (auto& t : fix_turns()) turns.push_back(std::move(t));
  // The turns go in order of the requests: a fold changes how many earlier turns a request shows.
  // A model file's name: the request is sent with the model's own window, so only the run's budget
  // folds the transcript.
  auto lane = turns_lane({}, "scripted.gguf");
  lane->answer_turns_containing(kExecuteMarker, std::move(turns));
  lane->set_context_size(32768);
  lane->hold_request_containing(kExecuteMarker);
  Lane* model = lane.get();
  CodeNode n(std::move(lane), {{"SIVO_OPERATOR_COMPACTION_MAX_CHARS", "24000"}});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path repo = n.work.path() / "repo";
  write(repo / "calc.py", "def add(a, b):\n    return a - b\n");
  write(repo / "tests" / "test_calc.py",
        "from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n");
  write(repo / "conftest.py", "");
  for (int i = 0; i < 6; ++i) {
    std::string body;
    for (int line = 0; body.size() < 6000; ++line)
      body += "note " + std::to_string(i) + " line " + std::to_string(line) + ": nothing to change here\n";
    write(repo / ("notes" + std::to_string(i) + ".md"), body);
  }
  git(repo, {"init", "-q", "-b", "main"});
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "calc"});
  const auto started = n.start("fold1", kTask, repo, "scripted.gguf");
  ASSERT_EQ(started.first, 200) << started.second;
  ASSERT_TRUE(model->wait_held(60s)) << n.node->output();
  const std::string words = "keep the function name add exactly as it is";
  // The message is addressed to the run by the name of the person's session.
  const auto sent =
      n.send("POST", "/api/operator/message", json{{"message", words}, {"session_id", "fold1"}}.dump());
  EXPECT_EQ(sent.second.value("ok", false), true) << sent.second;
  model->release();
  const json status = n.wait_end("fold1");
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);

  EXPECT_TRUE(has_label(events, "new instruction from the person; adapting: " + words));
  const json* folded = first_of(events, "op_context_compaction");
  ASSERT_TRUE(folded) << n.node->output();
  const uint32_t at = (*folded)["iteration"].get<uint32_t>();
  // Every model request from the fold on still carries the person's words.
  const std::vector<json> requests = model->completions_containing(kExecuteMarker);
  ASSERT_GT(requests.size(), at) << n.node->output();
  for (size_t i = at - 1; i < requests.size(); ++i)
    ASSERT_NE(requests[i]["messages"].dump().find(words), std::string::npos)
        << "request " << i << requests[i]["messages"].dump(1);
  // The gauge is measured on the run's model after the fold.
  bool gauge = false;
  for (const auto& e : events)
    if (e.value("type", "") == "op_context" && e.value("iteration", 0u) == at)
      gauge = e.value("limit", 0u) == 6000u;
  EXPECT_TRUE(gauge);
  EXPECT_EQ(status_word(status), "done") << status << n.node->output();
}

TEST(OperatorExecuteTurns, AnUnverifiablePatchWithALikelyTypoIsHeldUntilTheTypoIsCorrected) {
  const auto change = [](const std::string& id, const std::string& from, const std::string& to) {
    return call(id, "edit_file", {{"path", "calc.py"}, {"old_string", from}, {"new_string", to}});
  };
  const json done = {{"summary", "add is fixed"}};
  auto lane = turns_lane({});
  lane->answer_turns_containing(
      kExecuteMarker,
      {Lane::turn({call("r1", "read_file", {{"path", "calc.py"}}),
                   change("e1", "    accumulated = accumulated - b", "    accumulatd = accumulated + b")}),
       Lane::turn({call("d1", "task_complete", done)}), Lane::turn({call("d2", "task_complete", done)}),
       Lane::turn({change("e2", "    accumulatd = ", "    accumulated = ")}),
       Lane::turn({call("d3", "task_complete", done)}), Lane::turn({call("d4", "task_complete", done)})});
  lane->set_context_size(32768);
  Lane* model = lane.get();
  CodeNode n(std::move(lane));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path repo = n.work.path() / "repo";
  write(repo / "calc.py",
        "def add(a, b):\n    accumulated = a\n    accumulated = accumulated - b\n    return accumulated\n");
  write(repo / "tests" / "test_calc.py",
        "from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n");
  // An old vendored folder named pytest shadows the test runner: the project's tests cannot run on
  // this machine, so the change is judged by the source check alone.
  write(repo / "pytest" / "__init__.py", "");
  git(repo, {"init", "-q", "-b", "main"});
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "calc"});
  const auto started = n.start("sane1", kTask, repo);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("sane1");

  std::map<std::string, std::string> told = told_by_call(*model);
  EXPECT_NE(told["d1"].find("verification could not RUN"), std::string::npos)
      << told["d1"] << n.node->output();
  EXPECT_TRUE(
      told["d2"].starts_with("NOT DONE — objective source sanity rejected this unverified patch: new likely "
                             "identifier typo(s): `accumulatd` is one character from existing `accumulated`"))
      << ::testing::PrintToString(told) << status;
  // With the typo gone the unverified finish is accepted, and says it was not verified.
  EXPECT_TRUE(told["e2"].find("OK - edited") != std::string::npos) << told["e2"];
  const std::string summary = status["result"].value("summary", "");
  EXPECT_NE(summary.find("project verification could NOT run"), std::string::npos) << status;
}

}  // namespace
}  // namespace sivo::e2e
