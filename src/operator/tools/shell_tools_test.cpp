#include "operator/tools/shell_tools.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "core/private_temp.h"
#include "core/process.h"
#include "core/python_runner.h"
#include "core/testing/local_probes.h"
#include "core/testing/temp_dir.h"
#include "db/statement.h"
#include "db/testing/db_fixtures.h"
#include "operator/testing/tool_run_kit.h"
#include "operator/tools/image_self_review.h"
#include "operator/tools/tool_executor.h"
#include "operator/tools/untrusted_consent.h"
#include "sandbox/testing/sandbox_probe.h"
#include "server/auth/audit_log.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The sandbox runs its commands in user, PID and network namespaces of their own.
bool sandbox_can_run_here() { return sandbox::testing::bwrap_runs_contained(); }

struct ShellToolsFixture : ::testing::Test, operator_::testing::ToolRunKit {
  ShellToolsFixture() : ToolRunKit("run the checks") {}
  sivo::testing::TempDir work;
  fs::path home = work.path() / "home";
  fs::path data = home / ".local/share/app.sivora.desktop";
  fs::path project = work.path() / "project";
  std::unique_ptr<sandbox::ShellSandbox> sandbox;
  BackgroundShellJobs jobs;

  void SetUp() override {
    if (!sandbox_can_run_here())
      GTEST_SKIP() << "NOT TESTED HERE: bubblewrap cannot make user, PID and network namespaces on this "
                      "machine, so the shell sandbox (and every test of it) cannot run";
    env.set("PATH", "/usr/bin:/bin");
    fs::create_directories(project);
    fs::create_directories(home / ".ssh");
    std::ofstream(home / ".ssh" / "id_rsa") << "PRIVATE-KEY-MATERIAL";
    fs::create_directories(data);
    std::ofstream(data / "local_key") << "LOCAL-KEY-MATERIAL";
    run->project_folder = project;
    services.data_dir = data;
    services.home = home.string();
    sandbox = std::make_unique<sandbox::ShellSandbox>(env, data, home);
    services.sandbox = sandbox.get();
    services.background_jobs = &jobs;
  }
  std::string bash(const std::string& command, int timeout = 20) {
    return exec("bash", {{"command", command}, {"timeout_sec", timeout}});
  }
};

TEST_F(ShellToolsFixture, RunsCommandsAndReportsTheirExitCodes) {
  struct Case {
    std::string command;
    std::string expected;
  };
  const Case cases[] = {
      {"echo hi", "hi\n(exit code 0)"},
      {"echo out; echo err 1>&2; exit 3", "out\n--- stderr ---\nerr\n(exit code 3)"},
      {"true", "(exit code 0)"},
      {"false", "(exit code 1)"},
      // A trailing "&", a "#" comment and a here-document all work inside the anchor folder.
      {"cat <<EOF\nheredoc line\nEOF\necho done # a comment", "heredoc line\ndone\n(exit code 0)"},
      {"pwd", project.string() + "\n(exit code 0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(bash(c.command), c.expected) << c.command;
  // A command of one of the operator's code worktrees builds with the desktop window left out.
  EXPECT_EQ(bash("echo \"[${SIVO_SKIP_DESKTOP_BUILD:-unset}]\""), "[unset]\n(exit code 0)");
  EXPECT_EQ(bash("echo \"[${SIVO_SKIP_DESKTOP_BUILD:-unset}]\" # /tmp/sivo-operator-code-worktrees/run-1"),
            "[1]\n(exit code 0)");
  const std::string bg = bash("sleep 0.2 &");
  EXPECT_TRUE(bg.starts_with("WARNING: background process spawning detected (&).")) << bg;
  EXPECT_TRUE(bg.ends_with("(exit code 0)")) << bg;
}

// A failed command is answered with the commands earlier attempts at this kind of task ran
// green, when the run was given any (and only those that fit the project); a passing one is not.
TEST_F(ShellToolsFixture, AFailedCommandNamesTheCommandsEarlierRunsRanGreen) {
  run->recipe_hints->remember({"node --check app.js", "cargo test"});  // no Cargo project here
  const std::string failed = bash("false");
  EXPECT_TRUE(failed.starts_with("(exit code 1)\n[prior-experience] In earlier attempts at this task class"))
      << failed;
  EXPECT_NE(failed.find("`node --check app.js`"), std::string::npos) << failed;
  EXPECT_EQ(failed.find("cargo test"), std::string::npos) << failed;
  EXPECT_EQ(bash("true"), "(exit code 0)");
}

TEST_F(ShellToolsFixture, PythonAndPytestLeaveNoBytecodeOrCacheInTheProject) {
  std::ofstream(project / "calc.py") << "def add(a, b):\n    return a + b\n";
  std::ofstream(project / "test_calc.py")
      << "from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n";
  const std::string out = bash("/usr/bin/python3 -m pytest -q", 120);
  ASSERT_TRUE(out.ends_with("(exit code 0)")) << out;
  EXPECT_NE(out.find("1 passed"), std::string::npos) << out;
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(project))
    left.push_back(entry.path().filename().string());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"calc.py", "test_calc.py"}));
}

