#include "operator/run/final_reply.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::operator_ {
namespace {

TEST(FinalReply, FileCheck) {
  RequestRead none;
  RequestRead no_files;
  no_files.changes_files = Tristate::no;
  const char* pages = "make index.html and style.css";
  EXPECT_EQ(check_output_files_written(pages, none, {}, true, false), std::nullopt) << "issues already held";
  EXPECT_EQ(check_output_files_written(pages, no_files, {}, false, false), std::nullopt);
  EXPECT_NE(check_output_files_written(pages, none, {}, false, false)->find("no tracked file mutation"),
            std::string::npos);
  EXPECT_EQ(*check_output_files_written(pages, none, {"/w/notes.txt"}, false, false),
            "Task incomplete: the requested output file(s) were never written (style.css, index.html); the "
            "run only "
            "touched other files, so this is not confirmed done.");
  EXPECT_EQ(check_output_files_written(pages, none, {"/w/index.html"}, false, false), std::nullopt);
  EXPECT_NE(check_output_files_written(pages, none, {"/w/index.html"}, false, true)
                ->find("still missing (style.css)"),
            std::string::npos);
}

// A written page that links local files never made is not done; links to the web, to the page's
// own anchors and to files that exist are fine.
TEST(FinalReply, AWrittenPageMissingItsLocalFilesIsNotDone) {
  sivo::testing::TempDir dir;
  const std::string page = (dir.path() / "page.html").string();
  std::ofstream(page) << "<link href=\"./app.css\"><script src='app.js'></script><img src=\"./img/logo.png\">"
                         "<script src=\"./img/x.js?v=2\"></script><a href=\"#top\"></a>"
                         "<script src=\"https://cdn.test/a.js\"></script>";
  std::ofstream(dir.path() / "app.js") << "x";
  RequestRead none;
  EXPECT_EQ(
      check_output_files_written("make a page", none, {(dir.path() / "notes.txt").string(), page}, false,
                                 false),
      "Task incomplete: page.html references local file(s) that were never created (./app.css, "
      "./img/x.js); the page cannot work without them, so this is not confirmed done. Create the missing "
      "file(s) next.");
  std::ofstream(dir.path() / "app.css") << "x";
  std::filesystem::create_directories(dir.path() / "img");
  std::ofstream(dir.path() / "img" / "x.js") << "x";
  EXPECT_EQ(check_output_files_written("make a page", none, {page}, false, false), std::nullopt);
  EXPECT_EQ(
      check_output_files_written("make a page", none, {(dir.path() / "gone.html").string()}, false, false),
      std::nullopt)
      << "a page that is not on disk";
}

TEST(FinalReply, Shapes) {
  FinalReplyInputs path{.request = "Create /tmp/out/report.md and reply with the exact file path only",
                        .closing_text = "Done, wrote it.",
                        .written = {"/tmp/out/report.md"},
                        .touched = {"/tmp/out/report.md"}};
  EXPECT_EQ(compose_final_reply(path), "/tmp/out/report.md");
  FinalReplyInputs build{.request = "build a landing page for my bakery",
                         .closing_text = "  The page is ready.  ",
                         .written = {"/w/index.html"}};
  EXPECT_EQ(compose_final_reply(build), "The page is ready.");
  build.request = "build a landing page and test it";
  EXPECT_EQ(compose_final_reply(build),
            "The page is ready.\n\nfiles:\n- index.html (`/w/index.html`)\n\nissues: none recorded\n");
  FinalReplyInputs plain{
      .request = "tidy up the notes", .closing_text = "Built the page - all good", .written = {"/w/a.md"}};
  EXPECT_EQ(compose_final_reply(plain),
            "Built the page — all good.\n\nfiles:\n- a.md (`/w/a.md`)\n\nissues: none recorded\n");
  FinalReplyInputs nothing{.request = "look around", .closing_text = ""};
  nothing.read.changes_files = Tristate::no;
  EXPECT_EQ(compose_final_reply(nothing),
            "the run recorded no description of what it did\n\noutput evidence: none - no files, artifacts "
            "or edits were "
            "recorded for this run\n");
  FinalReplyInputs missing{
      .request = "write report.md for me", .closing_text = "All set.", .written = {"/w/other.txt"}};
  EXPECT_NE(compose_final_reply(missing).find(
                "issues:\n- Task incomplete: the requested output file(s) were never written"),
            std::string::npos);
}

// With a rich composer the report is the reply, composed from the issues with the file check's
// verdict among them; the early shapes (a bare path, the run's own words) never reach it, and a
// composer that is switched off leaves the plain account.
TEST(FinalReply, TheRichReportIsTheReplyBeyondTheEarlyShapes) {
  std::vector<RichReplyAsk> asked;
  bool switched_on = true;
  RichReplyComposer composer = [&](const RichReplyAsk& ask) -> std::optional<std::string> {
    asked.push_back(ask);
    if (!switched_on) return std::nullopt;
    return "status: partly done - what is left is below\n";
  };
  FinalReplyInputs missing{.request = "write report.md for me",
                           .closing_text = "All set.",
                           .written = {"/w/other.txt"},
                           .issues = {"the heading is missing"},
                           .touched = {"/w/other.txt", "/w/notes"},
                           .rich_reply = composer};
  FinalReply reply = compose_final_reply_with_report(missing);
  EXPECT_EQ(reply.text, "status: partly done - what is left is below\n");
  EXPECT_TRUE(reply.report_kept);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].request, "write report.md for me");
  EXPECT_EQ(asked[0].closing_text, "All set.");
  EXPECT_EQ(asked[0].written, std::vector<std::string>{"/w/other.txt"});
  EXPECT_EQ(asked[0].touched, (std::vector<std::string>{"/w/other.txt", "/w/notes"}));
  ASSERT_EQ(asked[0].issues.size(), 1u) << "held issues skip the file check";
  EXPECT_EQ(asked[0].issues[0], "the heading is missing");

  missing.issues.clear();
  (void)compose_final_reply_with_report(missing);
  ASSERT_EQ(asked.size(), 2u);
  ASSERT_EQ(asked[1].issues.size(), 1u);
  EXPECT_TRUE(
      asked[1].issues[0].starts_with("Task incomplete: the requested output file(s) were never written"))
      << asked[1].issues[0];

  FinalReplyInputs build{.request = "build a landing page for my bakery",
                         .closing_text = "The page is ready.",
                         .written = {"/w/index.html"},
                         .rich_reply = composer};
  reply = compose_final_reply_with_report(build);
  EXPECT_EQ(reply.text, "The page is ready.");
  EXPECT_FALSE(reply.report_kept);
  EXPECT_EQ(asked.size(), 2u) << "the run's own words need no report";

  switched_on = false;
  missing.issues = {"the heading is missing"};
  reply = compose_final_reply_with_report(missing);
  EXPECT_FALSE(reply.report_kept);
  EXPECT_TRUE(reply.text.starts_with("All set.\n\nfiles:\n- other.txt")) << reply.text;
}

