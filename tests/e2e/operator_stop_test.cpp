// Stopping operator work through the built binary, while the work really runs: a cancelled run
// whose browser check (Chromium on a page that never finishes loading) or sandboxed shell step (a
// long sleep) is running leaves no process behind; SIGTERM during a long shell step ends the node
// within the stop time the README promises, with the step's processes gone; a node killed outright
// in the middle of a run marks the run's session interrupted when it starts again on the same data
// folder; and a provider that never answers holds neither a cancel nor a stop.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/testing/stub_http_server.h"
#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Lane = operator_::testing::ScriptedOperatorLane;

// The README's stop time: a stopped node is gone within five seconds.
constexpr auto kStopTime = 5s;

// The processes of this user, other than `except`, whose command line holds `marker`.
std::vector<pid_t> processes_mentioning(const std::string& marker, pid_t except = 0) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid() || pid == except) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    // A process may end while it is read: its command line is then empty.
    std::string line;
    const int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
      line.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    if (line.find(marker) != std::string::npos) found.push_back(pid);
  }
  return found;
}

// The command lines of those processes, one a line, for a failure's message.
std::string command_lines(const std::vector<pid_t>& pids) {
  std::string out;
  for (const pid_t pid : pids) {
    std::string line = command_output("tr '\\0' ' ' < /proc/" + std::to_string(pid) + "/cmdline");
    out += std::to_string(pid) + ": " + line.substr(0, 240) + "\n";
  }
  return out;
}

// The node's children, less the embedding program it keeps running for its memory (started by
// the first text it embeds, a run's included, and kept like its lanes).
std::set<std::string> child_pids(pid_t parent) {
  std::set<std::string> out;
  for (const auto& [pid, args] : child_processes(parent))
    if (!is_kept_embedding_program(args)) out.insert(pid);
  return out;
}

// What a run's decisions read: a small interactive web page.
json page_read() {
  return {{"makes", "web_page"},      {"interactive", true}, {"changes_files", true},
          {"needs_tools", true},      {"how_much", "small"}, {"answerable_from_the_message_alone", false},
          {"say", "I made the page."}};
}

// A sleep no other test's command line holds, of this process or another run beside it: the
// fractional digits are this process's id at a fixed width and a count of the calls, so one
// marker is never a part of another.
std::string unique_sleep() {
  static std::atomic<unsigned> calls{0};
  return fmt::format("sleep 300.{:09}{:03}", ::getpid(), calls.fetch_add(1) % 1000);
}

// The page the run writes first (the first turn of a missing page only writes); `script` is its
// script.
std::string page(const std::string& script) {
  return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta "
         "charset=\"utf-8\">\n<title>Tally</title>\n</head>\n"
         "<body>\n<h1>Tally</h1>\n<button id=\"add\">Add one</button>\n<p id=\"count\">0</p>\n<script>\n" +
         script + "\n</script>\n</body>\n</html>\n";
}
const std::string kCounting =
    "let n = 0;\ndocument.getElementById('add').addEventListener('click', () => {\n  n += 1;\n"
    "  document.getElementById('count').textContent = String(n);\n});";

// A node on a scripted lane whose kernel makes the given calls, one a turn.
struct StopNode {
  explicit StopNode(std::vector<json> calls, std::map<std::string, std::string> more = {})
      : lane("scripted", turns_of(std::move(calls)), page_read()) {
    lane.set_context_size(32768);
    env = operator_node_env(data, port, lane.port());
    env["SIVO_OPERATOR_STOP_WAIT_SECS"] = "5";
    env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
    env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
    // Each browser check is a probe of its own, so a browser left after the run is the run's.
    env["SIVO_DISABLE_PERSISTENT_VERIFIER"] = "1";
    for (auto& [k, v] : more) env[k] = v;
    start();
  }
  static std::vector<json> turns_of(std::vector<json> calls) {
    std::vector<json> turns;
    for (size_t i = 0; i < calls.size(); ++i)
      turns.push_back(
          Lane::turn({Lane::tool_call("c" + std::to_string(i), calls[i]["name"], calls[i]["args"])}));
    return turns;
  }
  void start() {
    node = std::make_unique<NodeProcess>(env, work.path());
    if (!node->wait_for_line("[Sivo Server] Headless node running", 30s)) return;
    owner = sign_in_owner_and_guest(port, node->output()).owner;
  }
  // The task as a queued job, or as the named session `session` when one is given.
  std::pair<int, json> queue(const std::string& model = "scripted", const std::string& session = "") const {
    json body = {{"task", "make a tally page index.html: a button that adds one to the count shown under it"},
                 {"model", model}};
    if (!session.empty()) body["session_id"] = session;
    return OperatorNode{port}.call("POST", "/api/operator", owner, body.dump());
  }
  json status(uint64_t job) const {
    return OperatorNode{port}.call("GET", "/api/operator/status?job=" + std::to_string(job), owner).second;
  }

  TempDir work;
  fs::path data = work.path() / "data";
  uint16_t port = free_port();
  Lane lane;
  std::map<std::string, std::string> env;
  std::unique_ptr<NodeProcess> node;
  std::string owner;
};

