// The transcript compaction on a 200-turn operator transcript (each turn a call with a path and
// a result of about 1.5 KB, every fifth result an error): its time per compaction (p50 and p99
// over 200 runs, each on a fresh copy and a fresh run memory) and what it saves in characters and
// estimated tokens, printed. The budget is the automatic mode's default (no lane window: 30000).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "operator/kernel/transcript.h"
#include "operator/kernel/transcript_compaction.h"

namespace {

using namespace sivo;
using namespace sivo::operator_::kernel;
using nlohmann::json;
using BenchClock = std::chrono::steady_clock;

json long_transcript(size_t turns) {
  json t =
      json::array({{{"role", "system"}, {"content", std::string(6000, 's')}},
                   {{"role", "user"}, {"content", "Build a counter page in site/index.html with tests"}}});
  for (size_t i = 0; i < turns; ++i) {
    const std::string id = "call_" + std::to_string(i);
    const std::string path = "site/part" + std::to_string(i % 40) + ".js";
    t.push_back(
        {{"role", "assistant"},
         {"content", json::array({{{"type", "text"}, {"text", "Next I edit " + path}},
                                  {{"type", "tool_use"},
                                   {"id", id},
                                   {"name", i % 3 ? "write_file" : "read_file"},
                                   {"input", {{"path", path}, {"content", std::string(400, 'c')}}}}})}});
    std::string result =
        i % 5 == 0 ? "ERROR: TypeError: part" + std::to_string(i) + " is undefined\n" : "wrote it\n";
    result += std::string(1500, 'r');
    t.push_back(
        {{"role", "user"},
         {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", result}}})}});
  }
  return t;
}

}  // namespace

int main() {
  MapEnv env;
  const json base = long_transcript(200);
  std::vector<double> ms;
  CompactionResult last;
  bool paired = true;
  for (int run = 0; run < 200; ++run) {
    json t = base;
    CompactionMemory memory{0};
    const auto start = BenchClock::now();
    last = compact_transcript(t, "Build a counter page in site/index.html with tests", {"site/index.html"},
                              std::nullopt, env, {}, memory);
    ms.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - start).count());
    paired = paired && transcript_is_paired(t);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("transcript: %zu messages, %llu chars (~%u tokens)\n", base.size(),
              static_cast<unsigned long long>(last.chars_before), last.estimated_tokens_before);
  std::printf("after: %llu chars (~%u tokens), %llu messages condensed, calls paired: %s\n",
              static_cast<unsigned long long>(last.chars_after), last.estimated_tokens_after,
              static_cast<unsigned long long>(last.messages_condensed), paired ? "yes" : "NO");
  std::printf("saved: %llu chars, ~%u tokens (%.1f%%)\n",
              static_cast<unsigned long long>(last.chars_before - last.chars_after),
              last.estimated_tokens_before - last.estimated_tokens_after,
              100.0 * static_cast<double>(last.chars_before - last.chars_after) /
                  static_cast<double>(last.chars_before));
  std::printf("compaction time: p50 %.2f ms, p99 %.2f ms over %zu runs\n", ms[ms.size() / 2],
              ms[ms.size() * 99 / 100], ms.size());
  return last.compacted && paired ? 0 : 1;
}
