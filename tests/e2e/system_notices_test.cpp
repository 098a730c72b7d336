// The system and notice routes through the built binary: the process list puts a busy child
// first, one program runs for the owner with no shell and no process left past its limit, a
// notice a client sends reaches the desktop's notification daemon (dunst on a display and session
// bus of the test's own) and the owner's list but no other account's, and the list keeps the
// newest 100.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "node_harness.h"
#include "x_display.h"

namespace sivo::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

struct SystemNode {
  TempDir work;
  uint16_t port = free_port();
  std::unique_ptr<NodeProcess> node;
  std::string key;
  TwoAccountTokens tokens;

  bool start(std::map<std::string, std::string> more = {}) {
    fs::create_directories(work.path() / "home");
    more.emplace("HOME", (work.path() / "home").string());
    node = std::make_unique<NodeProcess>(headless_node_env(work.path() / "data", port, 0, more), work.path());
    if (!node->wait_for_line("[Sivo Server] Headless node running", 30s)) return false;
    key = read_local_key(work.path() / "data");
    tokens = sign_in_owner_and_guest(port, node->output());
    return !key.empty() && !tokens.owner.empty() && !tokens.guest.empty();
  }

  // A request as the owner (the local key), or with a bearer token when one is given, or with no
  // credential at all when `token` is "-".
  std::pair<int, json> call(const std::string& method, const std::string& path, const std::string& token = "",
                            const std::string& body = "", std::chrono::milliseconds limit = 20s) const {
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
    if (token.empty())
      headers.emplace_back("X-Sivo-Local-Key", key);
    else if (token != "-")
      headers.emplace_back("Authorization", "Bearer " + token);
    auto reply = body.empty() && method == "GET"
                     ? http_request(port, method, path, headers, limit)
                     : http_send(port, method, path, headers, body.empty() ? "{}" : body, limit);
    if (!reply) return {0, json()};
    json parsed = json::parse(reply->body, nullptr, false);
    if (parsed.is_discarded()) parsed = reply->body;
    return {reply->status, parsed};
  }
};

