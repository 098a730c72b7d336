// The operator's small tasks on real local models, through the built binary: the node starts its
// own lane on each model (greedy, a fixed seed, BENCH_THREADS engine threads, 4 unless set) and
// hands it each task over POST /api/operator, one run at a time. Per run it prints whether the task
// is done as a person would check it (the page's button clicked in Chromium, the project's tests
// run with pytest, the program run), the run's status and turns, its tool calls and refused calls,
// and its minutes. Figures only, never pass/fail.
//   sivo_operator_ladder_bench <model.gguf>... [--tasks counter,calc,two_file,rename,cli]
//   BENCH_RUNS (runs per task, 1), BENCH_LIMIT_SECS (a run's wait, 900), BENCH_THREADS (4),
//   BENCH_LOG_DIR (a folder for each run's node log; none kept unless set), BENCH_NODE (the node
//   binary to run; this build's unless set)
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.h"
#include "node_harness.h"
#include "operator_node.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using namespace sivo::e2e;

unsigned env_number(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A git repository the person works in, with its first commit.
fs::path make_repo(const fs::path& root, const std::map<std::string, std::string>& files) {
  for (const auto& [name, text] : files) write_text(root / name, text);
  (void)command_output("cd " + shell_quoted(root.string()) +
                       " && git init -q -b main && git add -A && git -c user.name=t -c user.email=t@t.invalid "
                       "commit -qm start 2>&1");
  return root;
}

// The folder the run's changes reached: the repository itself, or a clone with the run's kept patch
// applied when the run worked in a worktree of its own.
fs::path changed_copy(const fs::path& work, const fs::path& repo) {
  const fs::path store = work / "data" / "worktree_patches";
  std::error_code ec;
  if (!fs::is_directory(store, ec) || fs::is_empty(store, ec)) return repo;
  const fs::path copy = work / "copy";
  (void)command_output("rm -rf " + shell_quoted(copy.string()) + " && git clone -q " + shell_quoted(repo.string()) +
                       " " + shell_quoted(copy.string()) + " && cd " + shell_quoted(copy.string()) +
                       " && git apply " + shell_quoted(fs::directory_iterator(store)->path().string()) + " 2>&1");
  return copy;
}

std::string pytest_in(const fs::path& folder) {
  return command_output("cd " + shell_quoted(folder.string()) +
                        " && PYTHONDONTWRITEBYTECODE=1 timeout 120 /usr/bin/python3 -m pytest -q 2>&1");
}

struct Task {
  std::string id;
  std::string prompt;
  // Sets up the person's project (empty: none) and says whether the run did the task.
  std::function<fs::path(const fs::path& work)> setup;
  std::function<bool(const fs::path& work, const fs::path& project, const json& status, std::string& note)> done;
};

fs::path page_of(const json& status, const std::string& name) {
  if (!status.is_object()) return {};
  for (const auto& f : status.value("files_changed", json::array()))
    if (f.is_string() && fs::path(f.get<std::string>()).filename() == name) return f.get<std::string>();
  return {};
}

// The page's first button clicked three times in Chromium: the page changed and shows a 3.
bool counts_three(const fs::path& page, std::string& note) {
  if (page.empty() || !fs::exists(page)) {
    note = "no page";
    return false;
  }
  // The count may be shown in the button or beside it: the whole page's text is read.
  const json clicked = click_in_chromium("file://" + page.string(), "button", 3, "body");
  note = clicked.dump().substr(0, 240);
  if (!clicked.is_object()) return false;
  return !clicked.contains("error") && clicked.value("problems", json::array()).empty() &&
         clicked.value("before", json()) != clicked.value("after", json()) &&
         clicked.value("after", json()).dump().find('3') != std::string::npos;
}

std::vector<Task> tasks() {
  std::vector<Task> out;
  out.push_back({"counter", "Make a page with a button that counts clicks.", nullptr,
                 [](const fs::path&, const fs::path&, const json& status, std::string& note) {
                   return counts_three(page_of(status, "index.html"), note);
                 }});
  out.push_back({"calc", "tests/test_calc.py fails; fix calc.py",
                 [](const fs::path& work) {
                   return make_repo(work / "repo", {{"calc.py", "def add(a, b):\n    return a - b\n"},
                                                    {"tests/test_calc.py",
                                                     "from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n"},
                                                    {"conftest.py", ""}});
                 },
                 [](const fs::path& work, const fs::path& repo, const json&, std::string& note) {
                   note = pytest_in(changed_copy(work, repo));
                   note = note.substr(note.size() > 120 ? note.size() - 120 : 0);
                   return note.find("1 passed") != std::string::npos;
                 }});
  out.push_back({"two_file",
                 "Make a page index.html with its script in a separate file app.js: a button that adds one to a "
                 "count shown on the page.",
                 nullptr,
                 [](const fs::path&, const fs::path&, const json& status, std::string& note) {
                   const fs::path page = page_of(status, "index.html");
                   if (page.empty() || !fs::exists(page.parent_path() / "app.js")) {
                     note = "index.html or app.js missing";
                     return false;
                   }
                   return counts_three(page, note);
                 }});
  out.push_back({"rename", "Rename the function total to order_total in shop.py and main.py.",
                 [](const fs::path& work) {
                   return make_repo(work / "repo",
                                    {{"shop.py", "def total(prices):\n    return sum(prices)\n"},
                                     {"main.py", "from shop import total\n\nprint(total([1, 2, 3]))\n"}});
                 },
                 [](const fs::path& work, const fs::path& repo, const json&, std::string& note) {
                   const fs::path copy = changed_copy(work, repo);
                   note = command_output("cd " + shell_quoted(copy.string()) +
                                         " && grep -c 'def order_total' shop.py; grep -c 'total(' main.py; "
                                         "timeout 30 /usr/bin/python3 main.py 2>&1");
                   const std::string shop = read_file_bytes(copy / "shop.py");
                   const std::string main = read_file_bytes(copy / "main.py");
                   return shop.find("def order_total(") != std::string::npos &&
                          shop.find("def total(") == std::string::npos &&
                          main.find("order_total(") != std::string::npos && note.find("6") != std::string::npos;
                 }});
  out.push_back({"cli",
                 "Write a small command-line program greet.py that prints Hello, NAME! for the name given as its "
                 "argument, and a test test_greet.py for it.",
                 [](const fs::path& work) { return make_repo(work / "repo", {{"README.md", "# greet\n"}}); },
                 [](const fs::path& work, const fs::path& repo, const json&, std::string& note) {
                   const fs::path copy = changed_copy(work, repo);
                   const std::string ran = command_output("cd " + shell_quoted(copy.string()) +
                                                          " && timeout 30 /usr/bin/python3 greet.py Ana 2>&1");
                   const std::string tests = pytest_in(copy);
                   note = ran.substr(0, 60) + " | " + tests.substr(tests.size() > 80 ? tests.size() - 80 : 0);
                   return ran.find("Hello, Ana!") != std::string::npos && tests.find(" passed") != std::string::npos &&
                          tests.find("failed") == std::string::npos;
                 }});
  return out;
}

// The tool calls of the run: the kernel's turns, the code task's execute steps and the held
// answers of a one-file fix.
size_t tool_calls(const std::string& output) {
  static const std::regex turn(R"(turn done \(tools_used=(\d+))");
  size_t calls = 0;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), turn); it != std::sregex_iterator(); ++it)
    calls += std::stoul((*it)[1].str());
  return calls + count_of(output, "[CodeTaskRes] iter=") + count_of(output, "[SmallFix] attempt ");
}

