// The operator's job road through the built binary, with a model lane stand-in that answers at
// once as a lane does (its liveness probe, its side requests and two kernel turns: the page
// written, then the run closed). For each page job handed over POST /api/operator it measures how
// long the task takes to become an observable run (its conversation made and its "op_run_started"
// stored, seen through the status route) and to be closed done, and splits the whole job into the
// model's time (the kernel's own account of each model call), Chromium's time (every browser the
// page check and the preview start, timed by a wrapper around the browser) and the node's own share
// (the rest). Figures only, never pass/fail.
//   sivo_operator_job_bench   (BENCH_JOBS: jobs measured, default 5)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using sivo::operator_::testing::ScriptedOperatorLane;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

constexpr const char* kPage =
    "<!doctype html>\n<html><body><button id=\"count\" type=\"button\">Clicked 0 "
    "times</button>\n<script>\nconst "
    "b = document.getElementById('count');\nlet n = 0;\nb.addEventListener('click', () => { n += 1; "
    "b.textContent = 'Clicked ' + n + ' times'; });\n</script></body></html>\n";

// The kernel's model time so far: the sum of its "call_model returned in Nms" lines.
double model_ms_in(const std::string& output) {
  static const std::regex returned(R"(call_model returned in (\d+)ms)");
  double total = 0;
  for (std::sregex_iterator it(output.begin(), output.end(), returned), end; it != end; ++it)
    total += std::stod((*it)[1].str());
  return total;
}

// The browsers' time so far: the sum of the wrapper's start and end lines (nanoseconds).
double chromium_ms_in(const fs::path& log) {
  std::ifstream in(log);
  double total = 0;
  for (long long start = 0, end = 0; in >> start >> end;) total += static_cast<double>(end - start) / 1e6;
  return total;
}

}  // namespace

int main() {
  using namespace sivo::e2e;
  const int jobs = std::max(1, std::atoi(std::getenv("BENCH_JOBS") ? std::getenv("BENCH_JOBS") : "5"));
  const std::vector<json> turns = {
      ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
          "call_write", "write_file", {{"path", "index.html"}, {"content", kPage}})}),
      ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call("call_done", "task_complete",
                                                                  {{"summary", "Built the counter."}})})};
  ScriptedOperatorLane lane("scripted-operator.gguf", turns);
  TempDir work;
  const auto data = work.path() / "data";
  // Every browser the node starts runs through this wrapper, which writes its start and end.
  const fs::path browser_log = work.path() / "chromium_times.txt";
  const fs::path wrapper = work.path() / "chromium";
  {
    std::ofstream script(wrapper);
    script << "#!/bin/sh\ns=$(date +%s%N)\n/usr/bin/chromium \"$@\"\nrc=$?\necho \"$s $(date +%s%N)\" >> "
           << shell_quoted(browser_log.string()) << "\nexit $rc\n";
  }
  fs::permissions(wrapper, fs::perms::owner_all);
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, lane.port(),
                                     {{"SIVO_OPERATOR_LLAMA_PORT", std::to_string(lane.port())},
                                      {"SIVO_DECISION_LANE_PORT", std::to_string(free_port())},
                                      {"SIVO_TAGGER_PORT", std::to_string(free_port())},
                                      {"SIVO_CHROMIUM_PATH", wrapper.string()},
                                      {"SIVO_DISABLE_PERSISTENT_VERIFIER", "1"}}),
                   work.path());
  if (!node.wait_for_line("[Sivo Server] Headless node running", 30s)) {
    std::fprintf(stderr, "the node did not start\n%s", node.output().c_str());
    return 1;
  }
  const std::string key = read_local_key(data);
  const std::vector<std::pair<std::string, std::string>> local{{"X-Sivo-Local-Key", key}};
  std::vector<double> to_start, whole, model, chromium, own;
  for (int i = 0; i < jobs; ++i) {
    const double model_before = model_ms_in(node.output());
    const double chromium_before = chromium_ms_in(browser_log);
    const auto posted = Clock::now();
    // Each job asks for a page of its own, so no check result of an earlier job is reused.
    const std::string task =
        "make a small web page index.html with a button that counts clicks, number " + std::to_string(i + 1);
    auto reply = post_json_with_local_key(port, key, "/api/operator",
                                          json{{"task", task}, {"model", "scripted-operator.gguf"}}.dump());
    const json queued = reply ? json::parse(reply->body, nullptr, false) : json();
    if (!queued.is_object() || !queued.contains("job_id")) {
      std::fprintf(stderr, "POST /api/operator failed: %s\n", reply ? reply->body.c_str() : "no answer");
      return 1;
    }
    const std::string path = "/api/operator/status?job=" + std::to_string(queued["job_id"].get<uint64_t>());
    bool started = false;
    std::string ended;
    while (Clock::now() - posted < 120s) {
      auto status = http_request(port, "GET", path, local);
      const json body = status ? json::parse(status->body, nullptr, false) : json();
      if (!started && body.is_object() && body["conversation_id"].is_number()) {
        to_start.push_back(ms(Clock::now() - posted));
        started = true;
      }
      const std::string word = body.is_object() ? body.value("job_status", "") : "";
      if (started && word != "running" && word != "queued") {
        ended = word;
        break;
      }
      ::usleep(2000);
    }
    if (ended != "done") {
      std::fprintf(stderr, "job %d ended \"%s\", not done\n%s", i + 1, ended.c_str(), node.output().c_str());
      return 1;
    }
    const double total = ms(Clock::now() - posted);
    const double m = model_ms_in(node.output()) - model_before;
    const double c = chromium_ms_in(browser_log) - chromium_before;
    whole.push_back(total);
    model.push_back(m);
    chromium.push_back(c);
    own.push_back(total - m - c);
  }
  std::printf(
      "[operator-job] page jobs=%d POST->op_run_started p50=%.1f ms  POST->done p50=%.0f ms: the node's own "
      "share p50=%.0f ms, the model's p50=%.0f ms, Chromium's p50=%.0f ms\n",
      jobs, median(to_start), median(whole), median(own), median(model), median(chromium));
  return 0;
}