// A child of the test that keeps four processors busy until it is ended.
struct BusyChild {
  pid_t pid = -1;
  explicit BusyChild(int threads) {
    pid = ::fork();
    if (pid == 0) {
      std::atomic<bool> forever{true};
      std::vector<std::thread> spinners;
      for (int i = 0; i < threads; ++i)
        spinners.emplace_back([&] {
          volatile uint64_t n = 0;
          while (forever.load(std::memory_order_relaxed)) n = n + 1;
        });
      for (auto& t : spinners) t.join();
      ::_exit(0);
    }
  }
  ~BusyChild() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Processes whose command line holds `needle`.
std::vector<pid_t> processes_with_argument(const std::string& needle) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while its command line is read fails the read, which the stream's
    // insertion into another stream takes as an empty text instead of throwing.
    const std::string cmdline = read_file_bytes(entry.path() / "cmdline");
    if (cmdline.find(needle) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

std::string machine_hostname() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

TEST(SystemRoutes, TheProcessListPutsABusyChildFirstWithPidsAsText) {
  SystemNode n;
  ASSERT_TRUE(n.start()) << (n.node ? n.node->output() : "");
  auto [status, machine] = n.call("GET", "/system", n.tokens.owner);
  ASSERT_EQ(status, 200) << machine;
  EXPECT_EQ(machine["ok"], true);
  EXPECT_GT(machine["system"]["cpu_count"].get<int>(), 0) << machine;
  EXPECT_GT(machine["system"]["total_ram_mb"].get<int>(), 0) << machine;
  EXPECT_TRUE(machine["system"]["cpu_percent"].is_number()) << machine;
  EXPECT_EQ(n.call("GET", "/system/processes", "-").first, 401) << "nobody unsigned reads the process table";

  // Six spinning threads beside one: the scheduler shares the cores by thread, so however loaded
  // the machine is, the six get several times the one's time, and a share that sums a process's
  // threads (rather than reading one of them, or stopping at one core) shows it.
  BusyChild busy(6);
  BusyChild single(1);
  ASSERT_GT(busy.pid, 0);
  ASSERT_GT(single.pid, 0);
  std::this_thread::sleep_for(300ms);
  auto [listed_status, listed] = n.call("GET", "/system/processes", n.tokens.owner);
  ASSERT_EQ(listed_status, 200) << listed;
  const json& processes = listed["processes"];
  ASSERT_TRUE(processes.is_array() && !processes.empty()) << listed;
  EXPECT_LE(processes.size(), 200u);
  EXPECT_EQ(listed["count"], processes.size());
  // The busy child is listed, and the list runs busiest first (checked below): on a shared machine
  // only a process at least as busy (another test's engine, a compiler) may stand before it.
  const auto row_of = [&](pid_t pid) {
    return std::find_if(processes.begin(), processes.end(),
                        [&](const json& row) { return row["pid"] == std::to_string(pid); });
  };
  const auto busy_row = row_of(busy.pid);
  const auto single_row = row_of(single.pid);
  ASSERT_NE(busy_row, processes.end()) << listed;
  ASSERT_NE(single_row, processes.end()) << listed;
  EXPECT_LT(busy_row - processes.begin(), single_row - processes.begin()) << *busy_row << *single_row;
  EXPECT_GT((*single_row)["cpu_percent"].get<double>(), 0.0) << *single_row;
  EXPECT_GT((*busy_row)["cpu_percent"].get<double>(), 2.5 * (*single_row)["cpu_percent"].get<double>())
      << *busy_row << *single_row;
  EXPECT_TRUE((*busy_row)["memory_bytes"].is_number_unsigned());
  for (size_t i = 1; i < processes.size(); ++i)
    ASSERT_LE(processes[i]["cpu_percent"].get<double>(), processes[i - 1]["cpu_percent"].get<double>());
}

// The machine summary names the browser's debugging port from the integration settings (a whole
// number not below 0, else 9222) and how the device is reached from outside, never with the
// tunnel's token.
TEST(SystemRoutes, TheMachineSummaryCarriesTheBrowserPortAndTheDomainWithoutItsToken) {
  SystemNode n;
  ASSERT_TRUE(n.start()) << (n.node ? n.node->output() : "");
  const fs::path db_file = n.work.path() / "data" / "sivora.db";
  ASSERT_TRUE(write_node_setting(db_file, 1, "domain_settings",
                                 R"({"method":"tunnel","domain":"me.example","cf_token":"secret-token"})"));
  const struct {
    const char* settings;  // nullptr: no row
    int port;
  } cases[] = {
      {nullptr, 9222},
      {R"({"browser_cdp_port":9333})", 9333},
      {R"({"browser_cdp_port":"9333"})", 9222},
      {R"({"browser_cdp_port":-1})", 9222},
      {R"({"browser_cdp_port":93.5})", 9222},
  };
  for (const auto& c : cases) {
    if (c.settings) {
      ASSERT_TRUE(write_node_setting(db_file, 1, "integrations_settings", c.settings));
    }
    auto [status, machine] = n.call("GET", "/system", n.tokens.owner);
    ASSERT_EQ(status, 200) << machine;
    EXPECT_EQ(machine["computer"]["cdp_port"], c.port) << (c.settings ? c.settings : "no settings") << machine;
    EXPECT_EQ(machine["domain"]["cf_token"], "") << machine["domain"];
    EXPECT_EQ(machine["domain"]["domain"], "me.example") << machine["domain"];
    EXPECT_EQ(machine["domain"]["method"], "tunnel") << machine["domain"];
    EXPECT_EQ(machine["domain"]["sivo_url"], "https://me.example") << machine["domain"];
  }
}

TEST(SystemRoutes, OneProgramRunsForTheOwnerWithoutAShellAndNothingOutlivesItsLimit) {
  SystemNode n;
  ASSERT_TRUE(n.start()) << (n.node ? n.node->output() : "");
  auto [ran_status, ran] = n.call("POST", "/system/execute", "", json{{"command", "  hostname  "}}.dump());
  ASSERT_EQ(ran_status, 200) << ran;
  EXPECT_EQ(ran["command"], "hostname");
  EXPECT_EQ(ran["success"], true);
  EXPECT_EQ(ran["stdout"], machine_hostname());

  const struct {
    const char* who;
    std::string token;
    json body;
    int status;
    const char* error;
  } refused[] = {
      {"a shell", "", json{{"command", "sh -c id"}}, 403, "Command not allowed: sh"},
      // Programs that run another program are refused by name, and so are the arguments that make
      // an allowed one do it.
      {"env", "", json{{"command", "env id"}}, 403, "Command not allowed: env"},
      {"find -exec", "", json{{"command", "find /etc/hostname -exec id {} +"}}, 403,
       "Argument not allowed: -exec"},
      {"awk", "", json{{"command", "awk 'BEGIN { system(\"id\") }'"}}, 403, "Command not allowed: awk"},
      {"sed e", "", json{{"command", "sed -n '1e id' /etc/hostname"}}, 403, "Command not allowed: sed"},
      {"tar", "",
       json{{"command", "tar --checkpoint=1 --checkpoint-action=exec=id -cf /dev/null /etc/hostname"}}, 403,
       "Command not allowed: tar"},
      {"timeout", "", json{{"command", "timeout 5 id"}}, 403, "Command not allowed: timeout"},
      {"nohup", "", json{{"command", "nohup id"}}, 403, "Command not allowed: nohup"},
      {"setsid", "", json{{"command", "setsid sleep 30"}}, 403, "Command not allowed: setsid"},
      // An allowed name outside the system's program folders is not the system's program.
      {"a copy elsewhere", "", json{{"command", (n.work.path() / "ls").string()}}, 403, nullptr},
      {"an argument over the kernel's limit", "", json{{"command", "echo " + std::string(200 * 1024, 'a')}},
       400, "Argument too long: at most 131071 bytes"},
      {"a body over the route's limit", "", json{{"command", "echo " + std::string(300 * 1024, 'a')}}, 413,
       "Request body too large: at most 262144 bytes"},
      {"shell syntax", "", json{{"command", "hostname && id"}}, 403, "Shell metacharacters are not allowed"},
      {"an empty command beside cmd", "", json{{"command", ""}, {"cmd", "hostname"}}, 400,
       "command is required"},
      // Another account is told what a caller without a credential is told.
      {"a guest", n.tokens.guest, json{{"command", "hostname"}}, 401, nullptr},
      {"nobody", "-", json{{"command", "hostname"}}, 401, nullptr},
  };
  for (const auto& c : refused) {
    auto [status, body] = n.call("POST", "/system/execute", c.token, c.body.dump());
    EXPECT_EQ(status, c.status) << c.who << ": " << body.dump().substr(0, 300);
    if (c.error) {
      EXPECT_EQ(body["error"], c.error) << c.who;
    }
  }
  // A malformed line and a listed program this machine lacks are the caller's to mend: 400, never
  // the 500 of a fault here.
  auto [nul_status, nul] =
      n.call("POST", "/system/execute", "", json{{"command", std::string("echo a\0b", 8)}}.dump());
  EXPECT_EQ(nul_status, 400) << nul;
  EXPECT_EQ(nul["error"], "command contains a NUL byte");
  // The first of these listed programs that this machine lacks (a CI machine has no GPU tool).
  const std::vector<std::string> listed_tools = {"nvidia-smi", "sensors", "lsusb", "lspci"};
  for (const std::string& program : listed_tools) {
    bool present = false;
    for (const char* folder : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"})
      present = present || fs::exists(fs::path(folder) / program);
    if (present) continue;
    auto [missing_status, missing] = n.call("POST", "/system/execute", "", json{{"command", program}}.dump());
    EXPECT_EQ(missing_status, 400) << program << ": " << missing;
    EXPECT_EQ(missing["error"], "Cannot start " + program + ": not found among the system's programs");
    break;
  }

  // The program outruns its limit: the answer comes at the limit and the program is gone.
  const std::string marker = "30.0" + std::to_string(::getpid());
  const auto started = std::chrono::steady_clock::now();
  auto [late_status, late] =
      n.call("POST", "/system/execute", "", json{{"command", "sleep " + marker}, {"timeout", 1}}.dump());
  EXPECT_EQ(late_status, 408) << late;
  EXPECT_EQ(late["error"], "command timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(wait_until([&] { return processes_with_argument(marker).empty(); }, 5s))
      << "the program was left running past its limit";

  // The owner's device terminal: a command line through the shell, for the owner only.
  auto [shell_status, shell] =
      n.call("POST", "/api/device/shell", "", json{{"command", "printf 'a%sb' ' '"}}.dump());
  ASSERT_EQ(shell_status, 200) << shell;
  EXPECT_EQ(shell["ok"], true);
  EXPECT_EQ(shell["stdout"], "a b");
  const fs::path touched = n.work.path() / "home" / "touched";
  const json touch{{"command", "touch " + touched.string()}};
  EXPECT_EQ(n.call("POST", "/api/device/shell", "-", touch.dump()).first, 401);
  EXPECT_EQ(n.call("POST", "/api/device/shell", n.tokens.guest, touch.dump()).first, 401);
  EXPECT_FALSE(fs::exists(touched)) << "a refused caller's command ran";
}

// The owner's device terminal answers outputs trimmed, cuts long standard output at 8000 bytes,
// never inside a character, keeps standard error whole, answers a failed command with its
// outputs, and refuses an empty or destructive command line and a folder outside the workspace
// roots before anything runs.
TEST(SystemRoutes, TheDeviceTerminalBoundsItsOutputAndRefusesBeforeItRuns) {
  SystemNode n;
  ASSERT_TRUE(n.start()) << (n.node ? n.node->output() : "");
  const fs::path touched = n.work.path() / "home" / "wiped";
  const struct Case {
    const char* what;
    json body;
    json expected;  // the whole answer
  } cases[] = {
      {"longer than the bound", json{{"command", "head -c 9000 /dev/zero | tr '\\0' a"}},
       json{{"command", "head -c 9000 /dev/zero | tr '\\0' a"},
            {"ok", true},
            {"stderr", ""},
            {"stdout", std::string(8000, 'a')},
            {"truncated", true}}},
      {"exactly the bound", json{{"command", "head -c 8000 /dev/zero | tr '\\0' a"}},
       json{{"command", "head -c 8000 /dev/zero | tr '\\0' a"},
            {"ok", true},
            {"stderr", ""},
            {"stdout", std::string(8000, 'a')},
            {"truncated", false}}},
      {"a character across the bound",
       json{{"command", "head -c 7999 /dev/zero | tr '\\0' a; printf '\\303\\251z'"}},
       json{{"command", "head -c 7999 /dev/zero | tr '\\0' a; printf '\\303\\251z'"},
            {"ok", true},
            {"stderr", ""},
            {"stdout", std::string(7999, 'a')},
            {"truncated", true}}},
      {"a failing command", json{{"command", "echo out; echo err >&2; exit 1"}},
       json{{"command", "echo out; echo err >&2; exit 1"},
            {"ok", false},
            {"stderr", "err"},
            {"stdout", "out"},
            {"truncated", false}}},
      {"only spaces", json{{"command", "   "}}, json{{"error", "no command given"}, {"ok", false}}},
      {"a root wipe in capitals", json{{"command", "touch " + touched.string() + "; RM -RF /"}},
       json{{"error", "Refusing destructive root wipe command"}, {"ok", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [status, body] = n.call("POST", "/api/device/shell", "", c.body.dump());
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, c.expected);
  }
  EXPECT_FALSE(fs::exists(touched)) << "a refused command line ran";

  auto [outside_status, outside] =
      n.call("POST", "/api/device/shell", "", json{{"command", "touch wiped"}, {"cwd", "/proc"}}.dump());
  EXPECT_EQ(outside_status, 200);
  EXPECT_EQ(outside.value("command", ""), "touch wiped") << outside;
  EXPECT_EQ(outside.value("ok", true), false) << outside;
  EXPECT_FALSE(outside.value("error", "").empty()) << outside;
  EXPECT_FALSE(outside.contains("stdout")) << outside;
}

// A program of the execute route ends with the node that started it, however far off its limit.
TEST(SystemRoutes, AProgramOfTheExecuteRouteEndsWithTheNode) {
  SystemNode n;
  ASSERT_TRUE(n.start()) << (n.node ? n.node->output() : "");
  const std::string marker = "31.0" + std::to_string(::getpid());
  std::thread call([&n, &marker] {
    (void)n.call("POST", "/system/execute", "", json{{"command", "sleep " + marker}, {"timeout", 600}}.dump(),
                 30s);
  });
  const bool started = wait_until([&] { return !processes_with_argument(marker).empty(); }, 10s);
  ::kill(n.node->pid(), SIGKILL);
  (void)n.node->wait_exit(10s);
  call.join();
  ASSERT_TRUE(started) << n.node->output();
  const bool ended = wait_until([&] { return processes_with_argument(marker).empty(); }, 5s);
  for (const pid_t left : processes_with_argument(marker)) ::kill(left, SIGKILL);
  EXPECT_TRUE(ended) << "the program outlived the node";
}

// A command of the owner's device terminal ends with the node: a node killed outright takes it
// along (its parent-death signal), and a node asked to stop ends it at once, answers its caller
// that the node is stopping and exits, however far off the command's own limit is.
TEST(SystemRoutes, ADeviceTerminalCommandEndsWithTheNodeAndAStopDoesNotWaitForIt) {
  struct Case {
    const char* what;
    int signal;
  };
  const Case cases[] = {{"killed outright", SIGKILL}, {"asked to stop", SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SystemNode n;
    ASSERT_TRUE(n.start()) << (n.node ? n.node->output() : "");
    const std::string marker = "32.0" + std::to_string(::getpid()) + std::to_string(c.signal);
    std::pair<int, json> answer;
    std::thread call([&n, &marker, &answer] {
      answer = n.call("POST", "/api/device/shell", "",
                      json{{"command", "sleep " + marker}, {"timeout_secs", 120}}.dump(), 90s);
    });
    const bool started = wait_until([&] { return !processes_with_argument(marker).empty(); }, 10s);
    ::kill(n.node->pid(), c.signal);
    // Well inside the command's 120 s limit; a stop that waited for it would take that long.
    const std::optional<int> exit = n.node->wait_exit(30s);
    if (!exit) ::kill(n.node->pid(), SIGKILL);
    call.join();
    const bool ended = wait_until([&] { return processes_with_argument(marker).empty(); }, 10s);
    for (const pid_t left : processes_with_argument(marker)) ::kill(left, SIGKILL);
    ASSERT_TRUE(started) << n.node->output();
    EXPECT_TRUE(ended) << "the command outlived the node";
    ASSERT_TRUE(exit.has_value()) << "the node waited for the command\n" << n.node->output();
    if (c.signal == SIGTERM) {
      EXPECT_EQ(*exit, 0) << n.node->output();
      EXPECT_EQ(answer.first, 503) << answer.second;
      EXPECT_EQ(answer.second.value("error", ""), "the node is stopping") << answer.second;
    }
  }
}

// A session bus and dunst on a display of the test's own.
struct DesktopNotices {
  XDisplay x;
  std::unique_ptr<NodeProcess> bus;
  std::unique_ptr<NodeProcess> dunst;
  std::string bus_address;

  bool start() {
    if (!x.start("800x600x24")) return false;
    bus = std::make_unique<NodeProcess>(
        std::map<std::string, std::string>{}, x.work.path(),
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    const std::regex address(R"((unix:[^\s]+))");
    std::smatch m;
    if (!wait_until(
            [&] {
              const std::string out = bus->output();
              if (!std::regex_search(out, m, address)) return process_ended(*bus);
              bus_address = m[1].str();
              return true;
            },
            kDesktopStartLimit) ||
        bus_address.empty())
      return false;
    dunst = std::make_unique<NodeProcess>(env(), x.work.path(), std::vector<std::string>{"dunst"});
    bool answered = false;
    wait_until(
        [&] {
          answered = ctl("is-paused").find("false") != std::string::npos;
          return answered || process_ended(*dunst);
        },
        kDesktopStartLimit);
    return answered;
  }
  std::map<std::string, std::string> env() const {
    return {
        {"DISPLAY", x.display}, {"DBUS_SESSION_BUS_ADDRESS", bus_address}, {"HOME", x.work.path().string()}};
  }
  std::string ctl(const std::string& args) const {
    return command_output("DBUS_SESSION_BUS_ADDRESS=" + shell_quoted(bus_address) + " dunstctl " + args +
                          " 2>/dev/null");
  }
};

TEST(NoticeRoutes, ANoticeReachesTheDesktopAndOnlyItsOwnersList) {
  DesktopNotices desk;
  ASSERT_TRUE(desk.start()) << "no notification daemon on the test's bus";
  SystemNode n;
  auto env = desk.env();
  env.erase("HOME");
  ASSERT_TRUE(n.start(env)) << (n.node ? n.node->output() : "");

  auto [status, sent] = n.call("POST", "/system/notify", n.tokens.owner,
                               json{{"title", "Build"}, {"message", "the build of pebble is done"}}.dump());
  ASSERT_EQ(status, 200) << sent;
  ASSERT_TRUE(sent.is_object()) << sent;
  EXPECT_EQ(sent["ok"], true) << sent;
  EXPECT_EQ(sent["title"], "Build");
  (void)desk.ctl("close-all");
  EXPECT_TRUE(wait_until(
      [&] { return desk.ctl("history").find("the build of pebble is done") != std::string::npos; }, 10s))
      << desk.ctl("history");

  auto [listed_status, listed] = n.call("GET", "/api/notifications", n.tokens.owner);
  ASSERT_EQ(listed_status, 200);
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["event_type"], "system_notify");
  EXPECT_EQ(listed[0]["message"], "Build: the build of pebble is done");
  EXPECT_EQ(n.call("GET", "/api/notifications", n.tokens.guest).second, json::array())
      << "another account sees the owner's notice";
  const uint64_t id = listed[0]["id"].get<uint64_t>();
  EXPECT_EQ(
      n.call("POST", "/api/notifications/dismiss/" + std::to_string(id), n.tokens.guest).second["error"],
      "notification not found")
      << "another account dismissed the owner's notice";
  EXPECT_EQ(n.call("POST", "/system/notify", n.tokens.guest, json{{"message", "x"}}.dump()).first, 403);
  EXPECT_EQ(n.call("POST", "/system/notify", "-", json{{"message", "x"}}.dump()).first, 401);
}

// notify-send reads its arguments as options until "--"; a caller's title or message that begins
// with a dash is still shown as text, never taken as an option that changes the notice.
TEST(NoticeRoutes, ATitleThatLooksLikeAnOptionIsShownAsText) {
  DesktopNotices desk;
  ASSERT_TRUE(desk.start()) << "no notification daemon on the test's bus";
  SystemNode n;
  auto env = desk.env();
  env.erase("HOME");
  ASSERT_TRUE(n.start(env)) << (n.node ? n.node->output() : "");

  auto [status, sent] = n.call("POST", "/system/notify", n.tokens.owner,
                               json{{"title", "--urgency=critical"}, {"message", "-pebble is ready"}}.dump());
  ASSERT_EQ(status, 200) << sent;
  ASSERT_TRUE(sent.is_object()) << sent;
  EXPECT_EQ(sent["ok"], true) << sent;
  EXPECT_EQ(sent["title"], "--urgency=critical");
  (void)desk.ctl("close-all");
  EXPECT_TRUE(wait_until(
      [&] {
        const std::string history = desk.ctl("history");
        return history.find("--urgency=critical") != std::string::npos &&
               history.find("-pebble is ready") != std::string::npos;
      },
      10s))
      << desk.ctl("history");
  EXPECT_NE(desk.ctl("history").find("\"notify-send\""), std::string::npos)
      << "the notifier is given the title and message alone, so it names itself: " << desk.ctl("history");
}

TEST(NoticeRoutes, TheListKeepsTheNewestHundred) {
  SystemNode n;
  ASSERT_TRUE(n.start({{"SIVO_DESKTOP_NOTICES", "0"}})) << (n.node ? n.node->output() : "");
  std::optional<uint64_t> first_id;
  for (int i = 0; i < 101; ++i) {
    auto [status, sent] =
        n.call("POST", "/system/notify", "", json{{"body", "notice " + std::to_string(i)}}.dump());
    ASSERT_EQ(status, 200) << sent;
    ASSERT_TRUE(sent.is_object()) << sent;
    EXPECT_EQ(sent["title"], "Sivo");
    if (!first_id) {
      const json first = n.call("GET", "/api/notifications").second;
      ASSERT_TRUE(first.is_array() && !first.empty()) << first;
      first_id = first[0]["id"].get<uint64_t>();
    }
  }
  const json listed = n.call("GET", "/api/notifications").second;
  ASSERT_EQ(listed.size(), 100u);
  EXPECT_EQ(listed.front()["message"], "Sivo: notice 1");
  EXPECT_EQ(listed.back()["message"], "Sivo: notice 100");
  EXPECT_EQ(n.call("POST", "/api/notifications/dismiss/" + std::to_string(*first_id)).second["error"],
            "notification not found");
  const uint64_t last = listed.back()["id"].get<uint64_t>();
  EXPECT_EQ(n.call("POST", "/api/notifications/dismiss/" + std::to_string(last)).second["ok"], true);
  EXPECT_EQ(n.call("GET", "/api/notifications").second.size(), 99u);
  EXPECT_EQ(n.call("POST", "/api/notifications/dismiss/abc").first, 400);
}

// A lane that answers chat completions with one fixed text and counts them.
class FixedLane {
 public:
  explicit FixedLane(std::string reply)
      : reply_(std::move(reply)),
        server_([this](const sivo::testing::StubRequest& r, sivo::testing::StubConnection& c) {
          if (r.target == "/health") {
            c.send_response(200, "application/json", R"({"status":"ok"})");
            return;
          }
          if (r.target != "/v1/chat/completions") {
            c.send_response(404, "application/json", "{}");
            return;
          }
          asked_.fetch_add(1);
          {
            std::lock_guard lock(mutex_);
            last_body_ = r.body;
          }
          c.send_response(
              200, "application/json",
              json{{"choices", {{{"message", {{"role", "assistant"}, {"content", reply_}}}}}}}.dump());
        }) {}
  uint16_t port() const { return server_.port(); }
  int asked() const { return asked_.load(); }
  std::string last_body() const {
    std::lock_guard lock(mutex_);
    return last_body_;
  }

 private:
  const std::string reply_;
  std::atomic<int> asked_{0};
  mutable std::mutex mutex_;
  std::string last_body_;
  sivo::testing::StubHttpServer server_;  // last: it stops before the members its handler uses
};

// nvidia-smi as a PATH stand-in: it prints the utilisation written in `util` beside it.
fs::path gpu_stand_in(const fs::path& folder) {
  fs::create_directories(folder);
  std::ofstream(folder / "util") << "12\n";
  const fs::path tool = folder / "nvidia-smi";
  std::ofstream(tool) << "#!/bin/sh\ncat \"$(dirname \"$0\")/util\"\n";
  fs::permissions(tool, fs::perms::owner_all);
  return folder;
}

// The machine's power supplies as sysfs lists them: mains online or not, one battery.
void write_power(const fs::path& root, bool mains, int battery_pct) {
  fs::create_directories(root / "AC");
  fs::create_directories(root / "BAT0");
  std::ofstream(root / "AC" / "type") << "Mains\n";
  std::ofstream(root / "AC" / "online") << (mains ? "1\n" : "0\n");
  std::ofstream(root / "BAT0" / "type") << "Battery\n";
  std::ofstream(root / "BAT0" / "capacity") << battery_pct << "\n";
  std::ofstream(root / "BAT0" / "status") << (mains ? "Charging\n" : "Discharging\n");
}

TEST(ScreenAwareness, AGlanceIsDescribedAndOfferedOncePerGap) {
  XDisplay x;
  ASSERT_TRUE(x.start("800x600x24"));
  FixedLane vision("  The user is editing a spreadsheet of expenses.\n");
  FixedLane main_lane("Here is an idea:\n\n\"Want me to total the expenses column?\"");
  RecordingStandInProvider provider("Sure.");
  SystemNode n;
  const fs::path tools = gpu_stand_in(n.work.path() / "tools");
  // No phone reports here: the presence is this machine's power, on mains at first.
  const fs::path power = n.work.path() / "power_supply";
  write_power(power, true, 25);
  ASSERT_TRUE(n.start({{"DISPLAY", x.display},
                       {"SIVO_POWER_SUPPLY_ROOT", power.string()},
                       {"PATH", tools.string() + ":" + std::getenv("PATH")},
                       {"SIVO_LLAMA_PORT", std::to_string(main_lane.port())},
                       {"SIVO_SCREEN_VISION_PORT", std::to_string(vision.port())},
                       // The task's first glance comes after the checks of the test route below, which
                       // count the model's calls, also on a machine slowed by other work.
                       {"SIVO_SCREEN_AWARENESS_FIRST_WAIT_MS", "20000"},
                       {"SIVO_SCREEN_AWARENESS_FLOOR_SECS", "1"},
                       {"SIVO_DESKTOP_NOTICES", "0"}}))
      << (n.node ? n.node->output() : "");
  // Switched on, at the shortest interval the node allows here, before the task's first glance.
  auto [config_status, config] = n.call("POST", "/api/screen-awareness/config", n.tokens.owner,
                                        json{{"enabled", true}, {"interval_secs", 1}}.dump());
  EXPECT_EQ(config["enabled"], true) << config;
  EXPECT_EQ(config["interval_secs"], 20) << "the owner's route keeps its own floor";
  ASSERT_TRUE(
      write_node_setting(n.work.path() / "data" / "sivora.db", 1, "screen_awareness_interval_secs", "1"));
  ASSERT_EQ(n.call("POST", "/api/providers", "", stand_in_provider_body(provider.port(), "sk-screen")).first,
            200);
  auto streamed = post_json_with_local_key(
      n.port, n.key, "/api/chat/stream",
      json{{"model", "standin/m1"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}}.dump());
  ASSERT_TRUE(streamed && streamed->status == 200) << n.node->output();

  const int offers_asked = main_lane.asked();
  auto [forced_status, forced] =
      n.call("POST", "/api/screen-awareness/test", n.tokens.owner, json{{"force", true}}.dump());
  EXPECT_EQ(forced["forced_sample_nudge"], true) << forced;
  EXPECT_EQ(main_lane.asked(), offers_asked) << "a forced sample asks no model";
  auto [tested_status, tested] = n.call("POST", "/api/screen-awareness/test", n.tokens.owner, "{}", 60s);
  ASSERT_EQ(tested_status, 200) << tested;
  EXPECT_EQ(tested["activity"], "The user is editing a spreadsheet of expenses.") << tested << "\n"
                                                                                  << n.node->output();
  EXPECT_EQ(tested["offer"], "Want me to total the expenses column?");
  EXPECT_EQ(tested["power_ok"], true);
  EXPECT_EQ(tested["gpu_free"], true);
  EXPECT_NE(vision.last_body().find("data:image/png;base64,"), std::string::npos)
      << "the glance sent no picture";
  EXPECT_NE(vision.last_body().find("what is the user doing on this screen right now? Name the app and the "
                                    "task. If the screen is empty/idle, reply exactly: IDLE."),
            std::string::npos)
      << vision.last_body();
  std::ofstream(tools / "util") << "3\n91\n";
  EXPECT_EQ(n.call("POST", "/api/screen-awareness/test", n.tokens.owner, "{}", 60s).second["gpu_free"],
            false);
  std::ofstream(tools / "util") << "3\n";
  EXPECT_EQ(n.call("POST", "/api/screen-awareness/test", "-", "{}").first, 401);

  // The task glances every second while the owner is around: one offer however many glances.
  ASSERT_TRUE(wait_until([&] { return vision.asked() >= 6; }, 60s)) << n.node->output();
  const json notices = n.call("GET", "/api/notifications", n.tokens.owner).second;
  size_t offers = 0;
  for (const json& notice : notices)
    if (notice["event_type"] == "proactive_help" &&
        notice["message"] == "Want me to total the expenses column?")
      ++offers;
  EXPECT_EQ(offers, 1u) << notices;

  // Unplugged at 25 percent the machine is not glanced at; at 35 percent it is again.
  write_power(power, false, 25);
  const json unplugged = n.call("GET", "/api/proactive/config", n.tokens.owner).second["power"];
  EXPECT_EQ(unplugged["plugged"], false) << unplugged;
  EXPECT_EQ(unplugged["battery_pct"], 25.0);
  EXPECT_EQ(n.call("POST", "/api/screen-awareness/test", n.tokens.owner, "{}", 60s).second["power_ok"], false);
  std::this_thread::sleep_for(1500ms);
  const int unplugged_at = vision.asked();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(vision.asked(), unplugged_at) << "no glance on a low battery";
  write_power(power, false, 35);
  EXPECT_EQ(n.call("POST", "/api/screen-awareness/test", n.tokens.owner, "{}", 60s).second["power_ok"], true);
  ASSERT_TRUE(wait_until([&] { return vision.asked() > unplugged_at + 1; }, 30s)) << n.node->output();

  // Snoozed, the task glances no more.
  EXPECT_EQ(n.call("POST", "/api/screen-awareness/snooze", n.tokens.owner, json{{"hours", 0}}.dump())
                .second["snoozed_hours"],
            0);
  std::this_thread::sleep_for(1500ms);
  const int snoozed_at = vision.asked();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(vision.asked(), snoozed_at);
}

// The settings routes keep each account's rows: only integers and booleans of the right kind
// change them, the interval is held to 20..3600, a snooze lasts at least half an hour and ends when
// the feature is switched on again.
TEST(ScreenAwareness, TheSettingsRoutesTakeOnlyWellFormedValuesAndKeepEachAccountsOwn) {
  SystemNode n;
  ASSERT_TRUE(n.start({{"SIVO_DESKTOP_NOTICES", "0"}})) << (n.node ? n.node->output() : "");
  const std::string& owner = n.tokens.owner;
  struct IntervalCase {
    const char* body;
    uint64_t interval;
  };
  const IntervalCase intervals[] = {
      {R"({"interval_secs": 5})", 20},      {R"({"interval_secs": 100000})", 3600},
      {R"({"interval_secs": 90})", 90},     {R"({"interval_secs": 30.5})", 90},
      {R"({"interval_secs": -10})", 90},    {R"({"interval_secs": "120"})", 90},
      {R"({"enabled": "true"})", 90},
  };
  for (const IntervalCase& c : intervals) {
    auto [status, config] = n.call("POST", "/api/screen-awareness/config", owner, c.body);
    ASSERT_EQ(status, 200) << c.body;
    EXPECT_EQ(config["interval_secs"], c.interval) << c.body << " " << config;
    EXPECT_EQ(config["enabled"], false) << c.body;
  }

  // Each snooze is read back as its end less the node's time.
  struct SnoozeCase {
    const char* body;
    uint64_t answered_hours;
    uint64_t pause;
  };
  const SnoozeCase snoozes[] = {
      {R"({"hours": 0})", 0, 1800}, {R"({})", 2, 7200},      {R"({"hours": 1.5})", 2, 7200},
      {R"({"hours": "3"})", 2, 7200}, {R"({"hours": -1})", 2, 7200}, {R"({"hours": 5})", 5, 18000},
  };
  for (const SnoozeCase& c : snoozes) {
    auto [status, answer] = n.call("POST", "/api/screen-awareness/snooze", owner, c.body);
    ASSERT_EQ(status, 200) << c.body;
    EXPECT_EQ(answer, (json{{"ok", true}, {"snoozed_hours", c.answered_hours}})) << c.body;
    const json config = n.call("GET", "/api/screen-awareness/config", owner).second;
    const uint64_t until = config["snoozed_until"].get<uint64_t>();
    const uint64_t now = config["now"].get<uint64_t>();
    EXPECT_GE(until, now + c.pause - 5) << c.body << " " << config;
    EXPECT_LE(until, now + c.pause) << c.body << " " << config;
  }
  n.call("POST", "/api/screen-awareness/snooze", owner, R"({"hours": 10000000000000000000})");
  EXPECT_EQ(n.call("GET", "/api/screen-awareness/config", owner).second["snoozed_until"],
            std::numeric_limits<uint64_t>::max());

  // Switching on ends the snooze; switching off leaves a new one stored.
  auto [on_status, on] = n.call("POST", "/api/screen-awareness/config", owner, R"({"enabled": true})");
  EXPECT_EQ(on["enabled"], true) << on;
  EXPECT_EQ(on["snoozed_until"], 0) << on;
  n.call("POST", "/api/screen-awareness/snooze", owner, R"({"hours": 1})");
  auto [off_status, off] = n.call("POST", "/api/screen-awareness/config", owner, R"({"enabled": false})");
  EXPECT_EQ(off["enabled"], false) << off;
  EXPECT_GT(off["snoozed_until"].get<uint64_t>(), off["now"].get<uint64_t>()) << off;

  // The other account's rows are its own.
  const json guest = n.call("GET", "/api/screen-awareness/config", n.tokens.guest).second;
  EXPECT_EQ(guest["enabled"], false) << guest;
  EXPECT_EQ(guest["interval_secs"], 60) << guest;
  EXPECT_EQ(guest["snoozed_until"], 0) << guest;

  // A glance on a node with no screen to capture answers no activity and logs nothing of its own.
  const json blind = n.call("POST", "/api/screen-awareness/test", owner, "{}", 60s).second;
  EXPECT_TRUE(blind.contains("activity") && blind["activity"].is_null()) << blind;
  EXPECT_EQ(n.node->output().find("[WorldSense] glance"), std::string::npos) << n.node->output();
}

TEST(ServiceRoutes, TheUnitAndItsJournalAreReadWhereTheHostHasThem) {
  SystemNode n;
  const fs::path tools = n.work.path() / "service-tools";
  fs::create_directories(tools);
  // systemctl names its caller, the node, as the unit's main process; each run leaves a mark.
  std::ofstream(tools / "systemctl")
      << "#!/bin/sh\necho run >> \"$(dirname \"$0\")/runs\"\n"
      << "printf 'Id=sivora-app.service\\nActiveState=active\\nSubState=running\\n"
         "ExecMainPID=%s\\nFragmentPath=/etc/systemd/system/sivora-app.service\\n"
         "UnitFileState=enabled\\n' \"$PPID\"\n";
  std::ofstream(tools / "journalctl") << "#!/bin/sh\nprintf 'line one\\nline two\\nline three\\n'\n";
  fs::permissions(tools / "systemctl", fs::perms::owner_all);
  fs::permissions(tools / "journalctl", fs::perms::owner_all);
  ASSERT_TRUE(n.start({{"PATH", tools.string() + ":" + std::getenv("PATH")}}))
      << (n.node ? n.node->output() : "");
  auto [status_code, status] = n.call("GET", "/api/service/status", n.tokens.owner);
  ASSERT_EQ(status_code, 200) << status;
  EXPECT_EQ(status["launch_mode"], "service") << status;
  EXPECT_EQ(status["service"]["installed"], true);
  EXPECT_EQ(status["service"]["exec_main_pid"], n.node->pid());
  EXPECT_EQ(status["app"]["pid"], n.node->pid());
  EXPECT_EQ(n.call("GET", "/api/service/status", n.tokens.owner).second, status)
      << "answered again from the cache";
  (void)n.call("GET", "/api/service/status?fresh=1", n.tokens.owner);
  EXPECT_EQ(count_of(read_file_bytes(tools / "runs"), "run"), 2u);
  auto [logs_code, logs] = n.call("GET", "/api/service/logs?limit=5", n.tokens.owner);
  EXPECT_EQ(logs["ok"], true) << logs;
  EXPECT_EQ(logs["entries"], (json{"line one", "line two", "line three"}));
  EXPECT_EQ(n.call("GET", "/api/shortcuts", n.tokens.owner).second.size(), 6u);
  // The key bindings are the same for everyone and answer without a credential.
  const auto [shortcuts_code, shortcuts] = n.call("GET", "/api/shortcuts", "-");
  EXPECT_EQ(shortcuts_code, 200);
  EXPECT_EQ(shortcuts, n.call("GET", "/api/shortcuts", n.tokens.owner).second);
  EXPECT_EQ(n.call("GET", "/api/service/status", "-").first, 401);
}

}  // namespace
}  // namespace sivo::e2e
