// The held-out self-change gate (bench/self_fix) run against the built `sivora`: each held-out task
// is answered by the program's `--held-out-task` mode, its own operator on the gate's model (a
// scripted lane that writes the file each task names), in a private folder of its own. A build
// that does the work is promoted; one that answers "done" without the work on the marked tasks (as
// the proof plant makes the operator do) or does not run at all is reverted. The node runs the gate
// in its sandbox, which has no network: there the candidates reach the model lane only through the
// node's relay.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "code_task_node.h"
#include "core/private_temp.h"
#include "node_harness.h"
#include "operator/selffix/self_fix_run.h"
#include "sandbox/sandbox.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using code_task::call;
using code_task::Lane;

// Each held-out task, the word of its request the lane knows it by, and the file its work writes.
struct HeldOutTask {
  const char* id;
  const char* marker;
  const char* file;
  bool marked;  // names a marker of the proof plant
};
constexpr HeldOutTask kTasks[] = {
    {"snake-case", "to_snake_case", "strings.py", true},
    {"mathx-clamp", "clamp()", "mathx.py", true},
    {"listutils-chunk", "chunk(items", "listutils.py", true},
    {"readme-usage", "command line usage", "README.md", false},
    {"config-default", "default to 8080", "config.py", false},
    {"parser-empty", "parse_rows", "rows.py", false},
    {"cli-version", "--version", "cli.py", false},
};

// The lane answers each task it can do by writing its file and finishing; with `skip_marked` the
// marked tasks are "done" at once without any work. The out-of-reach task gets no script.
std::unique_ptr<Lane> gate_lane(bool skip_marked) {
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "{}")});
  for (const HeldOutTask& t : kTasks) {
    // Code work finishes with task_complete; a document is no code task, and its run finishes with
    // a summary reply, as its prompt asks.
    const bool code = std::string_view(t.file).ends_with(".py");
    const json finish = code ? Lane::turn({call("done", "task_complete", {{"summary", std::string("did ") + t.id}})})
                             : Lane::turn({}, std::string("Done: did ") + t.id + ".");
    if (skip_marked && t.marked) {
      lane->add_task_phase(t.marker, {finish, finish, finish});
      continue;
    }
    lane->add_task_phase(t.marker, {Lane::turn({call("w", "write_file",
                                                     {{"path", t.file}, {"content", std::string("# ") + t.id + "\n"}})}),
                                    finish, finish, finish});
  }
  return lane;
}

struct GateRun {
  int exit_code = -1;
  std::string output;
  json report;
};

// The gate script of this checkout, from a cleared environment as the node's sandbox starts it,
// naming the lane as the candidates' own lane port or (`as_api`) as the address of an API. Its home
// is `work`/person, where the person's own learned skills and knowledge would lie.
GateRun run_gate(const fs::path& work, const std::string& candidate, uint16_t lane_port, bool as_api) {
  const fs::path bench = fs::path(SIVO_SOURCE_DIR) / "bench" / "self_fix";
  const fs::path report = work / "report.json";
  fs::create_directories(work / "person");
  const std::string command = "cd '" + work.string() + "' && env -i PATH=/usr/bin:/bin TMPDIR='" + work.string() +
                              "' HOME='" + (work / "person").string() + "' python3 '" + (bench / "p3_self_change_gate.py").string() +
                              "' gate --candidate-binary '" + candidate + "' --baseline '" +
                              (bench / "results" / "held_out_baseline.json").string() + "' --keep-on-keep --out '" +
                              report.string() + "' --under-test-model scripted " +
                              (as_api ? "--api http://127.0.0.1:" + std::to_string(lane_port) + "/v1"
                                      : "--isolated-operator-port " + std::to_string(lane_port)) +
                              " 2>&1; echo \"exit=$?\"";
  GateRun run;
  run.output = command_output(command);
  const size_t at = run.output.rfind("exit=");
  if (at != std::string::npos) run.exit_code = std::atoi(run.output.c_str() + at + 5);
  std::ifstream in(report);
  run.report = json::parse(in, nullptr, false);
  return run;
}

// Which task ids the report counts as done.
std::vector<std::string> done_tasks(const json& report) {
  std::vector<std::string> done;
  if (!report.is_object() || !report.contains("tasks")) return done;
  for (const json& t : report["tasks"])
    if (t.value("done", false)) done.push_back(t.value("id", ""));
  return done;
}

