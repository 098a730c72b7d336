// The word tests a run makes on its request before it picks a route: the app-control phrase, the
// provider and model sentences, the video-skill cue, the app-control request, app opening, the web
// search query and the read predicates, timed together per request over a mix of requests.
// Figures only, never pass/fail.
//   sivo_route_choice_bench   (BENCH_ROUNDS: requests, default 10000)
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "operator/entry/dispatch_routes.h"
#include "operator/entry/second_stage_routes.h"
#include "operator/text/request/app_control_intent.h"
#include "operator/text/request/model_control.h"
#include "operator/text/request/quick_questions.h"
#include "operator/text/request/shapes.h"

namespace {

using Steady = std::chrono::steady_clock;

double p(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

constexpr std::array<const char*, 10> kRequests = {
    "switch to dark mode",
    "connect to openrouter with key sk-or-v1-0000000000000000",
    "switch the chat model to qwen3 8b",
    "learn the skill from https://video.example/how-to-solder",
    "please turn the mascot companion on for the dashboard",
    "open spotify",
    "Find a lofi playlist on youtube and play it",
    "read notes.txt and tell me what it says",
    "make a small web page index.html with a button that counts clicks and a reset control",
    "hello there, how are you today",
};

}  // namespace

int main() {
  using namespace sivo::operator_;
  const int rounds =
      std::max(1, std::atoi(std::getenv("BENCH_ROUNDS") ? std::getenv("BENCH_ROUNDS") : "10000"));
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(rounds));
  size_t taken = 0;
  for (int i = 0; i < rounds; ++i) {
    const std::string request = kRequests[static_cast<size_t>(i) % kRequests.size()];
    const auto start = Steady::now();
    bool any = deterministic_app_control_intent(request).has_value();
    any = any || parse_provider_control(request).index() != 0 || parse_model_control(request).has_value();
    any = any || asks_to_learn_skill_from_video(request) || request_is_app_control_request(request);
    any = any || app_opening_name(request).has_value() || web_search_query(request).has_value();
    any = any || is_local_read_request(request) || is_web_read_request(request) ||
          answerable_without_files(request, true);
    micros.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
    taken += any ? 1 : 0;
  }
  std::printf("route choice (phrases, grammars, read predicates): %d requests, %zu took a route word\n",
              rounds, taken);
  std::printf("  p50 %.2f us   p90 %.2f us   p99 %.2f us\n", p(micros, 0.5), p(micros, 0.9), p(micros, 0.99));
  return 0;
}
