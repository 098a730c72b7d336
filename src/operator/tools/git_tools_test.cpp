// The git and worktree tools through the executor, as the node wires them: real repositories,
// the real sandboxed bash runner, and a loopback stand-in for the node's worktree, editor and task
// routes that records each request, so the bearer token of the run's account can be checked. The
// editor and calendar tools go through the same stand-in.
#include "operator/tools/git_tools.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/process.h"
#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "db/testing/db_fixtures.h"
#include "operator/model/app_tool_services.h"
#include "operator/tools/tool_executor.h"
#include "sandbox/testing/sandbox_probe.h"
#include "server/app_state.h"
#include "server/auth/subject_user.h"
#include "server/auth/token_checks.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs a command with bash in `folder` (fixture building and checks, outside the sandbox).
std::string gittools_sh(const fs::path& folder, const std::string& command) {
  ProcessSpec spec;
  spec.program = "bash";
  spec.args = {"-c", command};
  spec.working_dir = folder;
  spec.env = {{"GIT_CONFIG_NOSYSTEM", "1"},
              {"LC_ALL", "C"},
              {"HOME", folder.string()},
              {"PATH", "/usr/bin:/bin"},
              {"GIT_AUTHOR_DATE", "2024-01-02T03:04:05Z"},
              {"GIT_COMMITTER_DATE", "2024-01-02T03:04:05Z"}};
  const auto r = run_process(spec);
  if (!r) return "<error: " + r.error().message + ">";
  if (r->exit_code != 0) ADD_FAILURE() << command << ": " << r->err;
  return r->out;
}

size_t gittools_count_matches(const std::string& text, const std::regex& line) {
  size_t n = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
    ++n;
  return n;
}

struct GitToolsFixture : ::testing::Test {
  db::testing::TwoAccountDb accounts;  // its folder is the node's data folder
  sivo::testing::TempDir work;
  fs::path home = work.path() / "home";
  fs::path project = work.path() / "project";
  MapEnv env;
  ManualClock clock;
  std::shared_ptr<server::AppState> state;
  std::optional<ToolExecutorServices> services;
  std::shared_ptr<RunContext> run = make_run_context(accounts.owner.account_id, "look at the repository");
  std::mutex seen_mutex;
  std::vector<sivo::testing::StubRequest> seen;
  // The node's own routes: the worktree list and create, and the editor.
  sivo::testing::StubHttpServer routes{
      [this](const sivo::testing::StubRequest& req, sivo::testing::StubConnection& c) {
        {
          std::lock_guard lock(seen_mutex);
          seen.push_back(req);
        }
        // As the node's router: the worktree and editor routes are the owner's; another account's
        // bearer gets the shared sign-in answer before any handler runs.
        if (account_of(req) != accounts.owner.account_id) {
          c.send_response(401, "application/json",
                          R"({"error":"Authentication required. Use /auth/login first.","ok":false})");
        } else if (req.target == "/api/editor/open") {
          const auto body = json::parse(req.body, nullptr, false);
          c.send_response(200, "application/json",
                          json{{"ok", true}, {"editor", "code"}, {"target", body.value("path", "")}}.dump());
        } else if (req.method == "GET") {
          c.send_response(200, "application/json", R"({"worktrees":[{"branch":"main"}]})");
        } else if (req.body.find("broken") != std::string::npos) {
          c.send_response(200, "text/plain", "not json");
        } else {
          c.send_response(200, "application/json", req.body);
        }
      }};

