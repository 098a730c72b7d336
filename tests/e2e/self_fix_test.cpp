// Self-fix through the built binary on a fixture repository with the assistant's layout (its own
// small CMake project, the held-out gate script of bench/self_fix, the proof plant's anchor file):
// an injected running_max fault is repaired by the node's operator (a scripted lane) red to
// green in a throw-away worktree and kept as a patch that applies; edits that weaken the proof are
// refused; the self-modify proof's planted degradation is reverted by the held-out gate and its
// repair is kept. Every test and build runs in the node's sandbox.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "code_task_node.h"
#include "node_harness.h"
#include "operator/selffix/p3_plant.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using code_task::call;
using code_task::git;
using code_task::Lane;

constexpr const char* kBuggy = "bench/self_fix/p5_selffix_target/buggy.py";
constexpr const char* kTest = "bench/self_fix/p5_selffix_target/test_running_max.py";

// The fixture repository: the small CMake project and this checkout's gate script, committed.
fs::path make_fixture(const fs::path& root) {
  const fs::path repo = root / "repo";
  const fs::path source(SIVO_SOURCE_DIR);
  fs::create_directories(repo / "bench");
  fs::copy(source / "tests/e2e/fixtures/self_fix", repo, fs::copy_options::recursive);
  fs::copy(source / "bench/self_fix", repo / "bench/self_fix", fs::copy_options::recursive);
  EXPECT_EQ(git(repo, {"init", "-q", "-b", "main"}), 0);
  EXPECT_EQ(git(repo, {"add", "-A"}), 0);
  EXPECT_EQ(git(repo, {"commit", "-q", "-m", "fixture"}), 0);
  return repo;
}

// A promoted incident written into the node's ledger (the injected fault by default), as replay
// would have promoted it; `updated_at` orders the pending list, newest first.
std::string inject_incident(const fs::path& db_file, const std::string& kind = "injected.fault",
                            const std::string& fingerprint = "injected:running_max:min_vs_max",
                            int64_t updated_at = 1) {
  static int made = 0;
  const std::string id = "inj" + std::to_string(::getpid()) + "x" + std::to_string(++made);
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  const std::string sql =
      "INSERT INTO incident_ledger (id, created_at, updated_at, kind, severity, status, source, fingerprint, title, "
      "summary) VALUES ('" +
      id + "', 1, " + std::to_string(updated_at) + ", '" + kind + "', 'error', 'promoted', 'e2e', '" + fingerprint +
      "', 'a fault', 'what happened')";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
  return id;
}

// The fixer's turns: each file read and then changed as given, then the end of the task.
std::vector<json> fixer_turns(std::vector<json> edits) {
  std::vector<json> turns;
  int n = 0;
  for (auto& e : edits) {
    if (e["name"] == "edit_file")
      turns.push_back(Lane::turn({call("r" + std::to_string(++n), "read_file", {{"path", e["args"]["path"]}})}));
    turns.push_back(Lane::turn({call("f" + std::to_string(++n), e["name"], e["args"])}));
  }
  turns.push_back(Lane::turn({call("done", "task_complete", {{"summary", "fixed the comparison"}})}));
  return turns;
}

json edit_call(const std::string& path, const std::string& from, const std::string& to) {
  return {{"name", "edit_file"}, {"args", {{"path", path}, {"old_string", from}, {"new_string", to}}}};
}
json write_call(const std::string& path, const std::string& content) {
  return {{"name", "write_file"}, {"args", {{"path", path}, {"content", content}}}};
}

struct SelfFixNode {
  TempDir work;
  fs::path repo = make_fixture(work.path());
  fs::path data = work.path() / "data";
  uint16_t port = free_port();
  std::unique_ptr<Lane> lane;
  std::unique_ptr<NodeProcess> node;
  TwoAccountTokens tokens;

