// What the machine runs, read from the kernel's own files (/proc): memory, the processor's time
// counters and the process table. Two samples some time apart give processor shares; one sample
// alone gives none. Reads files (call it from blocking work).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sivo::api::system {

struct ProcessSample {
  int64_t pid = 0;
  std::string name;  // the kernel's short name of the program
  char state = '?';
  uint64_t cpu_ticks = 0;  // user and system time of the process
  uint64_t rss_bytes = 0;
  std::string exe;  // the executable's path; empty when it cannot be read
};

struct MachineSample {
  uint64_t total_ticks = 0;  // all processors, every kind of time
  uint64_t idle_ticks = 0;   // idle and waiting for input or output
  uint32_t cpu_count = 0;    // processors listed in the sample
  uint64_t mem_total_bytes = 0;
  uint64_t mem_available_bytes = 0;
};

// The machine's counters from `proc`/stat and `proc`/meminfo; nothing when stat cannot be read.
std::optional<MachineSample> read_machine_sample(const std::filesystem::path& proc);

// The processors the sample lists; when there is no sample or it lists none, the count the
// operating system reports (0 when that is unknown too), so the summary still tells the machine.
uint32_t reported_cpu_count(const std::optional<MachineSample>& sample);

// Every process of `proc` whose stat file reads, in the order of the folder listing.
std::vector<ProcessSample> read_process_table(const std::filesystem::path& proc);

// One process from the text of its stat file; nothing when the text does not parse. The name is
// taken between the first "(" and the last ")", so a name holding ")" reads whole.
std::optional<ProcessSample> parse_process_stat(std::string_view stat_text, uint64_t page_size);

// The name of a process state letter: "Run", "Sleep", ... or "Unknown(c)".
std::string process_state_name(char state);

// Whole-machine busy share between two samples, 0..100 rounded; nothing without processors or
// when no time passed.
std::optional<uint32_t> machine_busy_percent(const MachineSample& before, const MachineSample& after);

// A process's share between two samples, in percent of one processor (a process busy on two
// processors reads 200).
double process_cpu_percent(uint64_t ticks_before, uint64_t ticks_after, const MachineSample& before,
                           const MachineSample& after);

}  // namespace sivo::api::system
