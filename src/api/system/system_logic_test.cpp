// The pieces of the system routes that decide without running anything: how a command line is
// split and screened, how the kernel's process and processor files are read.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/system/command_line.h"
#include "api/system/proc_reader.h"
#include "api/system/service_status.h"
#include "core/testing/temp_dir.h"

namespace sivo::api::system {
namespace {

bool write_whole_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

using Words = std::vector<std::string>;

TEST(SplitCommandWords, FollowsTheShellsQuotingRules) {
  const struct {
    const char* line;
    std::optional<Words> words;
  } cases[] = {
      {"  hostname  ", Words{"hostname"}},
      {"echo 'a b' \"c d\" e\\ f", Words{"echo", "a b", "c d", "e f"}},
      {"echo \"x\\\"y\" 'it''s'", Words{"echo", "x\"y", "its"}},
      {"ls (a)", Words{"ls", "(a)"}},
      {"echo a # a comment", Words{"echo", "a"}},
      {"echo a#b", Words{"echo", "a#b"}},
      {"echo \"unterminated", std::nullopt},
      {"echo 'unterminated", std::nullopt},
      {"echo trailing\\", std::nullopt},
      {"# only a comment", Words{}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command_words(c.line), c.words) << c.line;
}

TEST(ScreenExecuteCommand, RefusesShellsSyntaxAndDestructiveLinesBeforeAnythingRuns) {
  const struct {
    const char* command;
    int status;  // 0: accepted
    const char* error;
  } cases[] = {
      {"hostname", 0, ""},
      {"ls (a)", 0, ""},
      {"", 400, "command is required"},
      {"hostname && id", 403, "Shell metacharacters are not allowed"},
      {"echo $HOME", 403, "Shell metacharacters are not allowed"},
      {"cat a | wc", 403, "Shell metacharacters are not allowed"},
      {"echo \"open", 400, "Invalid command syntax"},
      {"sh -c id", 403, "Command not allowed: sh"},
      {"/usr/bin/Python3 -V", 403, "Command not allowed: /usr/bin/Python3"},
      {"sudo ls", 403, "Command not allowed: sudo"},
      // Refused by what would run: programs that start another program, and the arguments that
      // make an allowed one do it.
      {"env id", 403, "Command not allowed: env"},
      {"xargs id", 403, "Command not allowed: xargs"},
      {"awk 'BEGIN { system(\"id\") }'", 403, "Command not allowed: awk"},
      {"sed -n '1e id' /etc/hostname", 403, "Command not allowed: sed"},
      {"tar --checkpoint-action=exec=id -cf /dev/null /etc/hostname", 403, "Command not allowed: tar"},
      {"timeout 5 id", 403, "Command not allowed: timeout"},
      {"nohup id", 403, "Command not allowed: nohup"},
      {"setsid sleep 30", 403, "Command not allowed: setsid"},
      {"git -c alias.x=!id x", 403, "Command not allowed: git"},
      {"find . -exec id {} +", 403, "Argument not allowed: -exec"},
      {"find . -execdir id {} +", 403, "Argument not allowed: -execdir"},
      {"find . -fprintf /usr/bin/ls x", 403, "Argument not allowed: -fprintf"},
      {"find . -name -exec", 403, "Argument not allowed: -exec"},
      {"find . -name x", 0, ""},
      {"ls -la /", 0, ""},
      // An allowed name is the system's program, never one in another folder.
      {"/tmp/ls", 403, "Command not allowed: /tmp/ls"},
      {"./ls", 403, "Command not allowed: ./ls"},
      {"/usr/bin/../bin/ls", 0, ""},
      {"LS", 403, "Command not allowed: LS"},
  };
  for (const auto& c : cases) {
    const auto screened = screen_execute_command(c.command);
    if (c.status == 0) {
      EXPECT_TRUE(std::holds_alternative<Words>(screened)) << c.command;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ExecuteRefusal>(screened)) << c.command;
    EXPECT_EQ(std::get<ExecuteRefusal>(screened).status, c.status) << c.command;
    EXPECT_EQ(std::get<ExecuteRefusal>(screened).error, c.error) << c.command;
  }
  // The program is named by its path in a system folder.
  const auto listed = screen_execute_command("ls -la /");
  ASSERT_TRUE(std::holds_alternative<Words>(listed));
  const Words& words = std::get<Words>(listed);
  EXPECT_TRUE(words.front() == "/usr/bin/ls" || words.front() == "/bin/ls") << words.front();
  EXPECT_EQ(Words(words.begin() + 1, words.end()), (Words{"-la", "/"}));
  // An argument the kernel would refuse is refused here first, with what the limit is.
  const struct {
    size_t size;
    int status;
  } lengths[] = {{kExecuteArgumentLimit, 0}, {kExecuteArgumentLimit + 1, 400}};
  for (const auto& c : lengths) {
    const auto screened = screen_execute_command("echo " + std::string(c.size, 'a'));
    if (c.status == 0) {
      EXPECT_TRUE(std::holds_alternative<Words>(screened)) << c.size;
    } else {
      ASSERT_TRUE(std::holds_alternative<ExecuteRefusal>(screened)) << c.size;
      EXPECT_EQ(std::get<ExecuteRefusal>(screened).status, c.status);
      EXPECT_EQ(std::get<ExecuteRefusal>(screened).error, "Argument too long: at most 131071 bytes");
    }
  }
  // A root wipe is refused by the destructive screen whatever its case.
  const auto wipe = screen_execute_command("RM -RF /");
  ASSERT_TRUE(std::holds_alternative<ExecuteRefusal>(wipe));
  EXPECT_EQ(std::get<ExecuteRefusal>(wipe).status, 403);
}

TEST(ExecuteTimeLimit, ClampsWholeNumbersAndDefaultsTheRest) {
  using nlohmann::json;
  EXPECT_EQ(execute_time_limit(json(0)).count(), 1);
  EXPECT_EQ(execute_time_limit(json(900)).count(), 600);
  EXPECT_EQ(execute_time_limit(json(7)).count(), 7);
  EXPECT_EQ(execute_time_limit(json(5.0)).count(), 60);
  EXPECT_EQ(execute_time_limit(json(-3)).count(), 60);
  EXPECT_EQ(execute_time_limit(json("5")).count(), 60);
  EXPECT_EQ(execute_time_limit(json()).count(), 60);
}

TEST(DeviceShellTimeLimit, ClampsAnyWholeNumberAndDefaultsTheRest) {
  using nlohmann::json;
  const struct {
    json value;
    int64_t seconds;
  } cases[] = {
      {json(0), 1},
      {json(500), 120},
      {json(25), 25},
      {json(UINT64_MAX), 120},
      {json(uint64_t{1} << 63), 120},
      {json(-1), 20},
      {json(30.5), 20},
      {json("30"), 20},
      {json(), 20},
  };
  for (const auto& c : cases) EXPECT_EQ(device_shell_time_limit(c.value).count(), c.seconds) << c.value;
}

// A command line runs in a login bash (the profile is read first), in the folder given; its
// outputs come back trimmed, and only exit code 0 is success.
TEST(RunCommandLine, ALoginShellRunsItAndTheOutputsAreTrimmed) {
  testing::TempDir dir;
  struct Case {
    std::string line;
    std::string out, err;
    bool success;
  };
  const Case cases[] = {
      {"printf '  a  '", "a", "", true},
      {"shopt -q login_shell && echo login", "login", "", true},
      {"printf ' oops ' >&2; exit 3", "", "oops", false},
      {"exit 3", "", "", false},
      {"pwd", dir.path().string(), "", true},
  };
  for (const Case& c : cases) {
    const CommandRun ran = run_command_line(c.line, dir.path(), std::chrono::seconds(20));
    ASSERT_FALSE(ran.error) << c.line << ": " << *ran.error;
    EXPECT_EQ(ran.stdout_text, c.out) << c.line;
    EXPECT_EQ(ran.stderr_text, c.err) << c.line;
    EXPECT_EQ(ran.success, c.success) << c.line;
  }
}

TEST(RunProgram, EndsTheWholeGroupAtTheLimit) {
  testing::TempDir dir;
  const auto marker = dir.path() / "survived";
  // The child starts a grandchild that would write the marker after the limit.
  const CommandRun ran = run_command_line("(sleep 2; touch '" + marker.string() + "') & sleep 30",
                                          std::nullopt, std::chrono::seconds(1));
  EXPECT_TRUE(ran.timed_out);
  EXPECT_EQ(ran.error, "command timed out");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a process of the group outlived the limit";
}

// Processes whose command line holds `needle`.
std::vector<pid_t> processes_with_argument(const std::string& needle) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(needle) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// Whatever the program started, even in a session of its own, ends with it: when it exits, and
// when it is ended at the limit.
TEST(RunProgram, NothingItStartedOutlivesIt) {
  const auto bash = std::filesystem::path("/bin/bash");
  ASSERT_TRUE(std::filesystem::exists(bash));
  const std::string tag = std::to_string(::getpid());
  const struct {
    const char* why;
    std::string marker;  // the leftover's sleep time, unique to this run
    std::string tail;    // what the program does after starting the leftover
    std::chrono::seconds limit;
    bool timed_out;
  } cases[] = {
      {"the program exits", "41.0" + tag, "echo started", std::chrono::seconds(20), false},
      {"the limit passes", "42.0" + tag, "sleep 30", std::chrono::seconds(1), true},
  };
  for (const auto& c : cases) {
    const CommandRun ran = run_program(
        {bash.string(), "-c", "setsid sleep " + c.marker + " </dev/null >/dev/null 2>&1 & " + c.tail},
        std::nullopt, c.limit);
    EXPECT_EQ(ran.timed_out, c.timed_out) << c.why << ": " << ran.error.value_or("");
    if (!c.timed_out) {
      EXPECT_EQ(ran.stdout_text, "started") << c.why;
    }
    bool gone = false;
    for (int i = 0; i < 50 && !gone; ++i) {
      gone = processes_with_argument(c.marker).empty();
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (const pid_t left : processes_with_argument(c.marker)) ::kill(left, SIGKILL);
    EXPECT_TRUE(gone) << c.why << ": a process in a session of its own outlived the run";
  }
}

TEST(ProcReader, ReadsStatLinesWhoseNameHoldsParentheses) {
  const std::string stat =
      "4242 (my (odd) prog) S 1 4242 4242 0 -1 4194560 100 0 0 0 25 17 0 0 20 0 1 0 100 1000000 300 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0";
  const auto p = parse_process_stat(stat, 4096);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pid, 4242);
  EXPECT_EQ(p->name, "my (odd) prog");
  EXPECT_EQ(p->state, 'S');
  EXPECT_EQ(p->cpu_ticks, 42u);
  EXPECT_EQ(p->rss_bytes, 300u * 4096u);
  EXPECT_FALSE(parse_process_stat("12 (short) R 1 2", 4096));
  EXPECT_FALSE(parse_process_stat("no parens here", 4096));
  EXPECT_EQ(process_state_name('I'), "Idle");
  EXPECT_EQ(process_state_name('D'), "UninterruptibleDiskSleep");
  EXPECT_EQ(process_state_name('q'), "Unknown(q)");
}

TEST(ProcReader, MeasuresSharesBetweenTwoSamplesOfAProcFolder) {
  testing::TempDir dir;
  const auto proc = dir.path();
  auto write_stat = [&](const char* cpu_line) {
    ASSERT_TRUE(
        write_whole_file(proc / "stat", std::string(cpu_line) + "cpu0 1 0 0 0\ncpu1 1 0 0 0\nintr 5\n"));
  };
  ASSERT_TRUE(write_whole_file(proc / "meminfo", "MemTotal:       2048 kB\nMemAvailable:   1024 kB\n"));
  write_stat("cpu  100 0 100 800 0 0 0 0 0 0\n");
  const auto before = read_machine_sample(proc);
  write_stat("cpu  250 0 150 900 0 0 0 0 0 0\n");
  const auto after = read_machine_sample(proc);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(after->cpu_count, 2u);
  EXPECT_EQ(after->mem_total_bytes, 2048u * 1024u);
  EXPECT_EQ(after->mem_available_bytes, 1024u * 1024u);
  // 300 ticks passed, 100 of them idle.
  EXPECT_EQ(machine_busy_percent(*before, *after), 67u);
  EXPECT_FALSE(machine_busy_percent(*after, *after)) << "no time passed";
  // 150 of the 300 ticks on a two-processor machine: one processor's whole time.
  EXPECT_DOUBLE_EQ(process_cpu_percent(10, 160, *before, *after), 100.0);
  std::filesystem::create_directories(proc / "77");
  ASSERT_TRUE(
      write_whole_file(proc / "77" / "stat",
                       "77 (busy) R 1 77 77 0 -1 0 0 0 0 0 5 5 0 0 20 0 1 0 1 1 9 1 1 0 0 0 0 0 0 0 0 0 0"));
  std::filesystem::create_directories(proc / "self-not-a-pid");
  const auto table = read_process_table(proc);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].name, "busy");
  EXPECT_EQ(table[0].exe, "");
}

TEST(ProcReader, TheSummaryCountsTheListedProcessorsElseTheSystemsOwn) {
  testing::TempDir dir;
  const auto proc = dir.path();
  const uint32_t reported = std::thread::hardware_concurrency();
  ASSERT_GT(reported, 0u) << "this machine does not report its processors";
  struct Case {
    const char* name;
    std::optional<std::string> stat;  // none: no stat file at all
    uint32_t expected;
  };
  const Case cases[] = {
      {"listed processors", "cpu  1 0 0 0\ncpu0 1 0 0 0\ncpu1 1 0 0 0\ncpu2 1 0 0 0\n", 3},
      {"only the machine's line", "cpu  1 0 0 0\nintr 5\n", reported},
      {"no stat file", std::nullopt, reported},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(proc / "stat");
    if (c.stat) {
      ASSERT_TRUE(write_whole_file(proc / "stat", *c.stat));
    }
    EXPECT_EQ(reported_cpu_count(read_machine_sample(proc)), c.expected) << c.name;
  }
}

TEST(ServiceStatus, ReadsTheUnitAndNamesHowThisProcessRuns) {
  EXPECT_EQ(uptime_label(93'784), "1d 2h 3m");
  EXPECT_EQ(uptime_label(3'700), "1h 1m");
  EXPECT_EQ(uptime_label(59), "0m");
  const UnitFacts unit = read_unit_show(
      "Id=sivora-app.service\nActiveState=active\nSubState=running\nExecMainPID=4242\n"
      "FragmentPath=/etc/systemd/system/sivora-app.service\nUnitFileState=enabled\nnoise\n");
  EXPECT_EQ(unit.active_state, "active");
  EXPECT_EQ(unit.exec_main_pid, 4242);
  EXPECT_EQ(launch_mode(unit, 4242), "service");
  EXPECT_EQ(launch_mode(unit, 7), "manual-shadowed");
  const auto shown = unit_json(unit, 7);
  EXPECT_EQ(shown["installed"], true);
  EXPECT_EQ(shown["enabled"], true);
  EXPECT_EQ(shown["current_process_attached"], false);
  const UnitFacts none = read_unit_show("ExecMainPID=-3\n");
  EXPECT_EQ(none.exec_main_pid, 0);
  EXPECT_EQ(none.active_state, "unknown");
  EXPECT_EQ(launch_mode(none, 7), "manual");
  EXPECT_EQ(shortcut_table().size(), 6u);
  EXPECT_EQ(shortcut_table()[5]["key"], "Ctrl+Shift+O");
}

}  // namespace
}  // namespace sivo::api::system
