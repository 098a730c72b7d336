// How long the operator takes to choose a road for a request before any model is asked: the
// provider and model grammars, the app-control phrases and request test, the video-skill cue, app
// opening and the web search query, the code-review, cross-system, local-read and web-read tests,
// the quick-question test and the path, address and exact-command readers, over 10,000 requests
// drawn from a fixed mix (commands, questions, reads, builds and long pastes). p50 and p99 per
// request of the whole choice and of each reader alone. Figures only, never pass/fail.
//   sivo_route_choice_bench   (BENCH_ROUNDS: requests, default 10000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/log.h"
#include "operator/branches/read_routes.h"
#include "operator/entry/dispatch_routes.h"
#include "operator/entry/second_stage_routes.h"
#include "operator/run/agentic_work.h"
#include "operator/text/internal_systems.h"
#include "operator/text/read_requests.h"
#include "operator/text/request/app_control_intent.h"
#include "operator/text/request/phrases.h"
#include "operator/text/request/quick_questions.h"
#include "operator/text/request/shapes.h"
#include "operator/tools/tool_bus.h"

namespace {

using BenchClock = std::chrono::steady_clock;
namespace op = sivo::operator_;

std::vector<std::string> request_mix(size_t rounds) {
  const std::vector<std::string> seeds = {
      "connect to openrouter with key sk-or-v1-Zq7TestKey4821",
      "add anthropic provider, api key: 'sk-ant-Key9'.",
      "switch the main chat model to qwen3 8b please",
      "what model should I use for chat?",
      "switch to dark mode",
      "please turn the mascot companion on for the dashboard",
      "learn the skill from https://video.example/how-to-solder",
      "open spotify",
      "Find a lofi playlist on youtube and play it",
      "read /home/me/notes.txt and tell me what it says",
      "summarize https://example.com/blog/post-1",
      "review src/app.ts and (docs/readme.md).",
      "check the git status of this repo and list my calendar events for today",
      "run this exact shell command:\n\n  $ cargo test -q",
      "hello there, how are you today",
      "build me a landing page for a bakery called Crumbs with a menu, prices and a contact form",
      "make a 3d racing game with three.js, a track, laps and a timer",
  };
  std::string paste = "Here is the error log:\n";
  for (int i = 0; i < 200; ++i)
    paste += "at module_" + std::to_string(i) + " (src/mod" + std::to_string(i) + ".js:1:1)\n";
  std::vector<std::string> out;
  for (size_t i = 0; i < rounds; ++i) out.push_back(i % 50 == 49 ? paste : seeds[i % seeds.size()]);
  return out;
}

struct Figures {
  double p50_us = 0;
  double p99_us = 0;
};

Figures measure(const std::vector<std::string>& requests, const std::function<size_t(const std::string&)>& read) {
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
  const char* rounds_text = std::getenv("BENCH_ROUNDS");
  const size_t rounds = static_cast<size_t>(std::max(1, std::atoi(rounds_text ? rounds_text : "10000")));
  const std::vector<std::string> requests = request_mix(rounds);
  op::RequestRead read;
  read.makes = "words";
  read.reviews_existing_work = op::Tristate::unknown;
  // The cross-system test logs its cue: the lines are kept out of the figures' output.
  sivo::log::Capture quiet;
  auto yes = [](bool b) -> size_t { return b ? 1 : 0; };
  const std::vector<std::pair<const char*, std::function<size_t(const std::string&)>>> readers = {
      {"provider grammar", [](const std::string& r) { return op::parse_provider_control(r).index(); }},
      {"model grammar", [&](const std::string& r) { return yes(op::parse_model_control(r).has_value()); }},
      {"app-control phrases",
       [&](const std::string& r) { return yes(op::deterministic_app_control_intent(r).has_value()); }},
      {"app-control request", [&](const std::string& r) { return yes(op::request_is_app_control_request(r)); }},
      {"video-skill cue", [&](const std::string& r) { return yes(op::asks_to_learn_skill_from_video(r)); }},
      {"app opening", [&](const std::string& r) { return yes(op::app_opening_name(r).has_value()); }},
      {"web search query", [&](const std::string& r) { return yes(op::web_search_query(r).has_value()); }},
      {"code review", [&](const std::string& r) { return yes(op::request_is_code_review(r, read)); }},
      {"cross-system status",
       [&](const std::string& r) { return op::is_cross_system_request(r) ? op::agentic_work_text(r).size() : 0; }},
      {"local read", [&](const std::string& r) { return yes(op::request_is_local_read(r, read)); }},
      {"web read", [&](const std::string& r) { return yes(op::request_is_web_read(r, read)); }},
      {"quick question", [&](const std::string& r) { return yes(op::answerable_without_files(r, true)); }},
      {"request paths", [](const std::string& r) { return op::request_path_mentions(r).size(); }},
      {"first web address", [&](const std::string& r) { return yes(op::first_url_in_text(r).has_value()); }},
      {"exact shell command",
       [&](const std::string& r) { return yes(op::extract_exact_shell_command(r).has_value()); }},
  };
  auto whole = [&](const std::string& r) {
    size_t n = 0;
    for (const auto& [name, reader] : readers) n += reader(r);
    return n;
  };
  const Figures all = measure(requests, whole);
  std::printf("route choice over %zu requests: p50 %.1f us, p99 %.1f us\n", requests.size(), all.p50_us,
              all.p99_us);
  for (const auto& [name, reader] : readers) {
    const Figures f = measure(requests, reader);
    std::printf("  %-22s p50 %.2f us, p99 %.2f us\n", name, f.p50_us, f.p99_us);
  }
  return 0;
}
