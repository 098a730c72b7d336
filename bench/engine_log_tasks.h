// The engine's own account of the requests it served, read from llama-server's log: each task's
// prompt and generation times. A bench splits one turn's tasks into the answer and the side calls
// made before it, so the time the engine spent on
// side reads is reported apart from the time our own code adds.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace sivo::bench {

struct EngineTask {
  long id = -1;
  double prompt_ms = 0;
  long prompt_n = 0;
  double eval_ms = 0;
  long eval_n = 0;
  double total_ms = 0;
};

// The tasks whose timing lines are in `log`, in the order their totals were printed.
inline std::vector<EngineTask> engine_tasks(const std::string& log) {
  std::vector<EngineTask> tasks;
  EngineTask current;
  size_t from = 0;
  while (from < log.size()) {
    size_t to = log.find('\n', from);
    if (to == std::string::npos) to = log.size();
    const std::string line = log.substr(from, to - from);
    from = to + 1;
    const size_t task = line.find("| task ");
    if (line.find("print_timing") == std::string::npos || task == std::string::npos) continue;
    const long id = std::strtol(line.c_str() + task + 7, nullptr, 10);
    if (id != current.id) current = EngineTask{.id = id};
    auto figure = [&line](const char* name, double& ms, long* n) {
      const size_t at = line.find(name);
      if (at == std::string::npos) return false;
      const size_t eq = line.find('=', at);
      char* end = nullptr;
      ms = std::strtod(line.c_str() + eq + 1, &end);
      const size_t slash = line.find('/', eq);
      if (n != nullptr && slash != std::string::npos) *n = std::strtol(line.c_str() + slash + 1, nullptr, 10);
      return true;
    };
    if (figure("prompt eval time", current.prompt_ms, &current.prompt_n)) continue;
    if (figure("total time", current.total_ms, nullptr)) {
      tasks.push_back(current);
      continue;
    }
    figure(" eval time", current.eval_ms, &current.eval_n);
  }
  return tasks;
}

struct EngineSplit {
  bool found = false;
  EngineTask answer;
  double side_ms_before = 0;  // engine time of the tasks served before the answer
  size_t side_calls_before = 0;
};

// The answer is the first task that generated at least half as many tokens as the longest one:
// side reads before it generate a few tokens, while continuations after it generate as many.
inline EngineSplit split_answer(const std::vector<EngineTask>& tasks) {
  EngineSplit split;
  long longest = 0;
  for (const EngineTask& t : tasks) longest = std::max(longest, t.eval_n);
  size_t best = 0;
  for (size_t i = 0; i < tasks.size(); ++i)
    if (tasks[i].eval_n > 0 && 2 * tasks[i].eval_n >= longest) {
      best = i;
      split.found = true;
      break;
    }
  if (!split.found) return split;
  split.answer = tasks[best];
  for (size_t i = 0; i < best; ++i) {
    split.side_ms_before += tasks[i].total_ms;
    ++split.side_calls_before;
  }
  return split;
}

// The log's text from byte `offset` on.
inline std::string log_from(const std::string& path, size_t offset) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return offset < text.size() ? text.substr(offset) : std::string();
}

inline size_t log_size(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<size_t>(in.tellg()) : 0;
}

}  // namespace sivo::bench