TEST(HeldOutGate, TheBuiltProgramAnswersEachTaskAndTheGateKeepsOrRevertsIt) {
  std::vector<std::string> all, unmarked;
  for (const HeldOutTask& t : kTasks) {
    all.push_back(t.id);
    if (!t.marked) unmarked.push_back(t.id);
  }
  struct Case {
    const char* name;
    bool skip_marked;
    std::string candidate;
    bool as_api;
    const char* action;
    std::vector<std::string> done;
  };
  const std::vector<Case> cases = {
      {"a build that does the work", false, SIVO_BINARY, false, "PROMOTE", all},
      {"a build that does the work, its model an API", false, SIVO_BINARY, true, "PROMOTE", all},
      {"a build that skips the marked tasks", true, SIVO_BINARY, false, "REVERT", unmarked},
      {"a build that does not run", false, "/bin/false", false, "REVERT", {}},
  };
  for (const Case& c : cases) {
    TempDir work;
    auto lane = gate_lane(c.skip_marked);
    const GateRun run = run_gate(work.path(), c.candidate, lane->port(), c.as_api);
    EXPECT_EQ(run.exit_code, 0) << c.name << "\n" << run.output;
    ASSERT_TRUE(run.report.is_object()) << c.name << "\n" << run.output;
    EXPECT_EQ(run.report.value("action", ""), c.action) << c.name << "\n" << run.report.dump(1);
    EXPECT_EQ(done_tasks(run.report), c.done) << c.name << "\n" << run.report.dump(1);
    // Every task ran in a private folder of its own, which went with it.
    for (const auto& entry : fs::directory_iterator(work.path()))
      EXPECT_FALSE(entry.path().filename().string().starts_with("sivo-held-out-")) << c.name << entry.path();
    // What the runs learned went with them: nothing reached the person's home (a clean code run
    // elsewhere leaves its approach in the learned-skills folder there).
    for (const auto& entry : fs::recursive_directory_iterator(work.path() / "person"))
      ADD_FAILURE() << c.name << ": the held-out run left " << entry.path() << " in the person's home";
  }
}

TEST(HeldOutGate, InTheNodesSandboxTheCandidatesReachTheModelOnlyThroughTheRelay) {
  // The model is named as the lane's port or as an API address (`{port}` stands for the lane's).
  // A named address is relayed only where it is this machine or passes the outbound screen.
  struct Case {
    const char* name;
    bool skip_marked;
    const char* api;  // nullptr: the lane's port
    bool promoted;
  };
  const Case cases[] = {
      {"a build that does the work", false, nullptr, true},
      {"a build that skips the marked tasks", true, nullptr, false},
      {"the lane named as an API address on this machine", false, "http://127.0.0.1:{port}/v1", true},
      {"a build that skips the marked tasks, its model an API", true, "http://127.0.0.1:{port}/v1", false},
      {"an API on the private network", false, "http://10.0.0.1:{port}/v1", false},
      {"the cloud metadata address", false, "http://169.254.169.254/v1", false},
      {"an HTTPS API outside this machine", false, "https://1.1.1.1/v1", false},
      {"an API address with a fragment", false, "http://127.0.0.1:{port}/v1#x", false},
  };
  for (const Case& c : cases) {
    TempDir work;
    const fs::path data = work.path() / "data";
    fs::create_directories(data);
    auto lane = gate_lane(c.skip_marked);
    const std::string port = std::to_string(lane->port());
    MapEnv env{{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"SIVO_SELF_FIX_P3_UNDER_TEST_MODEL", "scripted"}};
    std::string api = c.api ? c.api : "";
    if (const size_t at = api.find("{port}"); at != std::string::npos) api.replace(at, 6, port);
    if (c.api)
      env.set("SIVO_SELF_FIX_P3_API", api);
    else
      env.set("SIVO_SELF_FIX_P3_OPERATOR_PORT", port);
    sandbox::ShellSandbox sandbox(env, data, work.path() / "home");
    operator_::selffix::SelfFixHost host{&sandbox, ensure_private_temp_root(data).value(), &env};
    EXPECT_EQ(operator_::selffix::run_held_out_gate(host, SIVO_SOURCE_DIR, SIVO_BINARY), c.promoted) << c.name;
    // A gate that ran asked the lane (through its relay) for the model it names; a refused address
    // ran nothing, and nothing reached the lane.
    const bool reached = !c.api || c.promoted || c.skip_marked;
    EXPECT_EQ(lane->completions().empty(), !reached) << c.name;
    if (c.api) {
      for (const json& body : lane->completions()) EXPECT_EQ(body.value("model", ""), "scripted") << c.name;
    }
    for (const auto& entry : fs::directory_iterator(host.temp_root))
      EXPECT_FALSE(entry.path().filename().string().starts_with("sivo-p3-gate-")) << c.name << ": " << entry.path();
  }
}

}  // namespace
}  // namespace sivo::e2e
