// How long the operator takes to read a request before any model is asked: the provider and model
// grammars, the app-control phrases, the read predicates and the path, address and exact-command
// readers, over 10,000 requests drawn from a fixed mix (commands, questions, reads, builds and long
// pastes). p50 and p99 per request of the whole read and of each reader alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "operator/text/read_requests.h"
#include "operator/text/request/app_control_intent.h"
#include "operator/text/request/phrases.h"
#include "operator/text/request/quick_questions.h"
#include "operator/tools/tool_bus.h"

namespace {

using BenchClock = std::chrono::steady_clock;
namespace op = sivo::operator_;

std::vector<std::string> request_mix() {
  const std::vector<std::string> seeds = {
      "connect to openrouter with key sk-or-v1-Zq7TestKey4821",
      "add anthropic provider, api key: 'sk-ant-Key9'.",
      "use openai gpt-4o for chat",
      "switch the main chat model to qwen3 8b please",
      "what model should I use for chat?",
      "switch to dark mode",
      "read /home/me/notes.txt and tell me what it says",
      "summarize https://example.com/blog/post-1",
      "review src/app.ts and (docs/readme.md).",
      "run this exact shell command:\n\n  $ cargo test -q",
      "build me a landing page for a bakery called Crumbs with a menu, prices and a contact form",
      "make a 3d racing game with three.js, a track, laps and a timer",
  };
  std::string paste = "Here is the error log:\n";
  for (int i = 0; i < 200; ++i)
    paste += "at module_" + std::to_string(i) + " (src/mod" + std::to_string(i) + ".js:1:1)\n";
  std::vector<std::string> out;
  for (int i = 0; i < 10000; ++i)
    out.push_back(i % 50 == 49 ? paste : seeds[static_cast<size_t>(i) % seeds.size()]);
  return out;
}

struct Figures {
  double p50_us = 0;
  double p99_us = 0;
};

Figures measure(const std::vector<std::string>& requests,
                const std::function<size_t(const std::string&)>& read) {
  std::vector<double> us;
  us.reserve(requests.size());
  size_t sink = 0;
  for (const std::string& r : requests) {
    const auto t0 = BenchClock::now();
    sink += read(r);
    us.push_back(std::chrono::duration<double, std::micro>(BenchClock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (sink == static_cast<size_t>(-1)) std::puts("");
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

}  // namespace

int main() {
  const std::vector<std::string> requests = request_mix();
  const std::vector<std::pair<const char*, std::function<size_t(const std::string&)>>> readers = {
      {"provider grammar", [](const std::string& r) { return op::parse_provider_control(r).index(); }},
      {"model grammar", [](const std::string& r) { return op::parse_model_control(r) ? 1u : 0u; }},
      {"app-control phrases",
       [](const std::string& r) { return op::deterministic_app_control_intent(r) ? 1u : 0u; }},
      {"local read predicate", [](const std::string& r) { return op::is_local_read_request(r) ? 1u : 0u; }},
      {"web read predicate", [](const std::string& r) { return op::is_web_read_request(r) ? 1u : 0u; }},
      {"request paths", [](const std::string& r) { return op::request_path_mentions(r).size(); }},
      {"first web address", [](const std::string& r) { return op::first_url_in_text(r) ? 1u : 0u; }},
      {"exact shell command",
       [](const std::string& r) { return op::extract_exact_shell_command(r) ? 1u : 0u; }},
  };
  auto whole = [&](const std::string& r) {
    size_t n = 0;
    for (const auto& [name, read] : readers) n += read(r);
    return n;
  };
  const Figures all = measure(requests, whole);
  std::printf("route choice over %zu requests: p50 %.1f us, p99 %.1f us\n", requests.size(), all.p50_us,
              all.p99_us);
  for (const auto& [name, read] : readers) {
    const Figures f = measure(requests, read);
    std::printf("  %-22s p50 %.2f us, p99 %.2f us\n", name, f.p50_us, f.p99_us);
  }
  return 0;
}
