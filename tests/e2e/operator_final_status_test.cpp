// A run's final status through the built binary, with the scripted lane as its model: a run whose
// model fails after a command that left the person's notes.txt as it was is not lifted to "done"
// by that file (it was there before the run, unchanged), and a request that only looks at a file
// ends "done" with no file listed, never failed for making none. A "done" run that wrote nothing
// it was asked to, or a page linking files never made, is "incomplete"; a closing offer to try it
// is cut from a finished change.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Lane = operator_::testing::ScriptedOperatorLane;

std::string text_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The run's answer as the status reply carries it.
std::string summary_of(const json& status) {
  return status.contains("result") ? status["result"].value("summary", "") : std::string();
}

constexpr const char* kModel = "scripted-operator.gguf";

json read_of(const std::string& makes, bool changes_files) {
  return {{"makes", makes},
          {"interactive", false},
          {"changes_files", changes_files},
          {"needs_tools", true},
          {"how_much", "small"},
          {"answerable_from_the_message_alone", false},
          {"say", "On it."}};
}

// A node whose lane plays the turns made for the run's project folder. The requests below "put"
// their text into a file: one that says "write" would be written by the direct single-file step
// before the kernel, whose final status these cases are about.
struct StatusNode {
  TempDir work;
  fs::path data = work.path() / "data";
  fs::path project = work.path() / "project";
  uint16_t port = free_port();
  Lane lane;
  std::unique_ptr<NodeProcess> node;
  std::string owner;

  StatusNode(const std::function<std::vector<json>(const fs::path& project)>& turns, json read,
             const std::function<void(const fs::path& project)>& before_start = {})
      : lane(kModel, turns(work.path() / "project"), std::move(read)) {
    fs::create_directories(project);
    if (before_start) before_start(project);
    auto env = operator_node_env(data, port, lane.port());
    env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
    env["SIVO_KERNEL_ALL_BUILDS"] = "1";
    env["SIVO_PYTHON"] = "/usr/bin/python3";
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    node = std::make_unique<NodeProcess>(env, work.path());
    if (!node->wait_for_line("[Sivo Server] Headless node running", 30s)) return;
    owner = sign_in_owner_and_guest(port, node->output()).owner;
  }

  json run(const std::string& task) { return run_operator_task(port, owner, task, kModel, "final-status", project); }
};

// The model runs an in-place edit that matches nothing (the file is rewritten as it was, and the
// command counts as writing it), then the lane fails: the run's error is not turned into "done"
// by a file that was there before it; the floor says why it is only "partial".
TEST(OperatorFinalStatus, AnErrorRunWhoseNamedFilePredatesItIsNotLiftedToDone) {
  constexpr const char* kOld = "old notes from last week\n";
  StatusNode n(
      [](const fs::path& project) {
        return std::vector<json>{Lane::turn({Lane::tool_call(
            "b1", "bash",
            {{"command", "sed -i 's/zzz-nothing-matches/x/' " + (project / "notes.txt").string()}})})};
      },
      read_of("document", true), [&](const fs::path& project) { std::ofstream(project / "notes.txt") << kOld; });
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  n.lane.refuse_turns_from(1, 400);
  const json status = n.run("Put my meeting summary into notes.txt in place of the old one.");
  EXPECT_NE(status.value("status", ""), "done") << status << n.node->output();
  EXPECT_EQ(read_file_bytes(n.project / "notes.txt"), kOld);
  EXPECT_NE(n.node->output().find("[Operator] verified-artifact terminal floor: error -> partial (notes.txt not "
                                  "written by this run)"),
            std::string::npos)
      << n.node->output();
  EXPECT_EQ(status.value("status", ""), "partial") << status;
}