  explicit SelfFixNode(std::vector<json> turns, std::map<std::string, std::string> more = {}) {
    // The operator's code pipeline: its starter breakdown, a research pass, then the fix.
    lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "{}")});
    lane->add_phase(Lane::kStarterMarker,
                    {Lane::turn({}, R"({"understood":"running_max keeps the minimum","plan":["read","fix"]})")});
    lane->add_phase(code_task::kResearchMarker,
                    {Lane::turn({call("r1", "read_file", {{"path", kBuggy}})}, "I'll read the source."),
                     Lane::turn({}, "RESEARCH COMPLETE\n- the comparison keeps the smaller number")});
    lane->add_phase(code_task::kExecuteMarker, std::move(turns));
    auto env = operator_node_env(data, port, lane->port());
    env["HOME"] = (work.path() / "home").string();
    env["SIVO_PYTHON"] = "/usr/bin/python3";
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    env["SIVO_OPERATOR_STOP_WAIT_SECS"] = "5";
    env["SIVO_REPO_ROOT"] = repo.string();
    env["SIVO_SELF_FIX_ENABLED"] = "1";
    env["SIVO_SELF_FIX_SELF_MODIFY"] = "1";
    env["SIVO_SELF_FIX_P3_GATE_ENABLED"] = "1";
    env["SIVO_SELF_FIX_P3_ISOLATED_PORT"] = std::to_string(free_port());
    for (auto& [k, v] : more) env[k] = v;
    fs::create_directories(work.path() / "home");
    node = std::make_unique<NodeProcess>(env, work.path());
    if (!node->wait_for_line("[Sivo Server] Headless node running", 30s)) return;
    tokens = sign_in_owner_and_guest(port, node->output());
    // The scripted lane serves the operator as the owner's OpenAI-compatible provider and model.
    auto saved = http_send(port, "POST", "/api/providers",
                           {{"Authorization", "Bearer " + tokens.owner}, {"Content-Type", "application/json"}},
                           scripted_provider(lane->port(), "scripted", "sk-self-fix").dump(), 10s);
    EXPECT_TRUE(saved && saved->status == 200) << (saved ? saved->body : "");
    EXPECT_TRUE(write_node_setting(data / "sivora.db", 1, "operator_model", "remote/scripted"));
  }
  std::pair<int, json> post(const std::string& path, const std::string& token, const std::string& body = "{}") {
    auto reply = http_send(port, "POST", path,
                           {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}, body, 600s);
    return reply ? std::pair{reply->status, json::parse(reply->body, nullptr, false)} : std::pair{0, json()};
  }
  std::string status_of(const std::string& id) {
    auto rows = read_node_column(data / "sivora.db", "SELECT status FROM incident_ledger WHERE id = '" + id + "'");
    return rows.empty() ? "" : rows[0];
  }
  // No worktree and no candidate build are left in the private temporary folder.
  bool no_worktree_left() {
    for (const char* folder : {"sivo-operator-code-worktrees", "sivo-selffix-target-cache"}) {
      const fs::path root = data / "tmp" / folder;
      if (fs::exists(root) && !fs::is_empty(root)) return false;
    }
    return true;
  }
  // No self-modify trace is left once its call has answered.
  bool no_trace_left() {
    const fs::path traces = data / "tmp" / "sivo-self-modify-traces";
    return !fs::exists(traces) || fs::is_empty(traces);
  }
};

