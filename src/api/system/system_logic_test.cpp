// The pieces of the system routes that decide without running anything: how a command line is
// split and screened, how the kernel's process and processor files are read.
#include <gtest/gtest.h>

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