// A request that only looks at a file is answered "done" with no file listed: making no file is
// what it asked for.
TEST(OperatorFinalStatus, AReadOnlyLookIsDoneWithNoFileListed) {
  StatusNode n(
      [](const fs::path& project) {
        return std::vector<json>{
            Lane::turn({Lane::tool_call("r1", "read_file", {{"path", (project / "notes.txt").string()}})}),
            Lane::turn({Lane::tool_call("d1", "task_complete",
                                        {{"summary", "notes.txt holds one line: old notes from last week."}})})};
      },
      read_of("words", false),
      [](const fs::path& project) { std::ofstream(project / "notes.txt") << "old notes from last week\n"; });
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const json status = n.run("Tell me what is in notes.txt, do not change it.");
  EXPECT_EQ(status.value("status", ""), "done") << status << n.node->output();
  ASSERT_TRUE(status.contains("result") && status["result"].is_object()) << status;
  ASSERT_TRUE(status["result"].contains("files_changed")) << status;
  EXPECT_TRUE(status["result"]["files_changed"].empty()) << status;
  EXPECT_EQ(read_file_bytes(n.project / "notes.txt"), "old notes from last week\n");
}

// A run that writes a web page into the Markdown report it was asked for and calls itself done
// ends "incomplete", the reason ahead of its summary: the file is not what its name promises.
TEST(OperatorFinalStatus, ADoneRunWhoseReportIsAWebPageIsIncomplete) {
  const std::string page =
      "<!doctype html>\n<html>\n<head><title>Totals</title></head>\n<body>\n<main>\n<h1>Totals</h1>\n"
      "<p>The first column adds up to four and the second column adds up to seven.</p>\n"
      "<p>Both were counted from the sheet the team shared on Monday.</p>\n</main>\n</body>\n</html>\n";
  StatusNode n(
      [&](const fs::path& project) {
        return std::vector<json>{
            Lane::turn({Lane::tool_call("w1", "write_file",
                                        {{"path", (project / "report.md").string()}, {"content", page}})}),
            Lane::turn({Lane::tool_call("d1", "task_complete", {{"summary", "Wrote report.md with the totals."}})})};
      },
      read_of("document", true));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const json status = n.run("Put the totals of the sheet into report.md.");
  EXPECT_EQ(status.value("status", ""), "incomplete") << status << n.node->output();
  EXPECT_NE(summary_of(status).find("Text/Markdown deliverable report.md contains a full HTML document"),
            std::string::npos)
      << status;
}

// A "done" run whose summary is worded as partial gets the run card naming its file instead.
TEST(OperatorFinalStatus, ADoneRunDoesNotKeepAPartialWordedSummary) {
  StatusNode n(
      [](const fs::path& project) {
        return std::vector<json>{
            Lane::turn({Lane::tool_call("w1", "write_file",
                                        {{"path", (project / "notes.txt").string()}, {"content", "meeting notes\n"}})}),
            Lane::turn({Lane::tool_call("d1", "task_complete",
                                        {{"summary", "Partly done: notes.txt has the meeting notes."}})})};
      },
      read_of("document", true));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const json status = n.run("Put my meeting notes into notes.txt.");
  EXPECT_EQ(status.value("status", ""), "done") << status << n.node->output();
  EXPECT_EQ(text_lower(summary_of(status)).find("partly done"), std::string::npos) << status;
  EXPECT_NE(summary_of(status).find("files: notes.txt"), std::string::npos) << status;
  EXPECT_NE(n.node->output().find("[Operator] status/summary coherence: replaced a partial-worded summary"),
            std::string::npos)
      << n.node->output();
}

// A file the request names only to forbid it is no output the run owes: a run that wrote the one
// file asked for is done, and nothing is written in the forbidden file's place.
TEST(OperatorFinalStatus, AFileTheRequestForbidsIsNoOutputTheRunOwes) {
  StatusNode n(
      [](const fs::path& project) {
        return std::vector<json>{
            Lane::turn({Lane::tool_call(
                "w1", "write_file",
                {{"path", (project / "notes.txt").string()}, {"content", "meeting notes\n"}})}),
            Lane::turn(
                {Lane::tool_call("d1", "task_complete", {{"summary", "notes.txt has the meeting notes."}})})};
      },
      read_of("document", true));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const json status = n.run("Put my meeting notes into notes.txt. Do not create draft.txt.");
  EXPECT_EQ(status.value("status", ""), "done") << status << n.node->output();
  EXPECT_FALSE(fs::exists(n.project / "draft.txt"));
}