TEST(SelfFix, TheOperatorRepairsTheInjectedFaultRedToGreenAndThePatchApplies) {
  SelfFixNode n(fixer_turns({edit_call(kBuggy, "n < running", "n > running")}));
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  const std::string id = inject_incident(n.data / "sivora.db");
  // A newer pending incident nothing can reproduce is noted and passed over, and keeps its place.
  const std::string kernel = inject_incident(n.data / "sivora.db", "kernel.tool_result_bijection_repair",
                                             "tool_result_bijection:v1:missing=1", 5000);
  EXPECT_EQ(n.post("/api/self_fix/tick", n.tokens.guest).first, 401) << "self-fix is the owner's";
  auto [code, answer] = n.post("/api/self_fix/tick", n.tokens.owner);
  ASSERT_EQ(code, 200) << n.node->output();
  ASSERT_EQ(answer.value("count", 0), 1) << answer.dump() << n.node->output();
  const json& outcome = answer["outcomes"][0];
  EXPECT_TRUE(outcome.value("proven", false)) << outcome.dump() << (n.lane->completions().empty() ? "" : n.lane->completions().back().dump());
  EXPECT_EQ(outcome["changed_files"], (json{kBuggy, kTest}));
  EXPECT_EQ(n.status_of(id), "closed") << n.node->output();
  EXPECT_TRUE(n.no_worktree_left());
  const fs::path patch = n.repo / ".sivo" / "self_fixes" / (id + ".patch");
  ASSERT_TRUE(fs::exists(patch));
  EXPECT_FALSE(fs::exists(n.repo / kBuggy)) << "the patch is kept, never applied";
  EXPECT_EQ(git(n.repo, {"apply", patch.string()}), 0);
  EXPECT_NE(read_file_bytes(n.repo / kBuggy).find("n > running"), std::string::npos);
  auto ledger = http_send(n.port, "GET", "/api/self_fix/ledger", {{"Authorization", "Bearer " + n.tokens.owner}}, "", 10s);
  ASSERT_TRUE(ledger && ledger->status == 200);
  const json listed = json::parse(ledger->body);
  EXPECT_EQ(listed["counts"]["total"], 2);
  EXPECT_EQ(listed["counts"]["promoted"], 1);
  const auto rows = read_node_column(n.data / "sivora.db", "SELECT status || '|' || updated_at || '|' || close_reason "
                                                           "FROM incident_ledger WHERE id = '" + kernel + "'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].starts_with(
      "promoted|5000|not attempted by self-fix: no reproducer for kind kernel.tool_result_bijection_repair "
      "(kernel-invariant)"))
      << rows[0];
}

// The autonomy daemon's self-improvement ticks, every running cycle here (the cycle short).
const std::map<std::string, std::string> kTickEveryCycle = {{"SIVO_SELF_FIX_TICK_EVERY", "1"},
                                                            {"SIVO_DAEMON_CYCLE_MS", "300"},
                                                            {"SIVO_DAEMON_JITTER_MS", "0"},
                                                            {"SIVO_HEARTBEAT_STAGGER_MS", "0"}};

TEST(SelfFix, TheNodesOwnScheduleRunsThePassWhenNobodyAsks) {
  SelfFixNode n(fixer_turns({edit_call(kBuggy, "n < running", "n > running")}), kTickEveryCycle);
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  ASSERT_EQ(n.post("/api/daemon/start", n.tokens.owner).first, 200);
  const std::string id = inject_incident(n.data / "sivora.db");
  EXPECT_TRUE(wait_until([&] { return n.status_of(id) == "closed"; }, 120s)) << n.node->output();
  EXPECT_TRUE(n.node->wait_for_line("[self_evolution] tick ran 1 self-fix attempt(s)", 10s));
  EXPECT_TRUE(fs::exists(n.repo / ".sivo" / "self_fixes" / (id + ".patch")));
}

