// The early routes' choice for one request, in the process: the code-review test, the
// cross-system status test (the question asked before the agentic-work read), the local-read and
// the web-read tests, over a rotating set of requests. p50 and p99 per request. Figures only,
// never pass/fail.
//   sivo_early_route_choice_bench   (BENCH_ROUNDS: requests, default 10000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/log.h"
#include "operator/branches/read_routes.h"
#include "operator/run/agentic_work.h"
#include "operator/text/internal_systems.h"

namespace {

using Steady = std::chrono::steady_clock;

double p(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
  using namespace sivo;
  using namespace sivo::operator_;
  const int rounds =
      std::max(1, std::atoi(std::getenv("BENCH_ROUNDS") ? std::getenv("BENCH_ROUNDS") : "10000"));
  const std::vector<std::string> requests = {
      "review src/parser.py for bugs",
      "check the git status of this repo and list my calendar events for today",
      "read /tmp/notes.txt and tell me what it says",
      "summarize https://example.com/news/today",
      "make a small web page index.html with a button that counts clicks",
      "what is the best way to size the RAM for a build server",
      "look at my screen and tell me which windows are open",
      "## Operator request\nread /tmp/a.md and tell me the current status of the email inbox and the models",
  };
  RequestRead read;
  read.makes = "words";
  read.reviews_existing_work = Tristate::unknown;
  // The cross-system test logs its cue: the lines are kept out of the figures' output.
  log::Capture quiet;
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(rounds));
  size_t taken = 0;
  for (int i = 0; i < rounds; ++i) {
    const std::string& request = requests[static_cast<size_t>(i) % requests.size()];
    const auto start = Steady::now();
    bool routed = request_is_code_review(request, read);
    if (!routed && is_cross_system_request(request)) routed = !agentic_work_text(request).empty();
    if (!routed) routed = request_is_local_read(request, read) || request_is_web_read(request, read);
    micros.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
    if (routed) ++taken;
  }
  std::printf("early route choice: %d requests, %zu taken early or asked about, p50 %.2f us, p99 %.2f us\n",
              rounds, taken, p(micros, 0.5), p(micros, 0.99));
  return 0;
}