// The calls the run refused or that failed, from the events it stored.
size_t refused_calls(const fs::path& data) {
  size_t n = 0;
  for (const auto& e : stored_operator_events(data, "tool_result"))
    n += e.value("guard_refusal", false) || e.value("execution_outcome", "") == "failure";
  return n;
}

// What the run's tools answered, refusals among them, one line each.
std::string tool_answers(const fs::path& data) {
  std::string out;
  for (const auto& e : stored_operator_events(data, "tool_result")) {
    const json result = e.value("result", json());
    out += e.value("tool", std::string("?")) + (e.value("guard_refusal", false) ? " (refused): " : ": ") +
           (result.is_string() ? result.get<std::string>() : result.dump()).substr(0, 600) + "\n";
  }
  return out;
}

struct Row {
  std::string model, task;
  bool done = false;
  std::string status, note;
  uint64_t turns = 0;
  size_t calls = 0, refused = 0;
  double minutes = 0;
};

Row run_one(const fs::path& model, const Task& task, unsigned threads,
            std::chrono::seconds limit) {
  Row row{.model = model.filename().string(), .task = task.id};
  TempDir work;
  const fs::path data = work.path() / "data";
  fs::create_directories(data / "models");
  std::error_code linked;
  fs::create_hard_link(model, data / "models" / model.filename(), linked);
  if (linked) fs::copy_file(model, data / "models" / model.filename());
  const fs::path project = task.setup ? task.setup(work.path()) : fs::path();
  const uint16_t port = free_port(), lane = free_port();
  auto env = operator_node_env(data, port, lane);
  env["SIVO_LLAMA_SERVER_BIN"] =
      favoured_engine_on_threads(work.path(), threads, {"--top-k", "1", "--seed", "42"}).string();
  env["SIVO_PYTHON"] = "/usr/bin/python3";
  env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  // BENCH_NODE: a copy of the node binary to measure, so the tree may be rebuilt meanwhile.
  const char* binary = std::getenv("BENCH_NODE");
  NodeProcess node(env, work.path(), std::vector<std::string>{binary && *binary ? binary : SIVO_BINARY});
  if (!node.wait_for_line("[Sivo Server] Headless node running", 60s)) {
    row.status = "node did not start";
    return row;
  }
  const std::string owner = sign_in_owner_and_guest(port, node.output()).owner;
  const OperatorNode n{port};
  (void)n.call("POST", "/api/models/switch", owner,
               json{{"model_name", model.filename().string()}, {"load", true}}.dump());
  if (!wait_until([&] { return lane_reported_ready(port, lane); }, 300s)) {
    row.status = "lane not ready";
    return row;
  }
  json body{{"task", task.prompt}, {"model", model.filename().string()}, {"session_id", task.id}};
  if (!project.empty()) body["project_dir"] = project.string();
  const auto started = std::chrono::steady_clock::now();
  // The node's lines as they come, each stamped with the seconds since the ask, for the kept log:
  // where a run's minutes went.
  std::string stamped;
  std::atomic<bool> watching{true};
  std::thread stamper([&] {
    size_t seen = node.output().size();
    for (bool last = false; !last;) {
      last = !watching.load();
      const std::string out = node.output();
      const long secs = static_cast<long>(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      for (size_t at = seen; at < out.size();) {
        const size_t end = out.find('\n', at);
        if (end == std::string::npos) break;
        stamped += "[+" + std::to_string(secs) + "s] " + out.substr(at, end + 1 - at);
        seen = at = end + 1;
      }
      if (!last) std::this_thread::sleep_for(1s);
    }
  });
  const auto queued = n.call("POST", "/api/operator", owner, body.dump());
  const auto [ended, status] = n.wait_job_end(queued.second, owner, limit);
  watching = false;
  stamper.join();
  row.minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 60.0;
  if (!ended) (void)n.call("POST", "/api/operator/sessions/" + task.id + "/cancel", owner);
  row.status = !status.is_object() ? "no status" : ended ? status.value("status", "") : "still running at the limit";
  row.turns = status.is_object() && status.value("iterations", json()).is_number_unsigned()
                  ? status["iterations"].get<uint64_t>()
                  : 0;
  row.calls = tool_calls(node.output());
  row.refused = refused_calls(data);
  row.done = ended && task.done(work.path(), project, status, row.note);
  const json result = status.is_object() ? status.value("result", json()) : json();
  const std::string summary = result.is_object() ? result.value("summary", std::string()) : std::string();
  std::printf("  [%s %s] status %s: %s\n", row.model.c_str(), task.id.c_str(), row.status.c_str(),
              summary.substr(0, 300).c_str());
  std::fflush(stdout);
  ::kill(node.pid(), SIGTERM);
  node.wait_exit(60s);
  // The node's whole log, kept for reading why a run went as it did.
  if (const char* logs = std::getenv("BENCH_LOG_DIR"); logs && *logs) {
    static unsigned kept = 0;
    fs::create_directories(logs);
    std::ofstream(fs::path(logs) / (row.model + "." + task.id + "." + std::to_string(++kept) + ".log"))
        << node.output() << "\n-- the lines after the ask, stamped with the seconds since it --\n"
        << stamped << "\n-- what the run's tools answered the model --\n"
        << tool_answers(data);
  }
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <model.gguf>... [--tasks a,b]\n", argv[0]);
    return 2;
  }
  std::vector<fs::path> models;
  std::string wanted = "counter,calc,two_file,rename,cli";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--tasks" && i + 1 < argc)
      wanted = argv[++i];
    else
      models.emplace_back(a);
  }
  const unsigned threads = env_number("BENCH_THREADS", 4);
  const unsigned runs = env_number("BENCH_RUNS", 1);
  const std::chrono::seconds limit(env_number("BENCH_LIMIT_SECS", 900));
  std::printf("operator ladder: %u engine thread(s), %u run(s) per task, load %s\n", threads, runs,
              command_output("cut -d' ' -f1-3 /proc/loadavg").c_str());
  std::vector<Row> rows;
  for (const auto& model : models)
    for (const auto& task : tasks()) {
      if (("," + wanted + ",").find("," + task.id + ",") == std::string::npos) continue;
      for (unsigned r = 0; r < runs; ++r) rows.push_back(run_one(model, task, threads, limit));
    }
  std::printf("\nload at the end %s", command_output("cut -d' ' -f1-3 /proc/loadavg").c_str());
  std::printf("\n| model | task | done | status | turns | tool calls | refused | minutes |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const auto& r : rows)
    std::printf("| %s | %s | %s | %s | %llu | %zu | %zu | %.1f |\n", r.model.c_str(), r.task.c_str(),
                r.done ? "yes" : "no", r.status.c_str(), static_cast<unsigned long long>(r.turns), r.calls,
                r.refused, r.minutes);
  for (const auto& r : rows)
    if (!r.note.empty()) std::printf("  %s %s: %s\n", r.model.c_str(), r.task.c_str(), r.note.c_str());
  return 0;
}