// One call of a turn. A page build is offered the shell only once a tool search found it, so a
// shell step is preceded by that search.
json call(const std::string& name, json args) { return {{"name", name}, {"args", std::move(args)}}; }

// A cancel that comes while the run's browser check or its shell step is running ends them: no
// process of theirs is left, and the node has no child the run did not find it with. A named
// session's cancel route ends its shell step the same way.
TEST(OperatorStop, ACancelledRunWhoseBrowserCheckOrShellStepRunsLeavesNoChild) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  const std::string sleep = unique_sleep();
  struct Case {
    const char* name;
    std::vector<json> calls;
    // What the command lines of the running work hold; empty: the node's private temporary folder,
    // where every browser probe runs.
    std::string marker;
    // A named session, cancelled through its own route, instead of a queued job.
    const char* session = nullptr;
  } const cases[] = {
      // The page never finishes loading: the run's look at it in Chromium goes on until stopped.
      {"browser check", {call("write_file", {{"path", "index.html"}, {"content", page("for (;;) {}")}})}, ""},
      {"shell step",
       {call("write_file", {{"path", "index.html"}, {"content", page(kCounting)}}),
        call("tool_search", {{"query", "bash"}}), call("bash", {{"command", sleep}})},
       sleep.substr(6)},
      {"named session's shell step",
       {call("write_file", {{"path", "index.html"}, {"content", page(kCounting)}}),
        call("tool_search", {{"query", "bash"}}), call("bash", {{"command", sleep}})},
       sleep.substr(6),
       "stop-session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopNode n(c.calls);
    ASSERT_FALSE(n.owner.empty()) << n.node->output();
    const std::string marker = c.marker.empty() ? (n.data / "tmp").string() : c.marker;
    const std::set<std::string> children_before = child_pids(n.node->pid());
    const auto queued = n.queue("scripted", c.session ? c.session : "");
    ASSERT_EQ(queued.first, 200) << queued.second;
    ASSERT_TRUE(wait_until([&] { return !processes_mentioning(marker, n.node->pid()).empty(); }, 90s))
        << "the work never started: " << n.node->output();
    // The browser runs (node and Chromium) or the sandboxed shell does.
    std::this_thread::sleep_for(1s);
    ASSERT_FALSE(processes_mentioning(marker, n.node->pid()).empty()) << n.node->output();
    ASSERT_NE(child_pids(n.node->pid()), children_before) << "the run's work is a child of the node";

    const OperatorNode on{n.port};
    const auto cancelled =
        c.session ? on.call("POST", std::string("/api/operator/sessions/") + c.session + "/cancel", n.owner)
                  : on.call("POST", "/api/operator/cancel", n.owner);
    ASSERT_EQ(cancelled.first, 200) << cancelled.second;
    EXPECT_EQ(cancelled.second["status"], c.session ? "cancelling" : "cancelled") << cancelled.second;
    EXPECT_TRUE(wait_until([&] { return processes_mentioning(marker, n.node->pid()).empty(); }, 10s))
        << "left running:\n"
        << command_lines(processes_mentioning(marker, n.node->pid())) << n.node->output();
    EXPECT_TRUE(wait_until([&] { return child_pids(n.node->pid()) == children_before; }, 10s))
        << "no child of the run is left";
    if (c.session) {
      json status;
      EXPECT_TRUE(wait_until(
          [&] {
            status =
                on.call("GET", std::string("/api/operator/status?session_id=") + c.session, n.owner).second;
            return status.value("status", "") == "cancelled";
          },
          20s))
          << status << n.node->output();
    } else {
      EXPECT_EQ(n.status(queued.second["job_id"]).value("job_status", ""), "cancelled");
    }
  }
}

// SIGTERM while a run's shell step sleeps ends the step and the node within the stop time.
TEST(OperatorStop, SigtermDuringALongShellStepExitsWithinTheStopTimeAndLeavesNoChild) {
  const std::string sleep = unique_sleep();
  const std::string marker = sleep.substr(6);
  StopNode n(std::vector<json>{call("write_file", {{"path", "index.html"}, {"content", page(kCounting)}}),
                               call("tool_search", {{"query", "bash"}}), call("bash", {{"command", sleep}})});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  ASSERT_EQ(n.queue().first, 200);
  ASSERT_TRUE(wait_until([&] { return !processes_mentioning(marker, n.node->pid()).empty(); }, 90s))
      << n.node->output();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(n.node->pid(), SIGTERM), 0);
  const std::optional<int> code = n.node->wait_exit(kStopTime);
  ASSERT_TRUE(code.has_value()) << "still running " << kStopTime.count() << " s after SIGTERM\n"
                                << n.node->output();
  EXPECT_EQ(*code, 0) << n.node->output();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kStopTime);
  // The node reaped the sandbox's outer process before it exited; the kernel ends the processes
  // inside (their parent's death signal, then their namespace's end) as soon as they next run,
  // which a loaded machine can put off for a while. A step left running would sleep on for five
  // minutes, far past this bound.
  EXPECT_TRUE(wait_until([&] { return processes_mentioning(marker).empty(); }, 10s))
      << "the shell step outlived the node:\n"
      << command_lines(processes_mentioning(marker));
}