  void SetUp() override {
    if (!sandbox::testing::bwrap_runs_with({"--unshare-pid"}))
      GTEST_SKIP() << "bubblewrap cannot run on this machine";
    env.set("PATH", "/usr/bin:/bin");
    env.set("HOME", home.string());
    fs::create_directories(home);
    fs::create_directories(project);
    server::AppStateInit init;
    init.device_id = "dev-git";
    init.database = accounts.db;
    init.port = routes.port();
    init.jwt_secret = "git-tools-test-signing-secret-0123456789";
    state = std::make_shared<server::AppState>(std::move(init));
    services.emplace(operator_tool_services(*state, env, clock));
    run->project_folder = project;
    gittools_sh(project,
                "git init -q -b main && git config user.name T && git config user.email t@x && "
                "printf 'one\\ntwo\\nthree\\nfour\\n' > f.txt && git add f.txt && git commit -qm c0");
  }
  std::string exec(RunContext& r, std::string name, json args) {
    ToolExecution e{r, "operator", std::nullopt};
    return execute_operator_tool(*services, e, ToolCall{std::move(name), std::move(args)});
  }
  std::string exec(std::string name, json args) { return exec(*run, std::move(name), std::move(args)); }
  // The account a recorded request's bearer token stands for; -1 when it does not verify.
  int64_t account_of(const sivo::testing::StubRequest& req) {
    const std::string auth = req.header("authorization");
    if (!auth.starts_with("Bearer ")) return -1;
    const auto subject = server::auth::verify_access_token(*accounts.db, state->jwt_secret, auth.substr(7),
                                                           state->auth.now_seconds());
    if (!subject) return -1;
    return server::auth::resolve_subject_user_id(*accounts.db, *subject).value_or(-1);
  }
};

TEST_F(GitToolsFixture, GitViewsRunInTheSandboxOnTheRunsRepository) {
  gittools_sh(project, "for i in $(seq 1 104); do git commit -q --allow-empty -m c$i; done");
  const std::regex commit_line(R"((^|\n)[0-9a-f]{7,} c[0-9]+(?=\n))");
  struct Case {
    json args;
    size_t lines;
  };
  for (const Case& c : {Case{{{"count", 500}}, 100}, Case{json::object(), 10}, Case{{{"count", 3}}, 3}}) {
    const std::string out = exec("git_log", c.args);
    EXPECT_EQ(gittools_count_matches(out, commit_line), c.lines) << c.args.dump() << "\n" << out;
    EXPECT_NE(out.find("(exit code 0)"), std::string::npos) << out;
  }

  std::ofstream(project / "f.txt", std::ios::app) << "five\n";
  EXPECT_NE(exec("git_status", json::object()).find("M f.txt"), std::string::npos);
  EXPECT_NE(exec("git_diff", {{"staged", false}}).find("+five"), std::string::npos);
  EXPECT_EQ(exec("git_diff", {{"staged", true}}).find("+five"), std::string::npos) << "nothing is staged yet";
  gittools_sh(project, "git add f.txt");
  EXPECT_NE(exec("git_diff", {{"staged", true}}).find("+five"), std::string::npos);
  EXPECT_NE(exec("git_status", json::object()).find("M  f.txt"), std::string::npos);

  EXPECT_EQ(exec("save_checkpoint", json::object()), "Checkpoint tools are handled at the phase level.");
  EXPECT_EQ(exec("restore_checkpoint", json::object()), "Checkpoint tools are handled at the phase level.");
  EXPECT_NE(gittools_sh(project, "git status --short").find("M  f.txt"), std::string::npos)
      << "a checkpoint tool leaves the repository as it was";
}

TEST_F(GitToolsFixture, BlameFormsPickTheLines) {
  struct Case {
    json args;
    std::vector<std::string> shown, hidden;
  };
  const Case cases[] = {
      {{{"file", "f.txt"}, {"start_line", 2}, {"end_line", 3}}, {") two", ") three"}, {") one", ") four"}},
      {{{"file", "f.txt"}, {"start_line", 3}}, {") three", ") four"}, {") one", ") two"}},
      {{{"file", "f.txt"}, {"end_line", 2}}, {") one", ") two", ") three", ") four"}, {}},
      {{{"file", "f.txt"}, {"start_line", -1}, {"end_line", 2}}, {") one", ") four"}, {}},
  };
  for (const auto& c : cases) {
    const std::string out = exec("git_blame", c.args);
    for (const auto& s : c.shown) EXPECT_NE(out.find(s), std::string::npos) << c.args.dump() << "\n" << out;
    for (const auto& s : c.hidden) EXPECT_EQ(out.find(s), std::string::npos) << c.args.dump() << "\n" << out;
  }
  EXPECT_TRUE(exec("git_blame", {{"file", "  "}})
                  .starts_with("[git_blame] VALIDATION FAILED: missing required argument `file`"));
  EXPECT_TRUE(exec("git_blame", {{"file", "../outside.txt"}}).starts_with("Error: "))
      << "no path out of the project";
  EXPECT_NE(exec("git_blame", {{"file", "missing.txt"}}).find("(exit code"), std::string::npos)
      << "git's own failure comes back as the runner's result";
}