TEST_F(ShellToolsFixture, CapsHugeOutput) {
  const std::string out = bash("head -c 300000 /dev/zero | tr '\\0' a");
  EXPECT_NE(out.find("[stdout truncated at operator shell output limit]\n(exit code 0)"), std::string::npos);
  EXPECT_LT(out.size(), 20000u) << "the runner's text is cut again to the tool's head and tail";
}

TEST_F(ShellToolsFixture, TimeOutAndCancelEndTheWholeTree) {
  const std::string marker = "1001." + std::to_string(::getpid());
  const std::string timed = bash("sleep " + marker + " & sleep " + marker, 2);
  EXPECT_TRUE(timed.ends_with(
      "Shell command timed out after 2s and the process group was terminated\n(exit code -1)"))
      << timed;
  EXPECT_FALSE(sivo::testing::process_with_marker("sleep " + marker))
      << "nothing the command started is left";

  std::thread canceller([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    run->cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  const std::string cancelled = bash("sleep 29");
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_EQ(cancelled,
            "Shell command cancelled by user and the process group was terminated\n(exit code -1)");
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(ShellToolsFixture, SandboxHidesSecretsAndRefusesOutsideWrites) {
  ::setenv("OPENAI_API_KEY", "sk-should-not-be-seen", 1);
  const std::string key = bash("echo ${OPENAI_API_KEY:-absent}");
  ::unsetenv("OPENAI_API_KEY");
  EXPECT_EQ(key, "absent\n(exit code 0)");

  // A glob walks past the screen's path test: the sandbox itself must hide the key.
  const std::string ssh =
      bash("cat " + home.string() + "/.ss?/id_* ; ls -A " + home.string() + "/.ss? | wc -l");
  EXPECT_EQ(ssh.find("PRIVATE-KEY-MATERIAL"), std::string::npos) << ssh;
  const std::string local = bash("cat " + data.string() + "/local_key");
  EXPECT_EQ(local.find("LOCAL-KEY-MATERIAL"), std::string::npos) << local;
  EXPECT_TRUE(local.ends_with("(exit code 1)")) << local;

  // The home folder is not in the sandbox: a write there lands in the command's own private
  // /tmp (this test's folders lie under /tmp) and is gone with it.
  const std::string outside = bash("echo x > " + home.string() + "/planted.txt");
  EXPECT_FALSE(fs::exists(home / "planted.txt")) << outside;
  const std::string later = bash("cat " + home.string() + "/planted.txt");
  EXPECT_TRUE(later.ends_with("(exit code 1)")) << later;

  EXPECT_EQ(bash("touch made.txt && echo made > made.txt && cat made.txt"), "made\n(exit code 0)");
  EXPECT_TRUE(fs::exists(project / "made.txt"));
  const auto written = run->written_files.snapshot();
  EXPECT_NE(std::find(written.begin(), written.end(), (project / "made.txt").string()), written.end());

  const std::string home_inside = bash("echo $HOME; touch $HOME/ok && echo writable");
  EXPECT_NE(home_inside.find((data / "tmp" / ("sivo-home-" + std::to_string(run->account_id))).string()),
            std::string::npos)
      << home_inside;
  EXPECT_NE(home_inside.find("writable"), std::string::npos) << home_inside;
}

TEST_F(ShellToolsFixture, ScreenRefusalsAreAuditedAndNothingRuns) {
  const std::string refused = bash("timeout 10 systemctl stop x");
  EXPECT_TRUE(refused.starts_with("BLOCKED: \"systemctl\" changes this machine")) << refused;
  const std::string host = bash("SSH host ls");
  EXPECT_EQ(
      host,
      "BLOCKED: \"ssh\" changes this machine, its services, or another machine, and Sivo does not run "
      "host-level commands on its own. Nothing ran. The command in the chain that stopped it: SSH host "
      "ls. Read-only forms are allowed - for example systemctl status, journalctl -u <unit>, docker ps, "
      "docker logs, kubectl get. For the rest, ask the person at the keyboard to run it, or turn "
      "permissions bypass on if you want Sivo to run host commands unattended.");
  services.permissions_bypass = true;
  EXPECT_EQ(
      bash("systemctl status nginx"),
      "Command refused: host-level command requires explicit approval and is not auto-run. Nothing was run.\n"
      "Command: systemctl status nginx")
      << "the bash tool refuses host prefixes whatever the bypass says";
  services.permissions_bypass = false;
  auto guard = accounts.db->lock_read_connection();
  auto st = db::Statement::prepare(
      guard.get(),
      "SELECT args_summary FROM audit_log WHERE agent_id = 'operator' AND tool_name = 'bash' AND "
      "result = 'blocked' ORDER BY id");
  ASSERT_TRUE(st.has_value());
  std::vector<std::string> summaries;
  while (st->step().value_or(false)) summaries.push_back(st->column_text(0));
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_TRUE(summaries[0].starts_with("timeout 10 systemctl stop x | BLOCKED: \"systemctl\""))
      << summaries[0];
}

TEST_F(ShellToolsFixture, FallbackKeysEmptyCallsMonitorAndSleep) {
  EXPECT_EQ(exec("bash", {{"script", "echo from-script"}}), "from-script\n(exit code 0)");
  EXPECT_EQ(exec("bash", {{"command", "   "}}),
            "Error: bash command is required. Provide one concrete shell command; an empty bash call is not "
            "progress.");
  EXPECT_EQ(exec("monitor", {{"command", "echo watching"}}), "watching\n(exit code 0)");
  const ShellToolServices shell{*sandbox, jobs, clock};
  EXPECT_EQ(run_shell_tool(shell, *run, "monitor", {{"command", ""}}, project, project),
            "Error: command is required");
  EXPECT_EQ(exec("sleep", {{"seconds", 0}}), "Slept for 0.1 seconds");
  const std::string destructive = bash("git branch -D nothing-here 2>/dev/null; true");
  EXPECT_TRUE(destructive.starts_with("⚠ WARNING: This is a destructive command (matched 'git branch -D')."))
      << destructive;
  run->cancel();
  EXPECT_EQ(run_shell_tool(shell, *run, "sleep", {{"seconds", 5}}, project, project),
            "Operator cancelled by user during sleep.");
}

// The sleep tool waits on the clock it is given, in steps of at most 100 ms between which it looks
// for a cancel, so a test's clock moves through it at once.
TEST(SleepUnlessCancelled, WaitsOnTheGivenClockInStepsUntilCancelled) {
  using namespace std::chrono_literals;
  for (const std::chrono::milliseconds duration : {0ms, 250ms, 25000ms}) {
    SCOPED_TRACE(duration.count());
    ManualClock clock;
    const auto started = clock.steady_now();
    RunContext run;
    EXPECT_TRUE(sleep_unless_cancelled(clock, run, duration));
    EXPECT_EQ(clock.steady_now() - started, duration);
    for (const auto step : clock.sleeps()) EXPECT_LE(step, 100ms);
  }
  ManualClock clock;
  RunContext cancelled;
  cancelled.cancel();
  EXPECT_FALSE(sleep_unless_cancelled(clock, cancelled, 5s));
  EXPECT_TRUE(clock.sleeps().empty()) << "a cancelled run does not wait";
}

TEST_F(ShellToolsFixture, TimeLimitsFollowTheArguments) {
  struct Case {
    json args;
    std::string command;
    bool background;
    int64_t seconds;
  };
  const Case cases[] = {
      {{{"timeout_sec", 5000}}, "make", false, 300}, {{{"timeout_sec", 5000}}, "cargo test", false, 900},
      {json::object(), "make", false, 120},          {json::object(), "cd x && cargo build", false, 600},
      {{{"timeout_sec", "5"}}, "make", false, 120},  {{{"timeout_sec", 5000}}, "make", true, 5000},
      {{{"timeout_sec", 0}}, "make", true, 1},       {json::object(), "make", true, 3600},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bash_time_limit(c.args, c.command, c.background).count(), c.seconds) << c.args << c.command;
  }
}

TEST_F(ShellToolsFixture, BackgroundJobsReportOnTheNextCall) {
  const std::string started =
      exec("bash", {{"command", "sleep 60"}, {"background", "TRUE"}, {"timeout_sec", 1}});
  EXPECT_TRUE(started.starts_with("WARNING: sleep 60s detected")) << started;
  EXPECT_NE(started.find("Started background job 1: sleep 60\nIt is running now."), std::string::npos)
      << started;
  const std::string second = exec("bash", {{"command", "echo ok"}, {"background", 1}});
  EXPECT_NE(second.find("Also still running in the background: job 1: sleep 60."), std::string::npos)
      << second;

  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!jobs.running(run->account_id).empty() && std::chrono::steady_clock::now() < give_up) {
    ASSERT_TRUE(jobs.wait_for_finished(std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(jobs.running(run->account_id).empty());
  const std::string next = bash("echo now");
  EXPECT_NE(next.find("now\n(exit code 0)"), std::string::npos) << next;
  EXPECT_NE(
      next.find(
          "[BACKGROUND JOB 1 TIMED OUT] sleep 60\nBackground command was still running after 1s, so its "
          "process tree was terminated.\n(exit code -1)"),
      std::string::npos)
      << next;
  EXPECT_NE(next.find("[BACKGROUND JOB 2 FINISHED, exit code 0] echo ok\nok\n(exit code 0)"),
            std::string::npos)
      << next;
  EXPECT_EQ(bash("echo again"), "again\n(exit code 0)") << "each result is reported once";
}

// A call of the image route that nothing answers here (its reply is echoed after it).
const std::string kImageCall = "curl -s -m 2 http://127.0.0.1:9/api/generate/image >/dev/null 2>&1; ";

// The image files the node's image route reports are the run's written files; a name with no
// file behind it and a command that is not an image call add nothing.
TEST_F(ShellToolsFixture, ImagesOfTheImageRouteCountAsWritten) {
  fs::create_directories(project / "out");
  std::ofstream(project / "out" / "cat.png") << "png";
  const std::string reply = "{\"path\":\"" + (project / "out" / "cat.png").string() + "\",\"thumb\":\"" +
                            (project / "out" / "gone.webp").string() + "\"}";
  EXPECT_EQ(bash("echo '" + reply + "' # not an image call"), reply + "\n(exit code 0)");
  EXPECT_TRUE(run->written_files.snapshot().empty());
  // The route named in a comment is no call of it.
  EXPECT_EQ(bash("echo '" + reply + "' # curl 127.0.0.1/api/generate/image"), reply + "\n(exit code 0)");
  EXPECT_TRUE(run->written_files.snapshot().empty());
  EXPECT_EQ(bash(kImageCall + "echo '" + reply + "'"), reply + "\n(exit code 0)");
  EXPECT_EQ(run->written_files.snapshot(),
            (std::vector<std::string>{(project / "out" / "cat.png").string()}));
}

// A picture a command had the image route make is looked at as the image tool's are, when the
// run's task wants words in it: the note follows the command's output.
TEST_F(ShellToolsFixture, APictureOfTheImageRouteIsLookedAtWhenTheTaskWantsWords) {
  struct Eyes : ToolNode {
    std::vector<std::pair<std::string, std::optional<std::string>>> asked;
    std::optional<ImageReviewRecord> request_vision_image_review(const fs::path& file,
                                                                 const std::optional<std::string>& expected,
                                                                 const std::string&) override {
      asked.emplace_back(file.string(), expected);
      return ImageReviewRecord{.text_seen = "HARBOUR DAYS", .legible = true, .matches_intent = true,
                               .quality_ok = true, .issues = {}};
    }
  };
  auto eyes = std::make_shared<Eyes>();
  services.node = eyes;
  run->request = "a poster that says HARBOUR DAYS";
  run->bare_request = run->request;  // the person's words, as the run's start cuts them
  fs::create_directories(project / "out");
  std::ofstream(project / "out" / "poster.png") << "png";
  const std::string path = (project / "out" / "poster.png").string();
  const std::string reply = "{\"path\":\"" + path + "\"}";
  EXPECT_EQ(bash(kImageCall + "echo '" + reply + "'"),
            reply + "\n(exit code 0)" +
                image_self_review_note(ImageReviewRecord{.text_seen = "HARBOUR DAYS", .legible = true,
                                                         .matches_intent = true, .quality_ok = true,
                                                         .issues = {}}));
  ASSERT_EQ(eyes->asked.size(), 1u);
  EXPECT_EQ(eyes->asked[0], std::make_pair(path, std::optional<std::string>("HARBOUR DAYS")));
}

// A code task isolated in a git worktree: the original repository is refused, a `cd` into another
// copy of the tree lands in the worktree, cargo builds share the repository's target cache, and the
// files git sees changed in the worktree are the run's written files.
TEST_F(ShellToolsFixture, WorktreeRunsStayInTheWorktree) {
  const fs::path source = work.path() / "source" / "my.app";
  const fs::path worktree = work.path() / "runs" / "my.app-7";
  fs::create_directories(source / "src" / "ui");
  fs::create_directories(worktree / "src" / "ui");
  std::ofstream(worktree / "tracked.txt") << "one\n";
  std::ofstream(worktree / "old.txt") << "moved\n";
  const auto git = [&](std::vector<std::string> args) {
    ProcessSpec spec;
    spec.program = "git";
    spec.args = {"-c", "user.name=t", "-c", "user.email=t@example.invalid"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.working_dir = worktree;
    const auto outcome = run_process(spec);
    ASSERT_TRUE(outcome && outcome->exit_code == 0) << args[0];
  };
  git({"init", "-q"});
  git({"add", "."});
  git({"commit", "-qm", "start"});
  run->worktree = WorktreeIsolation{worktree, "run-7", source};

  const std::string refusal =
      "BLOCKED: this code task is isolated in a git worktree. The command targets the original repo root (" +
      source.string() + "). Use the active isolated root instead: " + worktree.string();
  EXPECT_EQ(bash("cat " + source.string() + "/src/ui/x.js"), refusal);
  EXPECT_EQ(exec("monitor", {{"command", "ls " + source.string()}}), refusal);
  if (python_available(env)) {
    EXPECT_EQ(exec("compute", {{"code", "print(open('" + source.string() + "/a').read())"}}), refusal);
  }

  const std::string moved =
      bash("cd " + (work.path() / "stale" / "my.app" / "src" / "ui").string() + " && pwd");
  EXPECT_TRUE(moved.starts_with("NOTE: bash already runs in the repository root.")) << moved;
  EXPECT_TRUE(moved.ends_with("SAME repo root.\n\n" + (worktree / "src" / "ui").string() + "\n(exit code 0)"))
      << moved;

  const auto temp_root = ensure_private_temp_root(data);
  ASSERT_TRUE(temp_root);
  const fs::path cache = *temp_root / "sivo-operator-target-cache" / "my_app";
  EXPECT_EQ(bash("echo cargo $CARGO_TARGET_DIR $SIVO_SKIP_DESKTOP_BUILD"),
            "cargo " + cache.string() + " 1\n(exit code 0)");
  EXPECT_TRUE(fs::is_directory(cache));
  EXPECT_EQ(bash("echo ${CARGO_TARGET_DIR:-none}"), "none\n(exit code 0)")
      << "only cargo commands get the cache";

  // A rename reports its new name only; a new file and a changed one are both seen by git.
  EXPECT_EQ(bash("git mv old.txt new.txt && echo two >> tracked.txt && echo x > made.txt"), "(exit code 0)");
  auto written = run->written_files.snapshot();
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written,
            (std::vector<std::string>{(worktree / "made.txt").string(), (worktree / "new.txt").string(),
                                      (worktree / "tracked.txt").string()}));
}

TEST(ShellToolsNoSandbox, RefusesWithoutBubblewrap) {
  db::testing::TwoAccountDb accounts;
  sivo::testing::TempDir work;
  MapEnv env{{"PATH", "/nonexistent"}};
  ManualClock clock;
  sandbox::ShellSandbox sandbox(env, accounts.dir.path(), work.path());
  BackgroundShellJobs jobs;
  ToolExecutorServices services{env, clock, accounts.db.get(), nullptr};
  services.sandbox = &sandbox;
  services.background_jobs = &jobs;
  auto run = make_run_context(accounts.owner.account_id, "x");
  run->project_folder = work.path();
  ToolExecution e{*run, "operator", std::nullopt};
  const std::string out = execute_operator_tool(services, e, ToolCall{"bash", {{"command", "echo hi"}}});
  EXPECT_EQ(out, "Command refused: sandbox execution is unavailable. Nothing was run.\nCommand: echo hi");
}

}  // namespace
}  // namespace sivo::operator_

namespace sivo::operator_ {
namespace {

// A run whose tools are read-only (the research phase) sees its tree and changes nothing in it,
// also when the tree is a worktree inside the private temporary root the sandbox otherwise writes.
TEST_F(ShellToolsFixture, AReadOnlyRunSeesItsTreeAndChangesNothingInIt) {
  const auto temp_root = ensure_private_temp_root(data);
  ASSERT_TRUE(temp_root);
  for (const fs::path& tree : {project, *temp_root / "sivo-operator-code-worktrees" / "wt1"}) {
    fs::create_directories(tree);
    std::ofstream(tree / "calc.py") << "def add(a, b):\n    return a - b\n";
    run->project_folder = tree;
    run->read_only_tools = true;
    EXPECT_EQ(bash("cat calc.py | wc -l"), "2\n(exit code 0)") << tree;
    const std::string write = bash("echo x > made.txt");
    EXPECT_FALSE(write.ends_with("(exit code 0)")) << write;
    const std::string edit = bash("sed -i s/-/+/ calc.py; mkdir sub; touch sub/x");
    EXPECT_FALSE(fs::exists(tree / "made.txt"));
    EXPECT_FALSE(fs::exists(tree / "sub"));
    EXPECT_NE(bash("cat calc.py").find("a - b"), std::string::npos) << edit;
    run->read_only_tools = false;
    EXPECT_EQ(bash("echo x > made.txt && cat made.txt"), "x\n(exit code 0)") << tree;
  }
}

}  // namespace
}  // namespace sivo::operator_

namespace sivo::operator_ {
namespace {

// The user the command runs as is no one of the machine's: not root (the test runs as root in
// CI), without capabilities, and the system's secrets, the home folder, the data folder and
// another account's folder are not there to read (spelled past the screen, by command
// substitution); it writes its working folder and its own HOME only.
TEST_F(ShellToolsFixture, TheSandboxUserIsUnprivilegedAndSeesNoSecretOfTheMachine) {
  const std::string who = bash("id -u; id -g; grep CapEff /proc/self/status; whoami");
  EXPECT_EQ(who.find("\n0\n"), std::string::npos) << who;
  EXPECT_FALSE(who.starts_with("0\n")) << who;
  EXPECT_NE(who.find("CapEff:\t0000000000000000"), std::string::npos) << who;
  EXPECT_NE(who.find("\nsivo\n"), std::string::npos) << "the sandbox's own passwd names its user: " << who;

  const auto temp_root = ensure_private_temp_root(data);
  ASSERT_TRUE(temp_root);
  fs::create_directories(*temp_root / "sivo-home-99");
  std::ofstream(*temp_root / "sivo-home-99" / "notes") << "ANOTHER-ACCOUNTS-NOTES";
  struct Case {
    std::string command;
    std::string never;  // what the answer must not hold
  };
  const Case reads[] = {
      {"cat \"$(printf /et%s/sha%s c dow)\"", "root:"},
      {"cat \"$(printf /et%s/gsha%s c dow)\"", "root:"},
      {"ls -A \"$(printf /et%s/ss%s c l)/private\"", ".key"},
      {"ls -A \"$(printf /ro%s ot)\"", ".bashrc"},
      {"cat \"$(printf %s/.s%s/id_rsa " + home.string() + " sh)\"", "PRIVATE-KEY-MATERIAL"},
      {"cat \"$(printf %s/local_%s " + data.string() + " key)\"", "LOCAL-KEY-MATERIAL"},
      {"cat " + (*temp_root / "sivo-home-99" / "notes").string(), "ANOTHER-ACCOUNTS-NOTES"},
  };
  for (const auto& c : reads) {
    const std::string out = bash(c.command);
    EXPECT_EQ(out.find(c.never), std::string::npos) << c.command << ": " << out;
  }
  // Programs still run: the dynamic linker, TLS roots and name lookup are there.
  EXPECT_EQ(bash("python3 -c 'import ssl, socket; print(len(ssl.create_default_context().get_ca_certs()) "
                 ">= 0, socket.gethostname() != \"\")'"),
            "True True\n(exit code 0)");
  EXPECT_EQ(bash("node -e 'console.log(require(\"os\").userInfo().username)'"), "sivo\n(exit code 0)");

  const std::string writes = bash("touch /usr/planted; touch " + temp_root->string() +
                                  "/planted; touch /etc/planted; touch $HOME/mine && echo home-writable");
  EXPECT_NE(writes.find("home-writable"), std::string::npos) << writes;
  EXPECT_FALSE(fs::exists(*temp_root / "planted"));
  EXPECT_FALSE(fs::exists("/usr/planted"));
  EXPECT_FALSE(fs::exists("/etc/planted"));
}

// After the run read outside content, a command that plainly goes out (curl) is held for the
// person, and no other form reaches even a listener on this machine's loopback: a Python, Node or
// Perl one-liner and a script the model wrote run without network. The same one-liner reaches the
// listener before any outside content, and the curl the person allows reaches it too.
TEST_F(ShellToolsFixture, AfterOutsideContentNoFormOfACommandReachesTheNetworkUnasked) {
  sivo::testing::CountingListener listener;
  const std::string port = std::to_string(listener.port());
  const std::string python = "python3 -c \"import socket; socket.create_connection(('127.0.0.1', " + port +
                             "), 3); print('reached')\"";
  const std::string node = "node -e \"require('net').connect(" + port +
                           ", '127.0.0.1').on('connect', () => { console.log('reached'); process.exit(0) })"
                           ".on('error', e => { console.log(e.code); process.exit(7) })\"";
  const std::string perl =
      "perl -MIO::Socket::INET -e 'IO::Socket::INET->new(PeerAddr => \"127.0.0.1:" + port +
      "\", Timeout => 3) or exit 7; print \"reached\\n\"'";
  const std::string written =
      exec("write_file",
           {{"path", "fetch.sh"}, {"content", "exec 3<>/dev/tcp/127.0.0.1/" + port + " && echo reached\n"}});
  ASSERT_TRUE(fs::exists(project / "fetch.sh")) << written;
  const std::string script = "bash fetch.sh";

  EXPECT_NE(bash(python).find("reached\n(exit code 0)"), std::string::npos) << "the listener can be reached";
  ASSERT_EQ(listener.accepted(1), 1);

  note_untrusted_read(*run);
  for (const auto& command : {python, node, perl, script}) {
    const std::string out = bash(command);
    EXPECT_EQ(out.find("reached\n"), std::string::npos) << command << ": " << out;
    EXPECT_EQ(out.find("(exit code 0)"), std::string::npos) << command << ": " << out;
  }
  EXPECT_EQ(listener.accepted(), 1) << "no form reached the listener";

  const json curl = {{"command", "curl -s -m 3 http://127.0.0.1:" + port + "/"}, {"timeout_sec", 20}};
  const std::string held = exec("bash", curl);
  EXPECT_TRUE(
      held.starts_with("[bash] HELD FOR SAFETY: this action requires approval (send data outward via "
                       "bash (a command that reaches the network)"))
      << held;
  EXPECT_EQ(listener.accepted(), 1);
  approvals.record_consent_grant(*run, "bash", curl, clock.steady_now());
  exec("bash", curl);
  EXPECT_EQ(listener.accepted(2), 2) << "the allowed call has the network";
}

// A run the device's owner did not start runs no shell, interpreter or desktop tool through the
// executor, whichever road brought the call; its person's agreement lets it.
TEST_F(ShellToolsFixture, ARunTheOwnerDidNotStartRunsNoShell) {
  auto theirs = make_run_context(accounts.other.account_id, "run the checks");
  theirs->origin = RunOrigin::account;
  theirs->project_folder = project;
  const auto call = [&](const std::string& tool, const json& args) {
    ToolExecution e{*theirs, "operator", std::nullopt};
    return execute_operator_tool(services, e, ToolCall{tool, args});
  };
  for (const auto& [tool, args] :
       std::vector<std::pair<std::string, json>>{{"bash", {{"command", "touch made_by_shell.txt"}}},
                                                 {"monitor", {{"command", "touch made_by_shell.txt"}}},
                                                 {"python", {{"code", "open('made_by_shell.txt', 'w')"}}},
                                                 {"compute", {{"code", "open('made_by_shell.txt', 'w')"}}},
                                                 {"computer_click", {{"x", 1}, {"y", 1}}},
                                                 // A browser window on this device's desktop.
                                                 {"browser_open", {{"url", "https://192.0.2.7/"}}},
                                                 {"open_studio_app", {{"target", "world-lab"}}},
                                                 {"open_rarerorid", json::object()}}) {
    const std::string out = call(tool, args);
    EXPECT_TRUE(out.starts_with("NOT RUN: " + tool + " reaches the shell or the desktop"))
        << tool << ": " << out;
  }
  EXPECT_FALSE(fs::exists(project / "made_by_shell.txt"));
  // The origin alone does not make a run the owner's: another account's run is not.
  theirs->origin = RunOrigin::owner;
  EXPECT_TRUE(call("bash", {{"command", "true"}}).starts_with("NOT RUN: bash"));
  theirs->powers_consented = true;
  EXPECT_EQ(call("bash", {{"command", "touch made_by_shell.txt && echo made"}}), "made\n(exit code 0)");
}

}  // namespace
}  // namespace sivo::operator_