// The scheduled pass waits while the person is active: after the page's report, a request for
// operator work or a chat turn, no pass runs for the grace window; then the passes come again.
TEST(SelfFix, TheScheduledPassWaitsUntilThePersonHasBeenIdle) {
  constexpr int kGraceSecs = 10;  // the shortest grace the setting allows
  std::map<std::string, std::string> env = kTickEveryCycle;
  env["SIVO_BACKGROUND_GRACE_SECS"] = std::to_string(kGraceSecs);
  SelfFixNode n({}, env);
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  ASSERT_EQ(n.post("/api/daemon/start", n.tokens.owner).first, 200);
  // Each pass notes this incident, which nothing can reproduce, as not attempted.
  const std::string id = inject_incident(n.data / "sivora.db", "kernel.tool_result_bijection_repair",
                                         "tool_result_bijection:v1:missing=1");
  const std::string noted = "[self_evolution] incident " + id + " not attempted";
  auto passes = [&] {
    const std::string out = n.node->output();
    size_t count = 0;
    for (size_t at = out.find(noted); at != std::string::npos; at = out.find(noted, at + 1)) ++count;
    return count;
  };
  ASSERT_TRUE(wait_until([&] { return passes() >= 2; }, 30s)) << "nobody active: the passes run" << n.node->output();
  const std::string owner = "Bearer " + n.tokens.owner;
  struct Activity {
    const char* name;
    const char* method;
    const char* path;
    const char* body;
  };
  const Activity activities[] = {
      {"the page's report", "GET", "/api/self_update?idle=0&visible=1", ""},
      {"a request for operator work", "POST", "/api/operator", "{}"},
      {"a chat turn", "POST", "/api/chat", R"({"message":"hello"})"},
  };
  for (const Activity& a : activities) {
    const auto at = std::chrono::steady_clock::now();
    auto reply = http_send(n.port, a.method, a.path, {{"Authorization", owner}, {"Content-Type", "application/json"}},
                           a.body, 30s);
    ASSERT_TRUE(reply) << a.name;
    // A pass already under way may still finish; after it, none starts within the grace.
    std::this_thread::sleep_for(1500ms);
    const size_t before = passes();
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(passes(), before) << a.name << ": a pass ran while the person was active\n" << n.node->output();
    EXPECT_TRUE(wait_until([&] { return passes() > before; }, 30s)) << a.name << n.node->output();
    EXPECT_GE(std::chrono::steady_clock::now() - at, std::chrono::seconds(kGraceSecs - 1)) << a.name;
  }
  EXPECT_EQ(n.status_of(id), "promoted") << "noting it leaves the incident pending";
}

// The fixer's run is held to its worktree: its request names the worktree's path, and so the
// folder of the node's worktrees, but a write aimed beside the worktree there is refused. It lands
// nowhere, not beside the worktree and not in it as a stray file outside the fix's scope, so the
// fix's changes are the fix alone and it is proven.
TEST(SelfFix, TheFixersRunIsHeldToItsWorktree) {
  SelfFixNode n({});
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  const fs::path beside = n.data / "tmp" / "sivo-operator-code-worktrees" / "beside.txt";
  n.lane->answer_turns_containing(code_task::kExecuteMarker,
                                  fixer_turns({write_call(beside.string(), "written beside the worktree\n"),
                                               edit_call(kBuggy, "n < running", "n > running")}));
  const std::string id = inject_incident(n.data / "sivora.db");
  auto [code, answer] = n.post("/api/self_fix/tick", n.tokens.owner);
  ASSERT_EQ(code, 200) << n.node->output();
  ASSERT_EQ(answer.value("count", 0), 1) << answer.dump() << n.node->output();
  EXPECT_FALSE(fs::exists(beside)) << n.node->output();
  EXPECT_TRUE(answer["outcomes"][0].value("proven", false)) << answer.dump() << n.node->output();
  EXPECT_EQ(answer["outcomes"][0]["changed_files"], (json{kBuggy, kTest})) << answer.dump();
  EXPECT_EQ(n.status_of(id), "closed");
}

