// What a run leaves half-carried through a project is finished after it, through the built node:
// the model writes its change with the node's tools and declares it done, then the node itself
// looks at the project. A rate changed in one file but still multiplied in another is handed back
// to the model for that file (the one-file fix on the scripted lane, checked by the real
// py_compile); a rename that left another module importing the old name is put right in place; a
// config whose required port is only nested gets it at its top level, and one whose port is a
// database's is left as it was. A plain rename of a function in a repository ends as soon as the
// old name is gone, the new one is there and the files compile.
#include <gtest/gtest.h>

#include "code_task_node.h"

namespace sivo::e2e {
namespace {

using namespace code_task;

constexpr const char* kFixMarker = "You fix or modify ONE existing source file";

json program_read() {
  return {{"makes", "program"},           {"interactive", false},
          {"changes_files", true},        {"needs_tools", true},
          {"how_much", "small"},          {"answerable_from_the_message_alone", false},
          {"say", "I made the change."}};
}

// The model writes the files, then says the task is complete.
std::vector<json> write_then_complete(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<json> calls;
  for (size_t i = 0; i < files.size(); ++i)
    calls.push_back(call("w" + std::to_string(i), "write_file", {{"path", files[i].first}, {"content", files[i].second}}));
  return {Lane::turn(calls), Lane::turn({call("d", "task_complete", {{"summary", "made the change"}})})};
}

// A node whose builds run on the agent kernel, with a project folder of its own.
struct KernelRun {
  Lane* model = nullptr;
  std::unique_ptr<CodeNode> n;
  fs::path project;

