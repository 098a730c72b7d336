#include "operator/entry/final_status_rules.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "core/text.h"
#include "operator/entry/play_test_redrive.h"
#include "operator/testing/scripted_final_status_checks.h"
#include "operator/verify/site_finalize.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using sivo::testing::run_awaitable;

void put_status_fixture(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// How many records of the run say a play-test of the page, as it is now, did not run.
size_t unran_play_tests(const verify::SiteFinalizeStore& records, std::string_view run_id, const fs::path& page) {
  size_t n = 0;
  for (const auto& r : records.records_for_task(verify::site_finalize_task_key(run_id)))
    n += r.kind == verify::kPlayTest && !r.ran && r.path_key == verify::normalized_path_key(page.string()) &&
         r.stamp == verify::file_stamp(page);
  return n;
}

OperatorResult decided_status(const FinalStatusInputs& inputs, const FinalStatusChecks& checks, OperatorResult result,
                       FinalStatusVerdict* verdict = nullptr) {
  const FinalStatusVerdict found = run_awaitable(decide_final_status(inputs, checks, result));
  if (verdict) *verdict = found;
  return result;
}

// A run that stopped short is lifted by its requested file only when this run wrote it: a file
// that was there before the run and is unchanged, or one the run never wrote, leaves it "partial";
// an empty file lifts nothing.
TEST(FinalStatusRules, TheFloorLiftsAShortRunOnlyOnItsOwnWrite) {
  struct Case {
    const char* name;
    const char* content;
    bool written_by_run;
    bool there_before;  // measured at the run's start with the same content
    bool changed_since;
    const char* status;
  };
  const Case cases[] = {
      {"a file this run made", "meeting notes\n", true, false, false, "done"},
      {"a file this run changed", "meeting notes\n", true, true, true, "done"},
      {"a recorded write that left the old file as it was", "old notes\n", true, true, false, "partial"},
      {"a file no write of this run touched", "old notes\n", false, true, false, "partial"},
      {"an empty file", "", true, false, false, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sivo::testing::TempDir dir;
    const fs::path notes = dir.path() / "notes.txt";
    put_status_fixture(notes, c.there_before && c.changed_since ? "before\n" : c.content);
    FinalStatusInputs inputs{.core_request = "write notes.txt with my meeting summary",
                             .request = "write notes.txt with my meeting summary",
                             .requested_files = {"notes.txt"},
                             .project_folder = dir.path()};
    if (c.there_before) inputs.measures_before_run = measure_existing_files({notes.string()});
    if (c.changed_since) put_status_fixture(notes, c.content);
    if (c.written_by_run) inputs.run_writes = {notes.string()};
    const OperatorResult out =
        decided_status(inputs, {}, {.summary = "the model call failed", .files_changed = {notes.string()}, .status = "error"});
    EXPECT_EQ(out.status, c.status) << out.summary;
    if (std::string_view(c.status) == "done") {
      EXPECT_EQ(out.summary,
                "created or updated: notes.txt\ncontent check: passed - each file exists with real content, which is "
                "the whole of this task");
    }
    if (std::string_view(c.status) == "partial") {
      EXPECT_EQ(out.summary.find("not finished: notes.txt is on disk, but this run did not write it"), 0u)
          << out.summary;
    }
  }
}

// Python files are lifted only when each compiles (or, with a test file, the tests pass); the
// first failing compile ends the checks.
TEST(FinalStatusRules, PythonFilesAreLiftedOnlyWhenTheyCompileOrTheirTestsPass) {
  sivo::testing::TempDir dir;
  const fs::path a = dir.path() / "a.py";
  const fs::path b = dir.path() / "b.py";
  put_status_fixture(a, "x = 1\n");
  put_status_fixture(b, "y = (\n");
  std::vector<fs::path> compiled;
  operator_::testing::ScriptedFinalStatusChecks checks;
  checks.on_compile_python = [&](fs::path file) -> asio::awaitable<std::string> {
    compiled.push_back(file);
    co_return file == a ? "Syntax OK" : "SyntaxError: '(' was never closed";
  };
  FinalStatusInputs inputs{.request = "write b.py and a.py",
                           .requested_files = {"b.py", "a.py"},
                           .run_writes = {a.string(), b.string()}};
  OperatorResult out =
      decided_status(inputs, checks, {.summary = "stalled", .files_changed = {a.string(), b.string()}, .status = "incomplete"});
  EXPECT_EQ(out.status, "incomplete");
  EXPECT_EQ(compiled, std::vector<fs::path>{b}) << "the first failure ends the compile checks";

  inputs.requested_files = {"a.py"};
  out = decided_status(inputs, checks, {.summary = "stalled", .files_changed = {a.string()}, .status = "needs-input"});
  EXPECT_EQ(out.status, "done");
  EXPECT_NE(out.summary.find("check: passed (compiles clean)"), std::string::npos) << out.summary;

  // A module with its test file runs the tests once, in the folder of the first requested file.
  const fs::path test = dir.path() / "test_a.py";
  put_status_fixture(test, "def test_x(): pass\n");
  std::vector<fs::path> tested;
  checks.on_run_tests = [&](fs::path folder) -> asio::awaitable<std::pair<bool, std::string>> {
    tested.push_back(folder);
    co_return std::pair<bool, std::string>{true, "1 passed"};
  };
  inputs.requested_files = {"a.py", "test_a.py"};
  inputs.run_writes = {a.string(), test.string()};
  out = decided_status(inputs, checks,
                {.summary = "stalled", .files_changed = {a.string(), test.string()}, .status = "failed"});
  EXPECT_EQ(out.status, "done");
  EXPECT_EQ(tested, std::vector<fs::path>{dir.path()});
  EXPECT_NE(out.summary.find("check: passed (tests pass)"), std::string::npos) << out.summary;

  // A request that names its test file is held to the tests even when only the module was
  // written; tests that fail leave the run as it was.
  checks.on_run_tests = [&](fs::path folder) -> asio::awaitable<std::pair<bool, std::string>> {
    tested.push_back(folder);
    co_return std::pair<bool, std::string>{false, "1 failed"};
  };
  tested.clear();
  inputs.request = "tests/test_a.py fails; fix a.py";
  inputs.requested_files = {"a.py"};
  inputs.run_writes = {a.string()};
  out = decided_status(inputs, checks, {.summary = "stalled", .files_changed = {a.string()}, .status = "incomplete"});
  EXPECT_EQ(out.status, "incomplete");
  EXPECT_EQ(tested, std::vector<fs::path>{dir.path()}) << "the tests ran, not a compile check";

  // A summary that says which check the run failed is never overridden by files that compile.
  compiled.clear();
  inputs.request = "write a.py";
  out = decided_status(inputs, checks,
                       {.summary = "required literal text missing from outputs: Sums two numbers",
                        .files_changed = {a.string()},
                        .status = "error"});
  EXPECT_EQ(out.status, "error");
  EXPECT_TRUE(compiled.empty());
}

// A "done" game is held to its play-test: one that renders but does not confirm it plays is
// "partial" and the verdict names what was found; a broken render is "incomplete"; a verifier
// that could not run keeps the page "partial" with no problem for a repair; a game that plays
// stays "done"; a page that is not on disk is "incomplete".
TEST(FinalStatusRules, AFinishedGameIsHeldToItsPlayTest) {
  struct Case {
    const char* name;
    verify::Verdict play;
    bool evidence;
    verify::Verdict render;
    bool page_on_disk;
    const char* status;
    bool problem;
    bool unran_play_test;  // the run's records hold a play-test of the page that did not run
  };
  const Case cases[] = {
      {"renders but does not play", verify::Verdict::fail("the snake does not move when arrow keys are pressed"),
       false, verify::Verdict::pass(), true, "partial", true, false},
      {"does not render", verify::Verdict::fail("no input response"), false,
       verify::Verdict::fail("ReferenceError: loop is not defined"), true, "incomplete", false, false},
      {"the verifier could not start", verify::Verdict::unjudged("verifier unavailable: chromium not found"), false,
       verify::Verdict::pass(), true, "partial", false, true},
      {"plays", verify::Verdict::pass(), true, verify::Verdict::pass(), true, "done", false, false},
      {"a pass the run's record does not show", verify::Verdict::pass(), false, verify::Verdict::pass(), true,
       "partial", true, false},
      {"the page is gone", verify::Verdict::pass(), true, verify::Verdict::pass(), false, "incomplete", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sivo::testing::TempDir dir;
    const fs::path page = dir.path() / "index.html";
    if (c.page_on_disk) put_status_fixture(page, "<!doctype html><canvas></canvas>");
    operator_::testing::ScriptedFinalStatusChecks checks;
    checks.on_play_test = [&](fs::path) -> asio::awaitable<PlayTestVerdict> {
      co_return PlayTestVerdict{.verdict = c.play, .evidence_played = c.evidence};
    };
    checks.on_render = [&](fs::path) -> asio::awaitable<verify::Verdict> { co_return c.render; };
    verify::SiteFinalizeStore records;
    const FinalStatusInputs inputs{.core_request = "make a snake game", .request = "make a snake game",
                                   .run_id = "game-run", .makes_game = true, .site_records = &records};
    FinalStatusVerdict verdict;
    const OperatorResult out = decided_status(
        inputs, checks, {.summary = "Built the snake game.", .files_changed = {page.string()}, .status = "done"},
        &verdict);
    EXPECT_EQ(out.status, c.status) << out.summary;
    EXPECT_EQ(verdict.play_test_unconfirmed.has_value(), c.problem) << out.summary;
    EXPECT_EQ(unran_play_tests(records, "game-run", page), c.unran_play_test ? 1u : 0u);
    if (c.problem) {
      EXPECT_EQ(out.summary.find("render: passed\nplay-test: did not confirm it plays - "), 0u) << out.summary;
      EXPECT_FALSE(verdict.play_test_unconfirmed->empty());
      // The repair pass works from the verdict, not from a phrase of the summary.
      EXPECT_EQ(play_test_problem(verdict, out.summary), verdict.play_test_unconfirmed);
    }
    if (std::string_view(c.status) == "done") {
      EXPECT_EQ(out.summary, "play-test: passed - responded to its controls and the state changed\nBuilt the snake "
                             "game. It is at " +
                                 page.string() + ".");
    }
  }
}

// A "done" run whose promised file was never written is "incomplete", and nothing is written in
// its place from the summary; a read-only look that ended "done" lists no files and is never held
// to a file it was not asked to make.
TEST(FinalStatusRules, APromisedFileMustBeThereAndALookMakesNone) {
  sivo::testing::TempDir dir;
  const fs::path report = dir.path() / "report.txt";
  FinalStatusInputs inputs{.request = "write report.txt with the totals",
                           .requested_files = {"report.txt", "totals.csv"},
                           .project_folder = dir.path()};
  OperatorResult out = decided_status(inputs, {}, {.summary = "The totals are 4 and 7.", .status = "done"});
  EXPECT_EQ(out.status, "incomplete");
  EXPECT_FALSE(fs::exists(report)) << "the summary is not written as the report";
  EXPECT_NE(out.summary.find("the task required saving to report.txt and no write of it was recorded"),
            std::string::npos)
      << out.summary;
  EXPECT_NE(out.summary.find("the task required producing totals.csv"), std::string::npos) << out.summary;

  put_status_fixture(dir.path() / "notes.txt", "old notes\n");
  const FinalStatusInputs look{.request = "show me what is in notes.txt",
                               .requested_files = {"summary.txt"},
                               .read_only_look = true,
                               .project_folder = dir.path()};
  out = decided_status(look, {},
                {.summary = "notes.txt says: old notes", .files_changed = {(dir.path() / "notes.txt").string()},
                 .status = "done"});
  EXPECT_EQ(out.status, "done") << out.summary;
  EXPECT_TRUE(out.files_changed.empty());
  EXPECT_EQ(out.summary, "notes.txt says: old notes");
}

// An "incomplete" page run whose page renders cleanly is done, unless its summary says why it is
// not; a game is never rescued this way.
TEST(FinalStatusRules, AnIncompletePageThatRendersCleanlyIsDone) {
  sivo::testing::TempDir dir;
  const fs::path page = dir.path() / "index.html";
  put_status_fixture(page, "<!doctype html><p>hi</p>");
  int renders = 0;
  operator_::testing::ScriptedFinalStatusChecks checks;
  checks.on_render = [&](fs::path) -> asio::awaitable<verify::Verdict> {
    ++renders;
    co_return verify::Verdict::pass();
  };
  const FinalStatusInputs inputs{.request = "make a page"};
  OperatorResult out =
      decided_status(inputs, checks, {.summary = "ran out of turns", .files_changed = {page.string()}, .status = "incomplete"});
  EXPECT_EQ(out.status, "done");
  EXPECT_EQ(out.summary.find("Built and verified the page"), 0u);
  // Nor a run the build loop itself stopped short of a verified finish (its limits, a repeated
  // call): the page renders, but the checks it failed are why the loop stopped.
  for (const std::string said :
       {"I will Keep Building the menu",
        "Stopped at the 270s total-runtime limit that was configured for this run after 9 turn(s) without a "
        "verified finish - reporting honestly instead of running longer.",
        "Stopped after 270s with no productive step - the run was stalled, not working after 4 turn(s) "
        "without a "
        "verified finish.",
        "Stopped without progress: the model made the same write_file call 5 times in a row. Nothing is "
        "claimed "
        "done."}) {
    out = decided_status(inputs, checks,
                         {.summary = said, .files_changed = {page.string()}, .status = "incomplete"});
    EXPECT_EQ(out.status, "incomplete") << said;
  }
  const FinalStatusInputs game{.request = "make a game", .makes_game = true};
  out = decided_status(game, checks, {.summary = "ran out", .files_changed = {page.string()}, .status = "incomplete"});
  EXPECT_EQ(out.status, "incomplete");
  EXPECT_EQ(renders, 1);
}

// The requested files measured at a run's start: absolute ones as named, "~/" in the home folder,
// others in the project folder; only those on disk with content get a measure.
TEST(FinalStatusRules, RequestedFilesAreFoundAndMeasuredWhereTheRunWillLookForThem) {
  EXPECT_EQ(requested_paths_on_disk({"/abs/a.txt", "~/b.md", "c.csv"}, "/proj", "/home/p"),
            (std::vector<std::string>{"/abs/a.txt", "/home/p/b.md", "/proj/c.csv"}));
  EXPECT_TRUE(requested_paths_on_disk({"c.csv", "~/b.md"}, "", "").empty());
  sivo::testing::TempDir dir;
  put_status_fixture(dir.path() / "full.txt", "x");
  put_status_fixture(dir.path() / "empty.txt", "");
  const auto measures = measure_existing_files(
      {(dir.path() / "full.txt").string(), (dir.path() / "empty.txt").string(), (dir.path() / "none.txt").string()});
  ASSERT_EQ(measures.size(), 1u);
  EXPECT_EQ(measures.begin()->first, normalized_path_key((dir.path() / "full.txt").string()));
  EXPECT_EQ(measures.begin()->second.find("1 bytes, sha256 "), 0u) << measures.begin()->second;
}

// A build's own summary still carries the play-test's phrase; the decision's verdict comes first.
TEST(FinalStatusRules, TheRepairPassWorksFromTheVerdictElseTheBuildsPhrase) {
  EXPECT_EQ(play_test_problem({}, "done, but could not confirm it plays: no input response."), "no input response");
  EXPECT_EQ(play_test_problem({}, "render: passed\nplay-test: did not confirm it plays - no input response"),
            std::nullopt);
  const FinalStatusVerdict verdict{.play_test_unconfirmed = "the score never rises"};
  EXPECT_EQ(play_test_problem(verdict, "could not confirm it plays: other"), "the score never rises");
  EXPECT_EQ(play_test_problem({.play_test_unconfirmed = std::string(301, 'x')}, ""), std::nullopt);
}

constexpr const char* kStatusPage =
    "<!doctype html><html><head><title>t</title></head><body><main><p>Hello</p></main></body></html>\n";

// A "done" run's requested deliverable must be what its name promises; the first that is not makes
// the run "incomplete" with the reason ahead of the old summary, and nothing later runs.
TEST(FinalStatusRules, ADeliverableThatIsNotWhatItsNamePromisesIsIncomplete) {
  struct Case {
    const char* name;
    const char* request;
    const char* file;
    const char* content;
    const char* message;  // empty: the run stays "done"
  };
  const Case cases[] = {
      {"a page holding a status sentence", "make index.html with a welcome page", "index.html",
       "The page is finished.\n", "HTML deliverable index.html is not a real HTML document"},
      {"a real page", "make index.html with a welcome page", "index.html", kStatusPage, ""},
      {"a markdown report holding a page", "write report.md with the totals", "report.md", kStatusPage,
       "Text/Markdown deliverable report.md contains a full HTML document"},
      {"a text report holding a page", "write report.txt with the totals", "report.txt", kStatusPage,
       "Text/Markdown deliverable report.txt contains a full HTML document"},
      {"a text report", "write report.txt with the totals", "report.txt", "totals: 4 and 7\n", ""},
      {"prose in a json file", "write data.json with the totals", "data.json", "Here are the totals.",
       "JSON deliverable data.json is not valid JSON"},
      {"an array where an object was asked", "write data.json as an object of totals", "data.json", "[4, 7]",
       "JSON deliverable data.json is valid JSON but not an object as requested."},
      {"an array where nothing else was asked", "write data.json with the totals", "data.json", "[4, 7]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sivo::testing::TempDir dir;
    const fs::path file = dir.path() / c.file;
    put_status_fixture(file, c.content);
    const FinalStatusInputs inputs{.request = c.request,
                                   .requested_files = {c.file},
                                   .project_folder = dir.path(),
                                   .run_writes = {file.string()}};
    const OperatorResult out =
        decided_status(inputs, {}, {.summary = "Wrote it.", .files_changed = {file.string()}, .status = "done"});
    if (std::string_view(c.message).empty()) {
      EXPECT_EQ(out.status, "done") << out.summary;
      continue;
    }
    EXPECT_EQ(out.status, "incomplete");
    EXPECT_EQ(out.summary.find(std::string("INCOMPLETE: ") + c.message), 0u) << out.summary;
    EXPECT_NE(out.summary.find("\n\nWrote it."), std::string::npos) << out.summary;
  }

  // A file the request gave an exact text must hold it (trailing line feeds aside).
  sivo::testing::TempDir dir;
  const fs::path hello = dir.path() / "hello.txt";
  const std::string request = "Create " + hello.string() + " with exactly this content: hello world";
  for (const auto& [content, status] : {std::pair{"hello world\n", "done"}, std::pair{"hello there\n", "incomplete"}}) {
    put_status_fixture(hello, content);
    const FinalStatusInputs inputs{.request = request, .run_writes = {hello.string()}};
    const OperatorResult out =
        decided_status(inputs, {}, {.summary = "Wrote it.", .files_changed = {hello.string()}, .status = "done"});
    EXPECT_EQ(out.status, status) << out.summary;
    if (std::string_view(status) == "incomplete") {
      EXPECT_NE(out.summary.find("Exact-text deliverable " + hello.string() +
                                 " does not match the requested literal (11 byte(s))"),
                std::string::npos)
          << out.summary;
    }
  }
}

// A "done" run asked for files must have written them: one that recorded no write at all, or wrote
// none of the files its request names, is "incomplete" with the reason first; a request read as
// changing no files, or a run that wrote what it was asked, stays "done". With the strict gate
// every named file counts.
TEST(FinalStatusRules, ADoneRunThatWroteNoneOfItsOutputFilesIsIncomplete) {
  sivo::testing::TempDir dir;
  const fs::path notes = dir.path() / "notes.txt";
  const fs::path summary = dir.path() / "summary.txt";
  put_status_fixture(notes, "meeting notes\n");
  RequestRead changes;
  changes.changes_files = Tristate::yes;
  RequestRead looks;
  looks.changes_files = Tristate::no;
  struct Case {
    const char* name;
    const char* request;
    std::optional<RequestRead> read;
    std::vector<std::string> written;
    bool strict;
    const char* message;  // empty: the run stays "done"
    bool saved_a_project = false;
  };
  const Case cases[] = {
      // A build scoped into a saved project writes no file by design.
      {"a saved project in place of files", "build a complete accounting suite", changes, {}, false, "", true},
      {"no write recorded",
       "update notes.txt with the date",
       changes,
       {},
       false,
       "Task incomplete: no tracked file mutation was recorded, so the requested file work is not confirmed "
       "done."},
      {"no read at all counts as changing files",
       "update notes.txt with the date",
       RequestRead{},
       {},
       false,
       "Task incomplete: no tracked file mutation was recorded"},
      {"no read, a question naming no file", "what is the editor's status?", RequestRead{}, {}, false, ""},
      {"no read, a one-tool action", "add a calendar event named Dentist", RequestRead{}, {}, false, ""},
      {"a request that changes nothing", "update notes.txt with the date", looks, {}, false, ""},
      {"the check not asked for", "update notes.txt with the date", std::nullopt, {}, false, ""},
      {"only another file written",
       "write summary.txt and report.txt",
       changes,
       {notes.string()},
       false,
       "Task incomplete: the requested output file(s) were never written (summary.txt, report.txt); the run "
       "only touched other files, so this is not confirmed done."},
      {"one of two written", "write notes.txt and report.txt", changes, {notes.string()}, false, ""},
      {"one of two written, strict",
       "write notes.txt and report.txt",
       changes,
       {notes.string()},
       true,
       "Task incomplete: required output file(s) are still missing (report.txt)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FinalStatusInputs inputs{.core_request = c.request,
                                   .request = c.request,
                                   .run_writes = c.written,
                                   .request_read = c.read,
                                   .strict_artifact_gate = c.strict,
                                   .saved_a_project = c.saved_a_project};
    const OperatorResult out =
        decided_status(inputs, {}, {.summary = "All done.", .files_changed = c.written, .status = "done"});
    if (std::string_view(c.message).empty()) {
      EXPECT_EQ(out.status, "done") << out.summary;
      continue;
    }
    EXPECT_EQ(out.status, "incomplete") << out.summary;
    EXPECT_EQ(out.summary.find(std::string("INCOMPLETE: ") + c.message), 0u) << out.summary;
    EXPECT_NE(out.summary.find("\n\nAll done."), std::string::npos) << out.summary;
  }
  EXPECT_FALSE(fs::exists(summary)) << "nothing is made up in the missing file's place";
}

// A finished page that links to a file never made is "incomplete" and its summary is replaced;
// links to other sites, anchors and files that are there do not count.
TEST(FinalStatusRules, APageLinkingToFilesNeverMadeIsIncomplete) {
  sivo::testing::TempDir dir;
  const fs::path page = dir.path() / "index.html";
  put_status_fixture(dir.path() / "app.js", "console.log(1);\n");
  put_status_fixture(page,
                     "<!doctype html><html><head><link rel=\"stylesheet\" href=\"style.css\">"
                     "<script src=\"app.js\"></script></head><body><main><p><a href=\"#top\">top</a>"
                     "<a href=\"https://example.org/x.css\">x</a><a href=\"mailto:a@b.c\">m</a>"
                     "<img src=\"images/logo.png\"></p></main></body></html>\n");
  const FinalStatusInputs inputs{.request = "build a page", .run_writes = {page.string()}};
  OperatorResult out =
      decided_status(inputs, {}, {.summary = "Built it.", .files_changed = {page.string()}, .status = "done"});
  EXPECT_EQ(out.status, "incomplete");
  EXPECT_EQ(out.summary,
            "incomplete: index.html links to file(s) that were never created (images/logo.png, style.css)\nthe page "
            "cannot work without them - its own links would 404");

  put_status_fixture(dir.path() / "style.css", "body{}\n");
  put_status_fixture(dir.path() / "images" / "logo.png", "png");
  out = decided_status(inputs, {}, {.summary = "Built it.", .files_changed = {page.string()}, .status = "done"});
  EXPECT_EQ(out.status, "done") << out.summary;
}

// A "done" run whose summary is worded as partial gets the run card in its place (the stored
// report's checks when there is one, else its files); other summaries are kept.
TEST(FinalStatusRules, ADoneRunDoesNotKeepAPartialWordedSummary) {
  sivo::testing::TempDir dir;
  const fs::path notes = dir.path() / "notes.txt";
  put_status_fixture(notes, "meeting notes\n");
  const std::string partial = "Partly done: the notes are written.";
  FinalStatusInputs inputs{.request = "write notes.txt", .requested_files = {"notes.txt"},
                           .project_folder = dir.path(), .run_writes = {notes.string()}};
  OperatorResult out =
      decided_status(inputs, {}, {.summary = partial, .files_changed = {notes.string()}, .status = "done"});
  EXPECT_EQ(out.status, "done");
  EXPECT_NE(out.summary, partial);
  EXPECT_NE(out.summary.find("notes.txt"), std::string::npos) << out.summary;
  EXPECT_EQ(text::ascii_lower(out.summary).find("partly done"), std::string::npos) << out.summary;

  // The report is the one kept for the run's account under the answer text.
  PerAccountCache<nlohmann::json> reports(8);
  reports.put(7, partial,
              nlohmann::json{{"verification",
                              {{{"label", "content check"}, {"detail", "notes present"}, {"ok", true}}}}});
  reports.put(8, partial,
              nlohmann::json{{"verification",
                              {{{"label", "other account"}, {"detail", "not this run's"}, {"ok", true}}}}});
  inputs.stored_reports = &reports;
  inputs.account_id = 7;
  out = decided_status(inputs, {}, {.summary = partial, .files_changed = {notes.string()}, .status = "done"});
  EXPECT_EQ(out.summary.find("other account"), std::string::npos) << out.summary;
  EXPECT_NE(out.summary.find("[ok] content check - notes present"), std::string::npos) << out.summary;

  out = decided_status(inputs, {}, {.summary = "Wrote the notes.", .files_changed = {notes.string()}, .status = "done"});
  EXPECT_EQ(out.summary, "Wrote the notes.");

  // A check the run started on the delivered file and could not run stays on the card as open;
  // one of another run, or one that ran, does not.
  verify::SiteFinalizeStore site_records;
  site_records.record(verify::site_finalize_task_key("run-7"), "page check", notes, false);
  site_records.record(verify::site_finalize_task_key("run-7"), "link check", notes, true);
  site_records.record(verify::site_finalize_task_key("run-8"), "other run's check", notes, false);
  inputs.site_records = &site_records;
  inputs.run_id = "run-7";
  out = decided_status(inputs, {}, {.summary = partial, .files_changed = {notes.string()}, .status = "done"});
  EXPECT_NE(out.summary.find("[ok] content check - notes present"), std::string::npos) << out.summary;
  EXPECT_NE(out.summary.find("[?] page check"), std::string::npos) << out.summary;
  EXPECT_EQ(out.summary.find("link check"), std::string::npos) << out.summary;
  EXPECT_EQ(out.summary.find("other run's check"), std::string::npos) << out.summary;
  inputs.site_records = nullptr;

  // A check's verified line that made the run "done" stays on top of the card.
  const std::string verified = "Verified word-count CLI task complete: the script prints a plain integer count.";
  out = decided_status(inputs, {},
                       {.summary = verified + "\n\n" + partial, .files_changed = {notes.string()}, .status = "done"});
  EXPECT_TRUE(out.summary.starts_with(verified + "\n\n")) << out.summary;
  EXPECT_EQ(text::ascii_lower(out.summary).find("partly done"), std::string::npos) << out.summary;
}

// An answer that needs no follow-up loses a closing offer to try it; another closing question, an
// answer that is one question, or a request that makes something keeps it.
TEST(FinalStatusRules, AClosingOfferToTryItIsCutWhereNoneIsNeeded) {
  struct Case {
    const char* summary;
    bool cut_allowed;
    const char* expected;
  };
  const Case cases[] = {
      {"The file has 12 lines. Want to give it a try?  \n", true, "The file has 12 lines."},
      {"The file has 12 lines! Let me know if you want more?", true, "The file has 12 lines!"},
      {"The file has 12 lines. Should I count words too?", true, "The file has 12 lines. Should I count words too?"},
      {"Want me to try it?", true, "Want me to try it?"},
      {"The file has 12 lines. Want to give it a try?", false, "The file has 12 lines. Want to give it a try?"},
      {"The file has 12 lines.\n\n", true, "The file has 12 lines."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    const FinalStatusInputs inputs{.request = "how many lines does notes.txt have", .cut_follow_up_question = c.cut_allowed};
    const OperatorResult out = decided_status(inputs, {}, {.summary = c.summary, .status = "done"});
    EXPECT_EQ(out.summary, c.expected);
  }
}

// A game run that stopped short is lifted when the page it wrote plays in the browser, and is
// "partial" when the page opens and responds but its play was not confirmed; a summary that says
// why it is not finished, a page this run did not write or a hard failure leaves it as it was.
TEST(FinalStatusRules, AStoppedGameRunIsRescuedOnlyByAPlayOfItsOwnPage) {
  struct Case {
    const char* name;
    verify::Verdict play;
    bool evidence;
    bool written_by_run;
    const char* summary;
    const char* status;
    const char* lead;  // how the summary starts
    bool unran_play_test;  // the run's records hold a play-test of the page that did not run
  };
  const Case cases[] = {
      {"plays", verify::Verdict::pass(), true, true, "the loop stalled", "done", "play-test: passed - ", false},
      {"opens and responds", verify::Verdict::fail("game_not_sustained_playable: the run ended at once"), false,
       true, "the loop stalled", "partial",
       "index.html: written, opens and responds\nplay-test: did not confirm sustained gameplay", true},
      {"a blank canvas", verify::Verdict::fail("canvas_blank"), false, true, "the loop stalled", "error",
       "the loop stalled", false},
      {"a summary saying why not", verify::Verdict::pass(), true, true, "tests fail on the scoring", "error",
       "tests fail on the scoring", false},
      {"a page this run did not write", verify::Verdict::pass(), true, false, "the loop stalled", "error",
       "the loop stalled", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sivo::testing::TempDir dir;
    const fs::path page = dir.path() / "index.html";
    put_status_fixture(page, "<!doctype html><html><body><canvas></canvas></body></html>");
    int plays = 0;
    operator_::testing::ScriptedFinalStatusChecks checks;
    checks.on_play_test = [&](fs::path) -> asio::awaitable<PlayTestVerdict> {
      ++plays;
      co_return PlayTestVerdict{.verdict = c.play, .evidence_played = c.evidence};
    };
    verify::SiteFinalizeStore records;
    FinalStatusInputs inputs{.core_request = "make a snake game",
                             .request = "make a snake game",
                             .run_id = "stopped-run",
                             .makes_game = true,
                             .site_records = &records};
    if (c.written_by_run) inputs.run_writes = {page.string()};
    const OperatorResult out =
        decided_status(inputs, checks, {.summary = c.summary, .files_changed = {page.string()}, .status = "error"});
    EXPECT_EQ(out.status, c.status) << out.summary;
    EXPECT_EQ(unran_play_tests(records, "stopped-run", page), c.unran_play_test ? 1u : 0u);
    EXPECT_EQ(out.summary.find(c.lead), 0u) << out.summary;
    if (std::string_view(c.status) == "done") {
      EXPECT_NE(out.summary.find("index.html: written\nplay-test: passed in a real browser"), std::string::npos)
          << out.summary;
    }
    if (!c.written_by_run || std::string_view(c.name) == "a summary saying why not") {
      EXPECT_EQ(plays, 0);
    }
  }
}

// A run that stopped short whose requested file holds exactly the demanded text is "done" on that
// proof, its file listed; a run asked for passing tests that reports a failure, a summary saying
// why it is not finished, a file that does not match, or a "partial" run are left as they were.
TEST(FinalStatusRules, AnExactOutputOnDiskPromotesAShortRun) {
  struct Case {
    const char* name;
    const char* extra_request;
    const char* content;
    const char* status;
    const char* summary;
    const char* expected;
  };
  const Case cases[] = {
      {"the literal is there", "", "hello world\n", "error", "the model call failed", "done"},
      {"another text", "", "hello there\n", "error", "the model call failed", "error"},
      {"tests asked for and failed", " and tests must pass", "hello world\n", "error", "pytest: 1 failed", "error"},
      {"a stated reason", "", "hello world\n", "incomplete", "rolled back the change", "incomplete"},
      {"a partial run", "", "hello world\n", "partial", "ran out of turns", "partial"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sivo::testing::TempDir dir;
    const fs::path hello = dir.path() / "hello.txt";
    put_status_fixture(hello, c.content);
    const FinalStatusInputs inputs{
        .request = "Create " + hello.string() + " with exactly this content: hello world" + c.extra_request};
    const OperatorResult out = decided_status(inputs, {}, {.summary = c.summary, .status = c.status});
    EXPECT_EQ(out.status, c.expected) << out.summary;
    if (std::string_view(c.expected) == "done") {
      EXPECT_EQ(out.summary, "Verified requested output contract for " + hello.string() +
                                 ": exact content matched (11 byte(s)). Earlier terminal status was `error` but the "
                                 "requested artifact proof passes, so the public status now follows the proof "
                                 "object.");
      EXPECT_EQ(out.files_changed, std::vector<std::string>{hello.string()});
    } else {
      EXPECT_EQ(out.summary, c.summary);
    }
  }
}

// The files a promotion lists are the ones the request asks to write: a test file it only names
// (to check the output by) is not listed as changed, nor is a folder; a request that asks for the
// test file too lists it.
TEST(FinalStatusRules, AnExactOutputPromotionListsOnlyTheFilesTheRequestWrites) {
  struct Case {
    const char* name;
    const char* verb;
    bool lists_test;
  };
  const Case cases[] = {
      {"a test file only named", "Make", false},
      {"a test file the request writes too", "Write", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sivo::testing::TempDir dir;
    const fs::path hello = dir.path() / "hello.txt";
    const fs::path test = dir.path() / "test_hello.py";
    put_status_fixture(hello, "hello world\n");
    put_status_fixture(test, "def test_hello():\n    assert open('hello.txt').read() == 'hello world\\n'\n");
    const FinalStatusInputs inputs{.request = std::string(c.verb) + " " + hello.string() +
                                              " with exactly this content: \"hello world\". " + test.string() +
                                              " checks it, and " + dir.path().string() + " is its folder."};
    const OperatorResult out = decided_status(inputs, {}, {.summary = "the model call failed", .status = "error"});
    EXPECT_EQ(out.status, "done") << out.summary;
    std::vector<std::string> listed = {hello.string()};
    if (c.lists_test) listed.push_back(test.string());
    EXPECT_EQ(out.files_changed, listed);
  }
}

}  // namespace
}  // namespace sivo::operator_