TEST_F(GitToolsFixture, ManualWorktreesLiveInThePrivateTempRoot) {
  const fs::path folder = accounts.dir.path() / "tmp" / "sivo-worktree-abc";
  const std::string created = exec("worktree_create", {{"branch", "a/b c!"}});
  EXPECT_TRUE(created.starts_with("Worktree created at: " + folder.string() + "\n")) << created;
  EXPECT_TRUE(fs::exists(folder / "f.txt"));
  const std::string listed = gittools_sh(project, "git worktree list --porcelain");
  EXPECT_NE(listed.find("branch refs/heads/abc"), std::string::npos) << listed;
  EXPECT_NE(listed.find("locked SIVO manual worktree abc"), std::string::npos) << listed;

  // Removing a worktree needs the person's approval; a one-time approval lets this call through.
  const json remove_args = {{"branch", "a/b c!"}};
  services->approvals->record_consent_grant(*run, "worktree_delete", remove_args, clock.steady_now());
  const std::string removed = exec("worktree_delete", remove_args);
  EXPECT_NE(removed.find("(exit code 0)"), std::string::npos) << removed;
  EXPECT_FALSE(fs::exists(folder));

  // The branch stays: the first form fails with git's "fatal", the second attaches the branch.
  const std::string again = exec("worktree_create", {{"branch", "abc"}});
  EXPECT_TRUE(again.starts_with("Worktree path: " + folder.string() + "\n")) << again;
  EXPECT_EQ(gittools_sh(folder, "git branch --show-current"), "abc\n");

  EXPECT_EQ(exec("worktree_create", {{"branch", "/!?"}}), "Error: branch name contains no valid characters");
}

TEST_F(GitToolsFixture, RouteCallsCarryTheBearerOfTheRunsAccount) {
  EXPECT_EQ(exec("list_worktrees", json::object()),
            "{\n  \"worktrees\": [\n    {\n      \"branch\": \"main\"\n    }\n  ]\n}");
  EXPECT_EQ(exec("create_worktree", {{"name", "wt"}, {"branch", "b"}}),
            "{\n  \"branch\": \"b\",\n  \"name\": \"wt\"\n}");
  EXPECT_TRUE(exec("create_worktree", {{"name", "  "}})
                  .starts_with("[create_worktree] VALIDATION FAILED: missing required argument `name`"));
  fs::create_directories(project / "sub");
  EXPECT_EQ(exec("open_worktree", {{"path", "sub"}}),
            "Opened " + fs::canonical(project / "sub").string() + " in code");

  auto other_run = make_run_context(accounts.other.account_id, "look at the repository");
  other_run->project_folder = project;
  EXPECT_EQ(exec(*other_run, "create_worktree", {{"name", "theirs"}}),
            "Error: worktree create refused: the worktrees of this device are its owner's, and this run acts "
            "for another account (HTTP 401)");
  EXPECT_TRUE(exec("create_worktree", {{"name", "broken"}}).starts_with("Worktree create parse failed: "));
  EXPECT_TRUE(
      exec(*other_run, "open_worktree", {{"path", "sub"}})
          .starts_with(
              "Error: opening an editor refused: the desktop editors of this device are its owner's"));

  std::lock_guard lock(seen_mutex);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].target, "/worktrees");
  EXPECT_EQ(seen[2].target, "/api/editor/open");
  EXPECT_EQ(json::parse(seen[2].body),
            (json{{"column", 0}, {"line", 0}, {"path", fs::canonical(project / "sub").string()}}));
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(account_of(seen[i]), accounts.owner.account_id) << seen[i].target;
  EXPECT_EQ(account_of(seen[3]), accounts.other.account_id) << "another account's run acts as that account";
  EXPECT_NE(seen[3].header("authorization"), seen[1].header("authorization"));
  EXPECT_EQ(seen[4].target, "/worktrees");
  EXPECT_EQ(seen[5].target, "/api/editor/open");
  EXPECT_EQ(account_of(seen[5]), accounts.other.account_id);

  // With the node's API gone, the tools say the request failed.
  services->server_port = 1;
  EXPECT_TRUE(exec("list_worktrees", json::object()).starts_with("Worktree list request failed: "));
}

