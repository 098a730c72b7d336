// The play-test re-drive through the built binary: a page the run left "partial" because trying
// its controls could not confirm it plays gets repair builds aimed at what was found, each
// followed by a fresh status decision. A repair that works ends the run "done" with the repaired
// page; a repair that leaves the page as unfinished as before is tried once more and then left,
// and the page check after it has no repair pass left.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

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
constexpr const char* kRepairMarker = "Repair: I opened the page and tried its controls: ";
constexpr const char* kReason = "the pads do not light up when clicked";

// A drum pad page; `finished` is false for the draft whose click handler is still a blank.
std::string pad_page(bool finished) {
  return std::string(
             "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
             "<title>Drum pads</title>\n<meta name=\"description\" content=\"Four drum pads to tap.\">\n"
             "<style>body{font-family:sans-serif;background:#fff;color:#111}"
             "button{padding:1rem;margin:.5rem;color:#111;background:#eee}.lit{background:#fc0}</style>\n"
             "</head><body>\n<main>\n<h1>Drum pads</h1>\n<p>Tap a pad to play it.</p>\n"
             "<button type=\"button\" class=\"pad\">Kick</button>\n"
             "<button type=\"button\" class=\"pad\">Snare</button>\n</main>\n<script>\n") +
         (finished ? "document.querySelectorAll('.pad').forEach((p) => p.addEventListener('click', () => "
                     "p.classList.toggle('lit')));\n"
                   : "// TODO: light the pad that was clicked\n") +
         "</script>\n</body></html>\n";
}

json pad_read() {
  return {{"makes", "web_page"},
          {"interactive", true},
          {"changes_files", true},
          {"needs_tools", true},
          {"how_much", "small"},
          {"answerable_from_the_message_alone", false},
          {"say", "I built the drum pads."}};
}

// A build's two turns: the page written, then the build closed with `summary`.
std::vector<json> build_turns(const std::string& page, const std::string& summary) {
  return {Lane::turn({Lane::tool_call("call_write", "write_file", {{"path", "index.html"}, {"content", page}})}),
          Lane::turn({Lane::tool_call("call_done", "task_complete", {{"summary", summary}})})};
}

std::string unconfirmed_summary() {
  return std::string("Built index.html, but I could not confirm it plays: ") + kReason +
         ". Open it in a browser and try the pads.";
}

struct RedriveJob {
  json done;
  std::string output;
  std::vector<json> repairs;  // the lane's requests of the repair builds
};

// One operator job on a fresh node: the run's build leaves the draft page with the play-test
// phrase in its summary; each repair build writes `repaired` and closes with `repair_summary`.
void run_redrive_job(const std::string& repaired, const std::string& repair_summary, TempDir& work,
                     RedriveJob& job) {
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  Lane lane(kModel, build_turns(pad_page(false), unconfirmed_summary()), pad_read());
  lane.add_task_phase(kRepairMarker, build_turns(repaired, repair_summary));
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  const auto queued =
      n.call("POST", "/api/operator", tokens.owner,
             json{{"task", "make a drum pad page with pads that light up when tapped"}, {"model", kModel}}
                 .dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = n.wait_job_end(queued.second, tokens.owner, 240s);
  job.output = node.output();
  ASSERT_TRUE(ended) << done << job.output;
  job.done = done;
  // A repair build's requests carry its task in their first user message.
  for (const json& body : lane.completions())
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "user") {
        if (m["content"].is_string() && m["content"].get<std::string>().find(kRepairMarker) != std::string::npos)
          job.repairs.push_back(body);
        break;
      }
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(OperatorPlayRedrive, ARepairAimedAtWhatThePlayTestFoundEndsTheRunDone) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  RedriveJob job;
  run_redrive_job(pad_page(true), "Wired the pads: each one lights up when tapped.", work, job);
  if (HasFatalFailure()) return;
  const std::string& out = job.output;
  EXPECT_NE(out.find(std::string("[Operator] repair pass 1/2: ") + kReason), std::string::npos) << out;
  EXPECT_NE(out.find("[Operator] repair pass 1/2 -> done"), std::string::npos) << out;
  EXPECT_EQ(out.find("[Operator] repair pass 2/2"), std::string::npos) << out;
  EXPECT_EQ(job.done["job_status"], "done") << job.done << out;
  ASSERT_FALSE(job.done["files_changed"].empty()) << job.done;
  EXPECT_EQ(read_file_bytes(job.done["files_changed"][0].get<std::string>()), pad_page(true));
  // The repair build was told what the play-test found, about the run's own page.
  ASSERT_FALSE(job.repairs.empty());
  const std::string asked = job.repairs.front().dump();
  EXPECT_NE(asked.find(std::string(kRepairMarker) + kReason + ". Fix that one thing in "), std::string::npos)
      << asked;
  bool told = false;
  for (const json& e : stored_operator_events(work.path() / "data", "op_thinking"))
    told = told || e.value("label", "") == std::string("repairing what the play-test found: ") + kReason;
  EXPECT_TRUE(told) << "the person is told what is being repaired";
}

TEST(OperatorPlayRedrive, ARepairThatLeavesThePageUnfinishedIsTriedOnceMoreThenLeft) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  RedriveJob job;
  run_redrive_job(pad_page(false), unconfirmed_summary(), work, job);
  if (HasFatalFailure()) return;
  const std::string& out = job.output;
  EXPECT_EQ(count_of(out, "[Operator] repair pass 1/2 -> partial"), 1u) << out;
  EXPECT_EQ(count_of(out, "[Operator] repair pass 2/2 -> partial"), 1u) << out;
  EXPECT_EQ(out.find("[Operator] repair pass 3/2"), std::string::npos) << out;
  EXPECT_EQ(job.repairs.size(), 4u) << "two repair builds of two turns each, no third";
  EXPECT_EQ(job.done["job_status"], "partial") << job.done << out;
  // The two passes are the run's: the page check after them measures but repairs nothing.
  EXPECT_EQ(out.find("[PageCheck] repair pass"), std::string::npos) << out;
  EXPECT_EQ(out.find("[SiteFinal] repair pass"), std::string::npos) << out;
}

}  // namespace
}  // namespace sivo::e2e