// A node killed outright in the middle of a run leaves its session row running; the next start on
// the same data folder marks it interrupted and closes its conversation's run.
TEST(OperatorStop, ASessionLeftRunningByAKilledNodeIsInterruptedAtTheNextStart) {
  const std::string sleep = unique_sleep();
  const std::string marker = sleep.substr(6);
  StopNode n(std::vector<json>{call("write_file", {{"path", "index.html"}, {"content", page(kCounting)}}),
                               call("tool_search", {{"query", "bash"}}), call("bash", {{"command", sleep}})});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  ASSERT_EQ(n.queue().first, 200);
  ASSERT_TRUE(wait_until([&] { return !processes_mentioning(marker, n.node->pid()).empty(); }, 90s))
      << n.node->output();
  const fs::path db_file = n.data / "sivora.db";
  const std::vector<std::string> sessions = read_node_column(db_file, "SELECT id FROM operator_sessions");
  ASSERT_EQ(sessions.size(), 1u);
  const std::string session = sessions[0];
  const auto status_of = [&] {
    return read_node_column(db_file, "SELECT status FROM operator_sessions WHERE id = '" + session + "'");
  };
  EXPECT_EQ(status_of(), std::vector<std::string>{"running"});
  ASSERT_EQ(::kill(n.node->pid(), SIGKILL), 0);
  ASSERT_TRUE(n.node->wait_exit(10s).has_value());
  // What the killed node's shell step left is ended here, as its parent's death would.
  for (const pid_t pid : processes_mentioning(marker)) ::kill(pid, SIGKILL);
  EXPECT_EQ(status_of(), std::vector<std::string>{"running"}) << "nothing closed it on the way out";

  n.port = free_port();
  n.env["SIVO_SERVER_PORT"] = std::to_string(n.port);
  n.node.reset();
  n.node = std::make_unique<NodeProcess>(n.env, n.work.path());
  // The server repairs what the last process left before it listens; the start's own line may
  // come before that.
  ASSERT_TRUE(n.node->wait_for_line("[Sivo Server] Listening on", 30s)) << n.node->output();
  EXPECT_EQ(status_of(), std::vector<std::string>{"interrupted"}) << n.node->output();
  const std::vector<std::string> closing =
      read_node_column(db_file, "SELECT payload FROM operator_events WHERE session_id = '" + session +
                                    "' AND event_type = 'op_run_finished'");
  ASSERT_EQ(closing.size(), 1u);
  const json event = json::parse(closing[0], nullptr, false);
  EXPECT_EQ(event.value("status", ""), "interrupted") << closing[0];
  EXPECT_EQ(event.value("finalized", false), true) << closing[0];
}

// A provider that takes the request and never answers.
class HangingProvider {
 public:
  HangingProvider()
      : server_([this](const testing::StubRequest& req, testing::StubConnection& conn) {
          if (req.method != "POST") {
            conn.send_response(200, "application/json", R"({"data":[{"id":"m1"}]})");
            return;
          }
          held_.fetch_add(1);
          conn.wait_release();
          released_.fetch_add(1);
        }) {}
  uint16_t port() const { return server_.port(); }
  int held() const { return held_.load(); }
  int released() const { return released_.load(); }

 private:
  std::atomic<int> held_{0};
  std::atomic<int> released_{0};
  testing::StubHttpServer server_;
};

// A run whose model is a provider that never answers: a cancel ends the provider call at once (the
// connection is dropped and the job is cancelled), and so does the node's stop.
TEST(OperatorStop, AHungProviderCallEndsAtOnceOnACancelAndOnAStop) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "cancel");
    HangingProvider provider;
    StopNode n(std::vector<json>{});
    ASSERT_FALSE(n.owner.empty()) << n.node->output();
    const auto saved = OperatorNode{n.port}.call("POST", "/api/providers", n.owner,
                                                 stand_in_provider_body(provider.port(), "sk-x"));
    ASSERT_EQ(saved.first, 200) << saved.second;
    const auto queued = n.queue("standin/m1");
    ASSERT_EQ(queued.first, 200) << queued.second;
    ASSERT_TRUE(wait_until([&] { return provider.held() > 0; }, 60s)) << n.node->output();
    const auto asked = std::chrono::steady_clock::now();
    if (stop) {
      ASSERT_EQ(::kill(n.node->pid(), SIGTERM), 0);
      const std::optional<int> code = n.node->wait_exit(kStopTime);
      ASSERT_TRUE(code.has_value()) << "still running after SIGTERM\n" << n.node->output();
      EXPECT_EQ(*code, 0);
    } else {
      const auto cancelled = OperatorNode{n.port}.call("POST", "/api/operator/cancel", n.owner);
      EXPECT_EQ(cancelled.second["status"], "cancelled") << cancelled.second;
    }
    EXPECT_TRUE(wait_until([&] { return provider.released() == provider.held(); }, 3s))
        << "the provider call was not dropped\n"
        << n.node->output();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kStopTime);
  }
}

}  // namespace
}  // namespace sivo::e2e