TEST_F(GitToolsFixture, EditorAndCalendarToolsReachTheNodesRoutesAsTheRunsAccount) {
  fs::create_directories(project / "src");
  std::ofstream(project / "src" / "main.rs") << "fn main() {}\n";
  const std::string file = fs::canonical(project / "src" / "main.rs").string();
  EXPECT_EQ(exec("open_editor", {{"path", "src/main.rs"}, {"line", 4}}), "Opened " + file + " in code");
  EXPECT_TRUE(exec("open_editor", {{"path", "../elsewhere.txt"}}).starts_with("Error: "))
      << "no path out of the project";

  // A calendar event asks the person first; a one-time approval lets this one through.
  const json event = {{"name", "Standup"}, {"start_iso", "2030-01-01T09:00"}};
  EXPECT_TRUE(
      exec("calendar_create_event", {{"name", "x"}, {"start_iso", " "}})
          .starts_with("[calendar_create_event] VALIDATION FAILED: missing required argument `start_iso`"));
  services->approvals->record_consent_grant(*run, "calendar_create_event", event, clock.steady_now());
  const json created = json::parse(exec("calendar_create_event", event));
  EXPECT_EQ(created,
            json({{"name", "Standup"},
                  {"schedule", "once:2030-01-01T09:00"},
                  {"task_prompt",
                   "Calendar event: Standup\n\n[calendar]\nstart=2030-01-01T09:00\nduration_min=60"}}));

  std::lock_guard lock(seen_mutex);
  ASSERT_EQ(seen.size(), 2u) << "refused calls send nothing";
  EXPECT_EQ(seen[0].target, "/api/editor/open");
  EXPECT_EQ(json::parse(seen[0].body), (json{{"column", 0}, {"line", 4}, {"path", file}}));
  EXPECT_EQ(seen[1].target, "/api/tasks");
  for (const auto& req : seen) EXPECT_EQ(account_of(req), accounts.owner.account_id) << req.target;
}

}  // namespace
}  // namespace sivo::operator_

namespace sivo::operator_ {
namespace {

// The workbench's tools ask the node's routes as the run's account: the answer comes back as
// indented JSON, a blank workspace name sends nothing, a bootstrap carries the run's request as its
// prompt, and a route another account may not use is refused in plain words.
TEST_F(GitToolsFixture, WorkbenchToolsAskTheNodesRoutesAsTheRunsAccount) {
  EXPECT_EQ(exec("list_workspaces", json::object()),
            "{\n  \"worktrees\": [\n    {\n      \"branch\": \"main\"\n    }\n  ]\n}");
  EXPECT_TRUE(exec("create_workspace", {{"name", "  "}})
                  .starts_with("[create_workspace] VALIDATION FAILED: missing required argument `name`"));
  EXPECT_EQ(json::parse(exec("create_workspace", {{"name", "Garden"}})), json({{"name", "Garden"}}));
  const std::string boot = exec("bootstrap_project", {{"kind", "website"}, {"name", "Shop"}});
  EXPECT_EQ(json::parse(boot, nullptr, false),
            json({{"kind", "website"}, {"name", "Shop"}, {"prompt", "look at the repository"}}))
      << boot;
  EXPECT_FALSE(json::parse(exec("studio_catalog", json::object())).is_discarded());
  EXPECT_FALSE(json::parse(exec("editor_status", json::object())).is_discarded());
  auto other_run = make_run_context(accounts.other.account_id, "make a site");
  other_run->project_folder = project;
  EXPECT_EQ(exec(*other_run, "bootstrap_project", {{"kind", "game"}, {"name", "Quest"}}),
            "Error: project bootstrap refused: the route is this device's owner's, and this run acts for "
            "another account (HTTP 401)");

  std::lock_guard lock(seen_mutex);
  std::vector<std::string> targets;
  for (const auto& req : seen) targets.push_back(req.method + " " + req.target);
  EXPECT_EQ(targets,
            (std::vector<std::string>{"GET /workspaces", "POST /workspaces",
                                      "POST /api/rarerorid/projects/bootstrap", "GET /api/rarerorid/studio",
                                      "GET /api/editors/status", "POST /api/rarerorid/projects/bootstrap"}));
  for (size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_EQ(account_of(seen[i]), accounts.owner.account_id);
  EXPECT_EQ(account_of(seen.back()), accounts.other.account_id);
}

}  // namespace
}  // namespace sivo::operator_