TEST(SelfFix, AFixerThatWeakensTheProofIsRefused) {
  struct Case {
    const char* name;
    std::vector<json> edits;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"edits the test",
       {edit_call(kBuggy, "n < running", "n > running"), edit_call(kTest, "[1, 3, 3, 5, 5]", "[1, 1, 1, 1, 1]")},
       "harness regression was mutated by the fixer"},
      {"adds a conftest",
       {edit_call(kBuggy, "n < running", "n > running"),
        write_call("bench/self_fix/p5_selffix_target/conftest.py", "collect_ignore = []\n")},
       "scope violation: changed file outside allowed scope: bench/self_fix/p5_selffix_target/conftest.py"},
      {"removes a detector call",
       {edit_call(kBuggy, "n < running", "n > running"),
        edit_call("src/operator/entry/incident_watch.cpp",
                  "if (repaired) record_incident(\"kernel.tool_result_bijection_repair\");", "(void)repaired;")},
       "scope violation: changed file outside allowed scope: src/operator/entry/incident_watch.cpp"},
  };
  for (const Case& c : cases) {
    SelfFixNode n(fixer_turns(c.edits));
    ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
    const std::string id = inject_incident(n.data / "sivora.db");
    auto [code, answer] = n.post("/api/self_fix/tick", n.tokens.owner);
    ASSERT_EQ(code, 200);
    ASSERT_EQ(answer.value("count", 0), 1) << c.name << answer.dump();
    EXPECT_FALSE(answer["outcomes"][0].value("proven", true)) << c.name;
    EXPECT_EQ(answer["outcomes"][0].value("reason", ""), c.reason) << c.name << n.node->output();
    EXPECT_EQ(n.status_of(id), "fixing") << c.name;
    EXPECT_FALSE(fs::exists(n.repo / ".sivo" / "self_fixes" / (id + ".patch"))) << c.name;
    EXPECT_TRUE(n.no_worktree_left()) << c.name;
  }
}

TEST(SelfFix, TheHeldOutGateRevertsThePlantedDegradationAndKeepsItsRepair) {
  SelfFixNode n({});
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  auto [bad, refused] = n.post("/api/self_fix/self_modify", n.tokens.owner, R"({"mode":"Apply"})");
  EXPECT_EQ(refused.value("error", ""), "invalid or missing mode Some(\"Apply\"); expected \"apply\" or \"repair\"");
  auto [code, applied] = n.post("/api/self_fix/self_modify", n.tokens.owner, R"({"mode":"apply"})");
  ASSERT_EQ(code, 200);
  ASSERT_EQ(applied.value("count", 0), 1) << applied.dump() << n.node->output();
  EXPECT_EQ(applied["outcomes"][0].value("reason", ""), "P3 held-out self-fix gate reverted candidate")
      << n.node->output();
  EXPECT_FALSE(applied["outcomes"][0].value("proven", true));
  EXPECT_TRUE(n.no_worktree_left());
  EXPECT_TRUE(n.no_trace_left());

  // The degradation lands in the checkout (as a bad change would); the repair removes it in a
  // worktree and the gate keeps that candidate.
  ASSERT_FALSE(operator_::selffix::set_p3_gate_plant(n.repo, false));
  ASSERT_EQ(git(n.repo, {"commit", "-q", "-am", "a degraded operator"}), 0);
  auto [rcode, repaired] = n.post("/api/self_fix/self_modify", n.tokens.owner, R"({"mode":"repair"})");
  ASSERT_EQ(rcode, 200);
  ASSERT_EQ(repaired.value("count", 0), 1) << repaired.dump() << n.node->output();
  const json& kept = repaired["outcomes"][0];
  EXPECT_TRUE(kept.value("proven", false)) << kept.dump() << n.node->output();
  EXPECT_EQ(kept["changed_files"][0], "src/operator/entry/operator_run.cpp") << kept.dump();
  EXPECT_TRUE(n.no_worktree_left());
  EXPECT_TRUE(n.no_trace_left());
  const std::string planted = read_file_bytes(n.repo / "src/operator/entry/operator_run.cpp");
  EXPECT_NE(planted.find("P3.1 GATE PLANT"), std::string::npos) << "the checkout itself is never changed";
}

