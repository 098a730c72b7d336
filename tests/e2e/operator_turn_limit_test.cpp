// A page build whose model turn is still streaming when the run's own limits fall due, through the
// built binary against a stand-in lane on the real wire that writes the turn slowly: the turn's
// request is cut then (the lane sees its reader go), the run ends at about its limit with the same
// honest outcome the check between turns gives, and the half-written turn is never taken for an
// answer (its write never happens).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "code_task_node.h"
#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Lane = operator_::testing::ScriptedOperatorLane;

// What a run's decisions read: a small interactive web page.
json page_read() {
  return {{"makes", "web_page"},      {"interactive", true}, {"changes_files", true},
          {"needs_tools", true},      {"how_much", "small"}, {"answerable_from_the_message_alone", false},
          {"say", "I made the page."}};
}

const std::string kPage =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Tally</title>\n</head>\n"
    "<body>\n<h1>Tally</h1>\n<button id=\"add\">Add one</button>\n<p id=\"count\">0</p>\n<script>\n"
    "let n = 0;\ndocument.getElementById('add').addEventListener('click', () => {\n  n += 1;\n"
    "  document.getElementById('count').textContent = String(n);\n});\n</script>\n</body>\n</html>\n";

// The pages named index.html anywhere under the folder (the node may still be changing its own
// files beside them).
std::vector<fs::path> pages_under(const fs::path& root) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() == "index.html") found.push_back(it->path());
  return found;
}

// The stand-in writes a word every tenth of a second: 150 of them are fifteen seconds of turn, far
// past the limits the cases set and well inside the test's waits.
constexpr auto kWordEvery = 100ms;
constexpr size_t kWords = 150;

TEST(OperatorTurnLimit, AStreamingTurnIsCutWhenTheRunsLimitFallsDue) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> limits;
    // What the run's outcome says of the limit it met.
    const char* says;
  } const cases[] = {
      {"total-runtime limit",
       {{"SIVO_OPERATOR_WALL_CLOCK_BUDGET_SECS", "3"}},
       "Stopped at the 3s total-runtime limit that was configured for this run after 1 turn(s) without a "
       "verified finish"},
      {"no-progress budget", {{"SIVO_OPERATOR_NO_PROGRESS_BUDGET_SECS", "3"}}, "with no productive step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const fs::path data = work.path() / "data";
    const uint16_t port = free_port();
    // The run's first turn writes the page, had the model finished writing it.
    Lane lane(
        "scripted",
        {Lane::turn({Lane::tool_call("c0", "write_file", {{"path", "index.html"}, {"content", kPage}})})},
        page_read());
    lane.set_context_size(32768);
    lane.stream_turn_slowly(0, kWordEvery, kWords);
    std::map<std::string, std::string> env = operator_node_env(data, port, lane.port());
    env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
    env["SIVO_DISABLE_PERSISTENT_VERIFIER"] = "1";
    env["SIVO_OPERATOR_LIMIT_FLOOR_SECS"] = "1";
    for (const auto& [k, v] : c.limits) env[k] = v;
    NodeProcess node(env, work.path());
    ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
    const std::string owner = sign_in_owner_and_guest(port, node.output()).owner;
    ASSERT_FALSE(owner.empty()) << node.output();

    const OperatorNode on{port};
    const auto queued = on.call(
        "POST", "/api/operator", owner,
        json{{"task", "make a tally page index.html: a button that adds one to the count shown under it"},
             {"model", "scripted"}}
            .dump());
    ASSERT_EQ(queued.first, 200) << queued.second;
    ASSERT_TRUE(lane.wait_stream_started(30s)) << node.output();
    const auto streaming = std::chrono::steady_clock::now();
    // The limit falls due within its 3 s of the kernel's start, which the stream's start follows:
    // the cut comes well before the stream's fifteen seconds would end.
    EXPECT_TRUE(lane.wait_stream_cut(8s)) << "the turn streamed on past the run's limit\n" << node.output();
    const auto [ended, status] = on.wait_job_end(queued.second, owner, 20s);
    ASSERT_TRUE(ended) << status << node.output();
    EXPECT_LT(std::chrono::steady_clock::now() - streaming, 10s) << node.output();
    const std::vector<size_t> sent = lane.slow_words_sent();
    ASSERT_EQ(sent.size(), 1u) << "the cut turn is not asked again";
    EXPECT_LT(sent[0], kWords);

    const json result = status.value("result", json::object());
    const std::string summary = result.value("summary", std::string());
    EXPECT_NE(summary.find(c.says), std::string::npos) << status;
    EXPECT_NE(summary.find("reporting honestly instead of running longer"), std::string::npos) << status;
    EXPECT_NE(status.value("status", std::string()), "done") << status;
    // The half-written turn was no answer: its write never ran, here or anywhere in the test's folder.
    EXPECT_EQ(result.value("files_changed", json::array()), json::array()) << status;
    EXPECT_EQ(pages_under(work.path()), std::vector<fs::path>{});
  }
}

// A code task's research or execute turn still running when the run's wall limit falls due (the
// execute turn streams, the research one is asked for whole): the turn is cut there and the run
// ends timed out, as the check between turns ends it, with no change from the edit the execute
// turn would have made.
TEST(OperatorTurnLimit, ACodeTasksTurnIsCutAtTheRunsWallLimit) {
  using namespace code_task;
  struct Case {
    const char* phase;
    // The wall limit: past the research phase's end for the execute turn's case.
    const char* wall;
    const char* says;
  } const cases[] = {
      {kResearchMarker, "3", "Timed out during research phase."},
      {kExecuteMarker, "8", "Execution timed out."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    const auto fix = fix_turns();
    std::unique_ptr<Lane> lane = code_lane({fix[1]});
    lane->stream_turn_slowly(0, kWordEvery, kWords, c.phase);
    CodeNode n(std::move(lane),
               {{"SIVO_OPERATOR_LIMIT_FLOOR_SECS", "1"}, {"OPERATOR_MAX_WALL_SECS", c.wall}});
    ASSERT_FALSE(n.owner.empty()) << n.node->output();
    const fs::path repo = make_repo(n.work.path());
    const auto started = n.start("limit1", kTask, repo);
    ASSERT_EQ(started.first, 200) << started.second;
    ASSERT_TRUE(n.lane->wait_stream_started(30s)) << n.node->output();
    const auto streaming = std::chrono::steady_clock::now();
    // The limit falls due within its seconds of the run's start, before the turn's fifteen seconds end.
    EXPECT_TRUE(n.lane->wait_stream_cut(10s)) << "the turn ran on past the run's limit\n" << n.node->output();
    const json status = n.wait_end("limit1");
    EXPECT_LT(std::chrono::steady_clock::now() - streaming, 12s) << n.node->output();
    const std::vector<size_t> sent = n.lane->slow_words_sent();
    ASSERT_EQ(sent.size(), 1u) << "the cut turn is not asked again";
    EXPECT_LT(sent[0], kWords);
    EXPECT_EQ(status_word(status), "timeout") << status;
    const json result = status.value("result", json::object());
    const std::string summary = result.value("summary", std::string());
    EXPECT_TRUE(summary.starts_with(c.says)) << status;
    EXPECT_EQ(result.value("files_changed", json::array()), json::array()) << status;
  }
}

}  // namespace
}  // namespace sivo::e2e
