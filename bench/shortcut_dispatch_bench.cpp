// The shortcut dispatcher's decision (its gates and the triggers of its routes, in order) over 200
// request shapes: each route's own shapes, requests that pass the gates and reach no route, and
// requests a gate sends on. Prints the median and the 90th percentile of one decision over all
// shapes, and how many shapes each route took.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "operator/entry/shortcut_routes.h"

namespace {

using Steady = std::chrono::steady_clock;

std::vector<std::string> request_shapes() {
  const std::vector<std::string> shapes = {
      "Write exactly this content to /tmp/a{}.txt: Hello {}",
      "run this exact shell command: echo {}",
      "Show me the {} biggest files in ~/Downloads",
      "Create a markdown report at /tmp/r{}.md with heading 'Weekly' and marker ABC-{}.",
      "Write a json file /tmp/o{}.json with marker x{}",
      "In /src/util{}.rs add a private function `fn g{}() -> String;` that returns \"hi\" with a #[test]",
      "Verify that /tmp/v{}.txt exists and contains the exact text: word{}",
      "Create /tmp/m{}.txt with exactly this content: A, then create /tmp/n{}.txt with exactly this content: "
      "B",
      "Research topic {}, then create a one-page PDF at /tmp/t{}.pdf with one sentence explaining it.",
      "Do exactly this tool call: "
      "<tool_call>{\"name\":\"read_file\",\"args\":{\"path\":\"/tmp/{}\"}}</tool_call>",
      "Create a landing page for bakery {} at /tmp/b{}.html",
      "Build a playable 3D game {} in /tmp/game{}/index.html with a score and a timer",
      "What does the function parse_{} in src/main.rs do?",
      "Create /tmp/a{}.html and /tmp/b{}.html for the two shops",
      "run this exact shell command: ls {} and show editor_status",
      "Please summarise the meeting notes number {} for me",
      "Fix the failing test number {} in this repository",
      "Refactor the module {} to use async IO and add unit tests",
      "tell me a joke about the number {}",
      "Create notes app {} with server.js, package.json and public/index.html",
  };
  std::vector<std::string> out;
  for (int i = 0; out.size() < 200; ++i) {
    std::string s = shapes[static_cast<size_t>(i) % shapes.size()];
    for (size_t at = s.find("{}"); at != std::string::npos; at = s.find("{}", at))
      s.replace(at, 2, std::to_string(i));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

int main() {
  using namespace sivo::operator_;
  RequestRead read;
  read.makes = "file";
  read.how_much = "small";
  read.changes_files = Tristate::yes;
  const std::vector<std::string> shapes = request_shapes();
  std::map<std::string, int> taken;
  std::vector<double> times_us;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round)
    for (const std::string& request : shapes) {
      const auto start = Steady::now();
      const std::optional<std::string> route = decide_shortcut_route(request, read, "/home/p");
      times_us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
      if (round == 0) ++taken[route.value_or("(none)")];
    }
  std::ranges::sort(times_us);
  std::printf("{\"bench\":\"shortcut_dispatch\",\"shapes\":%zu,\"rounds\":%d,\"p50_us\":%.2f,\"p90_us\":%.2f",
              shapes.size(), kRounds, times_us[times_us.size() / 2], times_us[times_us.size() * 9 / 10]);
  for (const auto& [route, count] : taken) std::printf(",\"%s\":%d", route.c_str(), count);
  std::printf("}\n");
  return 0;
}