// A run asked to update a file that calls itself done without writing anything is not done: no
// write of it was recorded, whatever its summary says, and the file stays as it was.
TEST(OperatorFinalStatus, ADoneRunThatRecordedNoWriteIsIncomplete) {
  StatusNode n(
      [](const fs::path&) {
        return std::vector<json>{
            Lane::turn({Lane::tool_call("b1", "bash", {{"command", "cat notes.txt"}})}),
            Lane::turn({Lane::tool_call("d1", "task_complete",
                                        {{"summary", "Updated notes.txt with today's date."}})})};
      },
      read_of("document", true),
      [](const fs::path& project) { std::ofstream(project / "notes.txt") << "old notes from last week\n"; });
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const json status = n.run("Update notes.txt so it starts with today's date.");
  EXPECT_EQ(status.value("status", ""), "incomplete") << status << n.node->output();
  EXPECT_EQ(summary_of(status).find("INCOMPLETE: Task incomplete: no tracked file mutation was recorded"), 0u)
      << status;
  EXPECT_EQ(read_file_bytes(n.project / "notes.txt"), "old notes from last week\n");
}

// A run whose request reads as changing no files but that wrote a page anyway, linking a
// stylesheet it never made, is not done: its summary says which file the page needs.
TEST(OperatorFinalStatus, ADonePageLinkingAFileNeverMadeIsIncomplete) {
  const std::string page =
      "<!doctype html>\n<html>\n<head><title>Prices</title><link rel=\"stylesheet\" "
      "href=\"prices.css\"></head>\n"
      "<body>\n<main>\n<h1>Prices</h1>\n<table><tr><td>Basic</td><td>4</td></tr><tr><td>Pro</td><td>9</td></"
      "tr>"
      "</table>\n</main>\n</body>\n</html>\n";
  StatusNode n(
      [&](const fs::path& project) {
        return std::vector<json>{
            Lane::turn({Lane::tool_call("w1", "write_file",
                                        {{"path", (project / "prices.html").string()}, {"content", page}})}),
            Lane::turn({Lane::tool_call(
                "d1", "task_complete",
                {{"summary", "Basic costs 4 and Pro costs 9; I laid them out in prices.html."}})})};
      },
      read_of("words", false));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const json status = n.run("Compare our two price plans for me.");
  EXPECT_EQ(status.value("status", ""), "incomplete") << status << n.node->output();
  EXPECT_EQ(summary_of(status).find(
                "incomplete: prices.html links to file(s) that were never created (prices.css)"),
            0u)
      << status;
  EXPECT_NE(
      n.node->output().find("[Operator] 860 honesty floor: prices.html references missing local asset(s) "
                            "[prices.css] -> status=incomplete"),
      std::string::npos)
      << n.node->output();
}

// A finished change whose closing words (a plain build's answer is the run's own words) end by
// asking the person to try it and say what they would change loses that question; the account of
// what was done stays.
TEST(OperatorFinalStatus, AClosingOfferToTryItIsCutFromAFinishedChange) {
  StatusNode n(
      [](const fs::path& project) {
        return std::vector<json>{
            Lane::turn({Lane::tool_call(
                "w1", "write_file",
                {{"path", (project / "notes.txt").string()}, {"content", "meeting notes\n"}})}),
            Lane::turn({Lane::tool_call(
                "d1", "task_complete",
                {{"summary",
                  "I wrote the meeting notes into notes.txt. Give it a read and let me know what you'd "
                  "change?"}})})};
      },
      read_of("document", true));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  // A plain build's words ("app "), but no "create": a request to create one text file is the
  // direct single-file writer's.
  const json status = n.run("Put my meeting notes into notes.txt for the notes app I use.");
  EXPECT_EQ(status.value("status", ""), "done") << status << n.node->output();
  EXPECT_EQ(summary_of(status), "I wrote the meeting notes into notes.txt.") << status;
}

}  // namespace
}  // namespace sivo::e2e
