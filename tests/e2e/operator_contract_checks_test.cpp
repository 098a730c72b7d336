// The contract checks after a run, through the built node: the model writes a program in the
// person's project on the kernel's road and the run ends short of a verified finish; the checks
// then run what it wrote with the real python3 in the run's sandbox. A word-count script that
// prints the file's name after the count has its print line rewritten and the run ends "done" on
// the check's verified line; a rewrite that would not compile is put back byte for byte. A slugify
// function that does not lower-case is handed back to the model (the one-file fix) and kept only
// when its probe then passes. A cancel while a check's script runs ends the checks and the run at
// once, with nothing of the script left running.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Lane = operator_::testing::ScriptedOperatorLane;

constexpr const char* kModel = "scripted-operator.gguf";
constexpr const char* kFixMarker = "You fix or modify ONE existing source file";

json program_read() {
  return {{"makes", "program"},           {"interactive", false},
          {"changes_files", true},        {"needs_tools", true},
          {"how_much", "small"},          {"answerable_from_the_message_alone", false},
          {"say", "I wrote the program."}};
}

// The model writes the file, then only looks at it until the kernel stops the run short of a
// verified finish.
std::vector<json> write_then_look(const std::string& file, const std::string& content) {
  return {Lane::turn({Lane::tool_call("w", "write_file", {{"path", file}, {"content", content}})}),
          Lane::turn({Lane::tool_call("r1", "read_file", {{"path", file}})}),
          Lane::turn({Lane::tool_call("r2", "read_file", {{"path", file}})})};
}

struct ContractNode {
  TempDir work;
  fs::path data = work.path() / "data";
  fs::path project = work.path() / "project";
  uint16_t port = free_port();
  Lane lane;
  std::unique_ptr<NodeProcess> node;
  std::string owner;

  explicit ContractNode(std::vector<json> turns, const std::map<std::string, std::string>& extra = {})
      : lane(kModel, std::move(turns), program_read()) {
    fs::create_directories(project);
    auto env = operator_node_env(data, port, lane.port());
    env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
    env["SIVO_KERNEL_ALL_BUILDS"] = "1";
    env["SIVO_CLEAN_BUILD_MAX_ITERS"] = "2";
    env["SIVO_NONWEB_SHIP_RUN_MS"] = "1500";
    env["SIVO_PYTHON"] = "/usr/bin/python3";
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& [name, value] : extra) env[name] = value;
    node = std::make_unique<NodeProcess>(env, work.path());
    if (!node->wait_for_line("[Sivo Server] Headless node running", 30s)) return;
    owner = sign_in_owner_and_guest(port, node->output()).owner;
  }

  void start(const std::string& task, const std::string& session) {
    const OperatorNode n{port};
    json body{{"task", task}, {"model", kModel}, {"session_id", session}, {"project_dir", project.string()}};
    const auto queued = n.call("POST", "/api/operator", owner, body.dump());
    ASSERT_EQ(queued.first, 200) << queued.second;
  }
  json wait_end(const std::string& session) {
    const OperatorNode n{port};
    json status;
    wait_until(
        [&] {
          status = n.call("GET", "/api/operator/status?session_id=" + session, owner).second;
          const std::string s = status.is_object() ? status.value("status", "") : "";
          return !s.empty() && s != "running" && s != "started" && s != "queued";
        },
        120s);
    return status;
  }
  json run(const std::string& task, const std::string& session = "contract") {
    start(task, session);
    return wait_end(session);
  }
  // The run's thinking labels, in order.
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const auto& row :
         read_node_column(data / "sivora.db", "SELECT payload FROM operator_events ORDER BY id")) {
      const json e = json::parse(row, nullptr, false);
      if (e.is_object() && e.value("type", "") == "op_thinking") out.push_back(e.value("label", ""));
    }
    return out;
  }
  // The checks are over: the driver has begun to finalise the run's status.
  bool checks_over() const {
    return !read_node_column(data / "sivora.db",
                             "SELECT id FROM operator_events WHERE event_type = 'op_finalizing'")
                .empty();
  }
};

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool has_label_starting(const std::vector<std::string>& labels, const std::string& start) {
  return std::ranges::any_of(labels, [&](const std::string& l) { return l.starts_with(start); });
}