// The questions nobody could answer close the account, blank ones left out; the early shapes stay
// as the run's own words, and a rich report that grew the list is to be kept again under it.
TEST(FinalReply, NamesTheQuestionsTheRunAnsweredForItself) {
  const std::string tail =
      "\n\nquestions this run answered for itself:\n"
      "- \"Tabs or spaces?\" - no answer was given, so the run took its own best call\n";
  FinalReplyInputs plain{.request = "tidy notes.txt",
                         .closing_text = "Tidied the notes",
                         .written = {"/w/notes.txt"},
                         .self_answered = {"  ", " Tabs or spaces? "}};
  EXPECT_EQ(compose_final_reply(plain),
            "Tidied the notes.\n\nfiles:\n- notes.txt (`/w/notes.txt`)\n\nissues: none recorded" + tail);
  plain.self_answered = {" "};
  EXPECT_EQ(compose_final_reply(plain).find("questions this run"), std::string::npos);

  FinalReplyInputs build{.request = "build a landing page for my bakery",
                         .closing_text = "The page is ready.",
                         .written = {"/w/index.html"},
                         .self_answered = {"Tabs or spaces?"}};
  EXPECT_EQ(compose_final_reply(build), "The page is ready.");

  FinalReplyInputs rich = plain;
  rich.self_answered = {"Tabs or spaces?"};
  rich.rich_reply = [](const RichReplyAsk&) -> std::optional<std::string> { return "Tidied.\n\n"; };
  const FinalReply reply = compose_final_reply_with_report(rich);
  EXPECT_EQ(reply.text, "Tidied." + tail);
  EXPECT_FALSE(reply.report_kept);
}

}  // namespace
}  // namespace sivo::operator_