  explicit KernelRun(std::vector<json> turns) {
    auto lane = std::make_unique<Lane>("scripted", std::move(turns), program_read());
    model = lane.get();
    // The scripted lane is the operator's alone; it also answers the request read, which tells a
    // program from other work.
    n = std::make_unique<CodeNode>(std::move(lane), std::map<std::string, std::string>{
                                                         {"SIVO_KERNEL_ALL_BUILDS", "1"},
                                                         {"SIVO_LLAMA_PORT", std::to_string(free_port())},
                                                         {"SIVO_KERNEL_NONWEB_SHIP_PLATEAU", "2"}});
    project = n->work.path() / "project";
    fs::create_directories(project);
  }
  // Starts the task in the project and waits for its end: the final status and the run's events.
  std::pair<json, std::vector<json>> run(const std::string& session, const std::string& task) const {
    const auto started = n->start(session, task, project);
    EXPECT_EQ(started.first, 200) << started.second;
    json status = n->wait_end(session);
    return {status, n->finished_events(started.second.value("conversation_id", int64_t{0}))};
  }
};

TEST(OperatorPropagation, ARateStillMultipliedInAnotherFileIsRedrivenThereAndOtherNumbersStay) {
  const std::string cart_fixed = "def total(price):\n    return price * 1.08\n";
  KernelRun k(write_then_complete({{"rates.py", "TAX_RATE = 0.08\nseparate_x = 0.07\n"}}));
  k.model->answer_prompts_containing(kFixMarker, {cart_fixed});
  ASSERT_FALSE(k.n->owner.empty()) << k.n->node->output();
  write(k.project / "rates.py", "TAX_RATE = 0.07\nseparate_x = 0.07\n");
  write(k.project / "cart.py", "def total(price):\n    return price * 1.07\n");
  write(k.project / "report.py", "def discount_limit(x):\n    return x > 0.07\n");

  const auto [status, events] = k.run("rate1", "Change the tax rate from 7% to 8% across the shop.");
  const std::string log = k.n->node->output();

  EXPECT_TRUE(has_label(events,
                        "Rate-change propagation incomplete: 1 file(s) still use the old 7% rate. Re-driving the "
                        "model to finish updating them to 8% (the model authors the edits)."))
      << log;
  EXPECT_TRUE(has_label(events, "Rate-change re-drive: the model updated cart.py to the new 8% rate")) << log;
  // One re-drive, of the stale file, told which rate changed.
  const auto asked = k.model->completions_containing(kFixMarker);
  ASSERT_EQ(asked.size(), 1u) << log;
  EXPECT_NE(asked[0]["messages"].dump().find("The file `cart.py` still reflects the OLD 7% rate."), std::string::npos);
  EXPECT_EQ(read_file_bytes(k.project / "cart.py"), cart_fixed);
  // Numbers that only look like the rate are left: a name with "rate" inside another word, a
  // comparison.
  EXPECT_EQ(read_file_bytes(k.project / "rates.py"), "TAX_RATE = 0.08\nseparate_x = 0.07\n");
  EXPECT_EQ(read_file_bytes(k.project / "report.py"), "def discount_limit(x):\n    return x > 0.07\n");
  EXPECT_EQ(status_word(status), "done") << status << log;
  const json files = status["result"]["files_changed"];
  EXPECT_NE(std::ranges::find(files, json((k.project / "cart.py").string())), files.end()) << status;
}

TEST(OperatorPropagation, ARenameLeftStaleInAnotherModuleIsPropagatedWithoutTheModel) {
  KernelRun k(write_then_complete({{"billing.py", "def parse_rate_v2(text):\n    return float(text)\n"}}));
  ASSERT_FALSE(k.n->owner.empty()) << k.n->node->output();
  write(k.project / "billing.py", "def parse_rate(text):\n    return float(text)\n");
  write(k.project / "app.py", "from billing import parse_rate\n\nprint(parse_rate('0.5'), parse_rate_note)\n");

  const auto [status, events] =
      k.run("ren1", "Rename parse_rate to parse_rate_v2 in the billing module (remove the old name) and update all imports.");
  const std::string log = k.n->node->output();

  EXPECT_TRUE(has_label(events,
                        "Cross-file propagation: deterministically replaced `parse_rate` with `parse_rate_v2` in app.py"))
      << log;
  EXPECT_EQ(read_file_bytes(k.project / "app.py"),
            "from billing import parse_rate_v2\n\nprint(parse_rate_v2('0.5'), parse_rate_note)\n");
  EXPECT_TRUE(k.model->completions_containing(kFixMarker).empty()) << "no model repair was needed";
  const json files = status["result"]["files_changed"];
  EXPECT_NE(std::ranges::find(files, json((k.project / "app.py").string())), files.end()) << status;
}

TEST(OperatorPropagation, AConfigsRequiredPortIsSurfacedAtItsTopLevelOnlyFromTheApplicationSection) {
  struct Case {
    const char* name;
    const char* written;
    const char* after;  // the file once the run has ended
    bool labelled;
  };
  const std::vector<Case> cases = {
      {"nested under server", "{\n  \"server\": {\"host\": \"127.0.0.1\", \"port\": 8080}\n}\n",
       "{\n  \"port\": 8080,\n  \"server\": {\"host\": \"127.0.0.1\", \"port\": 8080}\n}\n", true},
      // The only port is the database's: surfacing it would point the service at its database.
      {"a database's port", "{\n  \"database\": {\"port\": 5432}\n}\n", "{\n  \"database\": {\"port\": 5432}\n}\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KernelRun k(write_then_complete(
        {{"config.json", c.written}, {"serve.py", "import json\n\nCONFIG = json.load(open('config.json'))\n"}}));
    ASSERT_FALSE(k.n->owner.empty()) << k.n->node->output();
    const auto [status, events] =
        k.run("cfg1", "Write a small Python service serve.py with a config.json that must include the port.");
    const std::string log = k.n->node->output();
    EXPECT_EQ(read_file_bytes(k.project / "config.json"), c.after) << log;
    EXPECT_EQ(has_label(events, "Config intent-check: surfaced required top-level key(s) [port] in config.json "
                                "(additive - the spec's required value made directly accessible)."),
              c.labelled)
        << log;
    EXPECT_EQ(status_word(status), "done") << status << log;
  }
}

TEST(OperatorRenameContract, AMetRenameEndsTheCodeTaskWithoutWaitingForTheModel) {
  std::vector<json> execute = {
      Lane::turn({call("e0", "read_file", {{"path", "calc.py"}}), call("e00", "read_file", {{"path", "main.py"}})}),
      Lane::turn({call("e1", "edit_file",
                       {{"path", "calc.py"}, {"old_string", "def load_cfg("}, {"new_string", "def load_config("}}),
                  call("e2", "edit_file",
                       {{"path", "main.py"}, {"old_string", "from calc import load_cfg\n\nprint(load_cfg('a'))"},
                        {"new_string", "from calc import load_config\n\nprint(load_config('a'))"}})}),
      // Never reached: the contract is met at the top of the next iteration.
      Lane::turn({call("e3", "read_file", {{"path", "calc.py"}})}),
      Lane::turn({call("e4", "task_complete", {{"summary", "renamed"}})})};
  CodeNode n(code_lane(std::move(execute)));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path repo = n.work.path() / "repo";
  write(repo / "calc.py", "def load_cfg(path):\n    return path\n");
  write(repo / "main.py", "from calc import load_cfg\n\nprint(load_cfg('a'))\n");
  git(repo, {"init", "-q", "-b", "main"});
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "cfg"});

  const auto started =
      n.start("rn1", "rename the function load_cfg to load_config everywhere it is defined or called in the repository " + repo.string(), repo);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("rn1");
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);
  const std::string log = n.node->output();

  EXPECT_NE(log.find("reason=rename_contract_verified_precomplete"), std::string::npos) << log;
  EXPECT_TRUE(has_label(events,
                        "Rename contract is objectively satisfied; stopping instead of waiting for extra confirmation."))
      << log;
  EXPECT_NE(status["result"].value("summary", "").find(
                "Verified rename-contract task complete: the old identifier is absent, the new identifier is "
                "present, and Python files compile."),
            std::string::npos)
      << status;
  EXPECT_EQ(n.lane->completions_containing(kExecuteMarker).size(), 2u) << "the read and the claim were never asked";
  EXPECT_EQ(status_word(status), "done") << status;
}

}  // namespace
}  // namespace sivo::e2e