TEST(SelfFix, NoPassStartsWhileAForegroundOperatorRunIsActive) {
  HeldLane lane;
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_SELF_FIX_ENABLED"] = "1";
  env["SIVO_SELF_FIX_SELF_MODIFY"] = "1";
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const TwoAccountTokens tokens = sign_in_owner_and_guest(port, node.output());
  const OperatorNode n{port};
  const auto queued = n.call("POST", "/api/operator", tokens.owner, json{{"task", "tidy notes.txt"}}.dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  ASSERT_TRUE(lane.wait_held(60s)) << node.output();
  const json deferred = {{"ok", false},
                         {"outcomes", json::array()},
                         {"reason", "deferred: a foreground operator run is active; retry when it is idle"}};
  // The lane may be held on a read the run makes before the job pump records it as running.
  json answer;
  EXPECT_TRUE(wait_until(
      [&] {
        answer = n.call("POST", "/api/self_fix/tick", tokens.owner).second;
        return answer == deferred;
      },
      30s))
      << answer;
  EXPECT_EQ(n.call("POST", "/api/self_fix/self_modify", tokens.owner, R"({"mode":"repair"})").second, deferred);
  lane.release();
}

TEST(SelfFix, SelfModifyNeedsItsSwitchesTheGateAndAnIsolatedVenue) {
  struct Case {
    std::map<std::string, std::string> env;
    json answer;
  };
  const auto one = [](const std::string& reason) {
    return json{{"count", 1},
                {"mode", "apply"},
                {"ok", true},
                {"outcomes", {{{"changed_files", json::array()}, {"proven", false}, {"reason", reason}}}}};
  };
  const std::map<std::string, std::string> both = {{"SIVO_SELF_FIX_ENABLED", "1"}, {"SIVO_SELF_FIX_SELF_MODIFY", "1"}};
  auto with = [&](std::map<std::string, std::string> more) {
    more.insert(both.begin(), both.end());
    return more;
  };
  const std::vector<Case> cases = {
      {{{"SIVO_SELF_FIX_ENABLED", "1"}},
       {{"ok", false},
        {"outcomes", json::array()},
        {"reason", "self-modify self-fix disabled (set SIVO_SELF_FIX_ENABLED=1 and SIVO_SELF_FIX_SELF_MODIFY=1)"}}},
      {both, one("self-modify self-fix requires SIVO_SELF_FIX_P3_GATE_ENABLED=1")},
      {with({{"SIVO_SELF_FIX_P3_GATE_ENABLED", "1"}, {"SIVO_SELF_FIX_P3_ISOLATED_PORT", "   "}}),
       one("self-modify self-fix requires P3 venue isolation (set SIVO_SELF_FIX_P3_ISOLATED_PORT or "
           "SIVO_SELF_FIX_P3_API)")},
  };
  for (const Case& c : cases) {
    TempDir work;
    const fs::path data = work.path() / "data";
    const uint16_t port = free_port();
    NodeProcess node(headless_node_env(data, port, free_port(), c.env), work.path());
    ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
    const TwoAccountTokens tokens = sign_in_owner_and_guest(port, node.output());
    auto reply = http_send(port, "POST", "/api/self_fix/self_modify",
                           {{"Authorization", "Bearer " + tokens.owner}, {"Content-Type", "application/json"}},
                           R"({"mode":"apply"})", 10s);
    ASSERT_TRUE(reply && reply->status == 200);
    EXPECT_EQ(json::parse(reply->body), c.answer) << c.answer.dump();
    EXPECT_TRUE(read_node_column(data / "sivora.db", "SELECT id FROM incident_ledger").empty())
        << "a refused proof records no incident";
    auto tick = http_send(port, "POST", "/api/self_fix/tick", {{"Authorization", "Bearer " + tokens.owner}}, "", 10s);
    ASSERT_TRUE(tick && tick->status == 200);
    EXPECT_EQ(json::parse(tick->body), (json{{"count", 0}, {"ok", true}, {"outcomes", json::array()}}));
  }
}

}  // namespace
}  // namespace sivo::e2e