constexpr const char* kWordCountTask =
    "Write wc.py, a Python script that counts the words of the file given as its first command-line "
    "argument and prints the count.";
constexpr const char* kReads =
    "import sys\n\ncount = len(open(sys.argv[1]).read().split())\npath = sys.argv[1]\n";

TEST(OperatorContractChecks, AWordCountScriptPrintingTheFileNameIsRewrittenOrPutBack) {
  struct Case {
    const char* name;
    std::string script;
    bool rewritten;
  };
  const std::vector<Case> cases = {
      {"the count and the name", std::string(kReads) + "print(count, path)\n", true},
      // Rewritten, the last line would lose the bracket its statement closes.
      {"a rewrite that would not compile", std::string(kReads) + "_ = (\nprint(count, path))\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContractNode n(write_then_look("wc.py", c.script));
    ASSERT_FALSE(n.owner.empty()) << n.node->output();
    std::ofstream(n.project / "sample.txt") << "one two three\n";
    const json status = n.run(kWordCountTask);
    const std::string log = n.node->output();
    const std::string summary = status.contains("result") ? status["result"].value("summary", "") : "";
    const auto labels = n.labels();
    EXPECT_TRUE(has_label_starting(labels, "Word-count CLI format check: output was \"3 sample.txt\"; "
                                           "normalizing wc.py to print only the integer count"))
        << log;
    if (c.rewritten) {
      EXPECT_EQ(read_bytes(n.project / "wc.py"), std::string(kReads) + "print(count)\n");
      EXPECT_EQ(status.value("status", ""), "done") << status << log;
      EXPECT_TRUE(summary.starts_with(
          "Verified word-count CLI task complete: the script prints a plain integer count.\n\n"))
          << summary;
    } else {
      EXPECT_EQ(read_bytes(n.project / "wc.py"), c.script);
      EXPECT_NE(status.value("status", ""), "done") << status << log;
      EXPECT_EQ(summary.find("Verified word-count CLI task complete"), std::string::npos) << summary;
    }
  }
}

constexpr const char* kSlugTask = "Write a slugify function in slug.py that turns a title into a URL slug.";
// Separators collapse, but nothing lower-cases, and the return is not the shape the deterministic
// fallback mends: only the model's re-drive can repair it.
constexpr const char* kUnlowered =
    "import re\n\n\ndef slugify(text):\n    return re.sub(r'[^A-Za-z0-9]+', '-', text).strip('-')\n";
constexpr const char* kRight =
    "import re\n\n\ndef slugify(text):\n    return re.sub(r'[^a-z0-9]+', '-', text.lower()).strip('-')\n";
constexpr const char* kStillWrong =
    "import re\n\n\ndef slugify(text):\n    return re.sub(r'[^A-Za-z0-9]+', '_', text.upper()).strip('_')\n";

TEST(OperatorContractChecks, ASlugifyWithoutLowerCasingIsReDrivenAndKeptOnlyWhenItsProbePasses) {
  struct Case {
    const char* name;
    const char* answer;  // the one-file fix's whole-file answers
    bool kept;
  };
  const Case cases[] = {{"the re-drive repairs it", kRight, true},
                        {"the re-drive does not", kStillWrong, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContractNode n(write_then_look("slug.py", kUnlowered));
    ASSERT_FALSE(n.owner.empty()) << n.node->output();
    n.lane.answer_prompts_containing(kFixMarker, {c.answer});
    const json status = n.run(kSlugTask);
    const std::string log = n.node->output();
    const std::string summary = status.contains("result") ? status["result"].value("summary", "") : "";
    EXPECT_TRUE(has_label_starting(n.labels(), "Slugify contract check failed in slug.py; re-driving the model"))
        << log;
    // The model was handed the file with the cases that fail.
    const auto asked = n.lane.completions_containing(kFixMarker);
    ASSERT_FALSE(asked.empty()) << log;
    EXPECT_NE(asked[0].dump().find("slugify('Hello, World!') must be 'hello-world'"), std::string::npos);
    if (c.kept) {
      EXPECT_EQ(read_bytes(n.project / "slug.py"), kRight);
      EXPECT_EQ(status.value("status", ""), "done") << status << log;
      EXPECT_TRUE(summary.starts_with(
          "Verified slugify task complete: the Python helper satisfies the URL-slug contract.\n\n"))
          << summary;
    } else {
      EXPECT_EQ(read_bytes(n.project / "slug.py"), kUnlowered);
      EXPECT_NE(status.value("status", ""), "done") << status << log;
      EXPECT_EQ(summary.find("Verified slugify"), std::string::npos) << summary;
    }
  }
}

// Pids of the processes whose command line holds `marker`.
std::vector<std::string> processes_holding(const std::string& marker) {
  std::vector<std::string> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    // A process may end while its command line is read: the read then fails ("No such process"),
    // which read_file_bytes takes as nothing read, where reading through a stream iterator threw.
    const std::string cmdline = read_file_bytes(entry.path() / "cmdline");
    if (cmdline.find(marker) != std::string::npos) pids.push_back(entry.path().filename().string());
  }
  return pids;
}

TEST(OperatorContractChecks, ACancelOrASpentBudgetWhileACheckRunsEndsTheChecksWithNoChildLeft) {
  struct Case {
    const char* name;
    bool cancel;
    std::map<std::string, std::string> env;
    const char* stop;  // the log line of the checks' stop
  };
  const std::vector<Case> cases = {
      {"cancelled", true, {{"SIVO_OPERATOR_STOP_WAIT_SECS", "30"}},
       "[Operator] contract checks stopped before slugify: the run was cancelled"},
      {"budget spent", false, {{"SIVO_CONTRACT_CHECKS_BUDGET_SECS", "2"}},
       "[Operator] contract checks stopped before slugify: their time budget is spent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir marker_dir;
    // The script sleeps only when given a file (the kernel's own bare run of it ends at once); its
    // marker tells its processes apart from every other test's.
    const std::string marker = "sleep-" + marker_dir.path().filename().string();
    const std::string script =
        "import subprocess, sys, time\n"
        "if len(sys.argv) > 1:\n"
        "    subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(60)', '" + marker + "'])\n"
        "    open('started', 'w').write('yes')\n"
        "    time.sleep(60)  # " + marker + "\n"
        "    print(3)\n";
    ContractNode n(write_then_look("wc.py", script), c.env);
    ASSERT_FALSE(n.owner.empty()) << n.node->output();
    std::ofstream(n.project / "sample.txt") << "one two three\n";
    n.start(kWordCountTask, "stop");
    ASSERT_TRUE(wait_until([&] { return fs::exists(n.project / "started"); }, 60s)) << n.node->output();
    ASSERT_FALSE(processes_holding(marker).empty()) << "the check's script and its child run";
    const auto from = std::chrono::steady_clock::now();
    if (c.cancel) {
      const OperatorNode on{n.port};
      EXPECT_EQ(on.call("POST", "/api/operator/cancel?session_id=stop", n.owner).second.value("status", ""),
                "cancelling");
    }
    ASSERT_TRUE(wait_until([&] { return n.checks_over(); }, 30s)) << n.node->output();
    const auto took = std::chrono::steady_clock::now() - from;
    if (c.cancel) {
      EXPECT_LT(took, 1s) << "the checks ended " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                          << " ms after the cancel";
    }
    EXPECT_NE(n.node->output().find(c.stop), std::string::npos) << n.node->output();
    EXPECT_TRUE(processes_holding(marker).empty()) << "nothing of the check's script is left";
    // The script never printed a count: nothing was rewritten.
    EXPECT_EQ(read_bytes(n.project / "wc.py"), script);
  }
}

}  // namespace
}  // namespace sivo::e2e
