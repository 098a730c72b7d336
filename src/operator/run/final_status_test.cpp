// The final status decision, rule by rule: a table of runs (their status, summary, files and the
// evidence they left) and what the decision makes of each.
#include "operator/run/final_status.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

// A file-sort reader that answers as the test says.
class ScriptedSort final : public FileSortReader {
 public:
  explicit ScriptedSort(std::function<std::optional<FileSortEffect>(std::string_view)> answer)
      : answer_(std::move(answer)) {}
  std::optional<FileSortEffect> read(std::string_view request) const override { return answer_(request); }

 private:
  std::function<std::optional<FileSortEffect>(std::string_view)> answer_;
};

struct Case {
  const char* name;
  const char* status;
  const char* summary;
  std::vector<std::pair<std::string, std::string>> files;  // name in the folder, content
  bool watched = true;
  std::vector<std::string> requested;
  bool read_only = false;
  const char* want_status;
  const char* summary_holds;
  size_t want_files;
};

TEST(FinalStatus, DecidesCaseByCase) {
  const Case cases[] = {
      {"done with a written file stays done",
       "done",
       "Built it.",
       {{"page.html", "<h1>hi</h1>"}},
       true,
       {"page.html"},
       false,
       "done",
       "Built it.",
       1},
      {"done without any handle becomes partial",
       "done",
       "All done!",
       {},
       true,
       {},
       false,
       "partial",
       "I cannot show that this is finished",
       0},
      {"an unwatched run keeps done", "done", "All done!", {}, false, {}, false, "done", "All done!", 0},
      {"a deliverable with a TODO marker",
       "done",
       "Wrote it.",
       {{"notes.md", "intro\nTODO: finish"}},
       true,
       {},
       false,
       "partial",
       "notes.md: TODO:",
       1},
      {"the same marker in an unscanned kind",
       "done",
       "Wrote it.",
       {{"notes.rst", "TODO: finish"}},
       true,
       {},
       false,
       "done",
       "Wrote it.",
       1},
      {"an angle-bracket blank",
       "done",
       "Wrote it.",
       {{"a.txt", "Dear <your name here>,"}},
       true,
       {},
       false,
       "partial",
       "a.txt: <your name here>",
       1},
      {"a short tag is no blank",
       "done",
       "Wrote it.",
       {{"a.html", "<div>ok</div>"}},
       true,
       {"other/a.html"},
       false,
       "done",
       "Wrote it.",
       1},
      {"a page asked by bare name gets its place",
       "done",
       "Built the page.",
       {{"index.html", "<p>x</p>"}},
       true,
       {"index.html"},
       false,
       "done",
       "It is at ",
       1},
      {"a page the request placed gets none",
       "done",
       "Built the page.",
       {{"index.html", "<p>x</p>"}},
       true,
       {"site/index.html"},
       false,
       "done",
       "Built the page.",
       1},
      {"a look-only request lists no files",
       "done",
       "Here is what it says.",
       {{"seen.txt", "x"}},
       true,
       {},
       true,
       "done",
       "Here is what it says.",
       0},
      {"an error keeps its status and files",
       "error",
       "It broke.",
       {{"half.js", "x"}},
       true,
       {},
       false,
       "error",
       "It broke.",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sivo::testing::TempDir dir;
    EvidenceWatch watch;
    if (c.watched) watch.admit("run");
    OperatorResult result{.summary = c.summary, .status = c.status};
    for (const auto& [name, content] : c.files) {
      std::ofstream(dir.path() / name) << content;
      result.files_changed.push_back((dir.path() / name).string());
      result.files_changed.push_back((dir.path() / name).string());  // listed twice: kept once
    }
    FinalStatusInputs in{.core_request = "the request",
                         .watch = &watch,
                         .run_id = "run",
                         .requested_files = c.requested,
                         .read_only_look = c.read_only};
    finalize_run_status(in, result);
    EXPECT_EQ(result.status, c.want_status);
    EXPECT_NE(result.summary.find(c.summary_holds), std::string::npos) << result.summary;
    EXPECT_EQ(result.files_changed.size(), c.want_files);
  }
}

TEST(FinalStatus, PlaceholderScan) {
  EXPECT_EQ(find_placeholder("x <fill in the date> y"), std::optional<std::string>("<fill in"));
  EXPECT_EQ(find_placeholder("<abc> <abcdef>"), std::nullopt) << "no space between the brackets";
  EXPECT_EQ(find_placeholder("<ab cd>"), std::nullopt) << "fewer than 6 characters";
  EXPECT_EQ(find_placeholder("<two words>"), std::optional<std::string>("<two words>"));
  EXPECT_EQ(find_placeholder("if x<3 and y>2"), std::nullopt) << "a digit abandons the bracket";
}

// A sort of .jpg photos from "src" into "dst", read as the kernel would read it; the destination
// holds a.jpg, b.jpg, sub/C.JPG and a text file.
struct SortCase {
  const char* name;
  const char* request;
  const char* status;
  const char* summary;
  std::vector<std::string> expected;
  std::vector<std::string> missing;
  bool is_sort;
  const char* want_status;
  const char* want_summary;  // the whole summary afterwards
  bool lists_destination;    // the files are the destination's photos
};

TEST(FinalStatus, AFileSortSaysWhatIsOnDiskAndAnswersItsCount) {
  const std::string copy = "copy the .jpg photos from src into dst";
  const std::string count = "how many .jpg photos are there? copy them from src into dst";
  const SortCase cases[] = {
      {"a generic summary is rewritten to the effect",
       copy.c_str(),
       "done",
       "Done.",
       {"a.jpg", "b.jpg"},
       {},
       true,
       "done",
       "Copied 2 of 2 .jpg files from src into dst: a.jpg, b.jpg.",
       true},
      {"a created/updated summary is generic too",
       copy.c_str(),
       "done",
       "Files created/updated in the folder as asked",
       {"a.jpg", "b.jpg"},
       {},
       true,
       "done",
       "Copied 2 of 2 .jpg files from src into dst: a.jpg, b.jpg.",
       true},
      {"a summary naming a subset is rewritten",
       copy.c_str(),
       "done",
       "Copied 1 photo over: a.jpg is there now",
       {"a.jpg", "b.jpg"},
       {},
       true,
       "done",
       "Copied 2 of 2 .jpg files from src into dst: a.jpg, b.jpg.",
       true},
      {"a summary naming a stray file is rewritten",
       copy.c_str(),
       "done",
       "I put the photos and (notes.txt) into the album folder",
       {"a.jpg", "b.jpg"},
       {},
       true,
       "done",
       "Copied 2 of 2 .jpg files from src into dst: a.jpg, b.jpg.",
       true},
      {"a summary that agrees is kept",
       copy.c_str(),
       "done",
       "Both photos, a.jpg and B.JPG, are in the album.",
       {"a.jpg", "b.jpg"},
       {},
       true,
       "done",
       "Both photos, a.jpg and B.JPG, are in the album.",
       true},
      {"files left behind make the run partial",
       copy.c_str(),
       "done",
       "  Sorted the photos into the album.  ",
       {"a.jpg", "b.jpg", "z.jpg"},
       {"z.jpg"},
       true,
       "partial",
       "in dst: 2 of 3 photos Sorted the photos into the album.",
       true},
      {"a partial run is checked but not rewritten",
       copy.c_str(),
       "partial",
       "Done.",
       {"a.jpg", "b.jpg"},
       {},
       true,
       "partial",
       "Done.",
       true},
      {"a count question gets its number",
       count.c_str(),
       "done",
       "I copied the photos into the album folder for you.  ",
       {"a.jpg", "b.jpg"},
       {},
       true,
       "done",
       "I copied the photos into the album folder for you. 2 .jpg files are in dst: a.jpg, b.jpg.",
       true},
      {"a count of one is singular",
       count.c_str(),
       "done",
       "I copied the photo into the album folder for you.",
       {"a.jpg"},
       {},
       true,
       "done",
       "I copied the photo into the album folder for you. 1 .jpg file is in dst: a.jpg.",
       true},
      {"a count the summary already gives is left",
       count.c_str(),
       "done",
       "I copied 2 photos into the album folder for you.",
       {"a.jpg", "b.jpg"},
       {},
       true,
       "done",
       "I copied 2 photos into the album folder for you.",
       true},
      {"a request that is no sort is left",
       "make a page",
       "done",
       "Done.",
       {},
       {},
       false,
       "done",
       "Done.",
       false},
      {"an error is left",
       copy.c_str(),
       "error",
       "It broke.",
       {"a.jpg", "b.jpg"},
       {},
       true,
       "error",
       "It broke.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sivo::testing::TempDir dir;
    const fs::path dst = dir.path() / "dst";
    fs::create_directories(dst / "sub");
    fs::create_directories(dir.path() / "src");
    for (const char* name : {"a.jpg", "b.jpg", "sub/C.JPG", "notes.txt"}) std::ofstream(dst / name) << "x";
    EvidenceWatch watch;
    watch.admit("run");
    OperatorResult result{.summary = c.summary, .status = c.status};
    result.files_changed = {(dst / "a.jpg").string()};
    std::vector<std::string> read;
    const ScriptedSort sorts([&](std::string_view request) -> std::optional<FileSortEffect> {
      read.emplace_back(request);
      if (!c.is_sort) return std::nullopt;
      return FileSortEffect{.source = (dir.path() / "src").string(),
                            .destination = dst.string(),
                            .kinds = "jpg",
                            .expected = c.expected,
                            .missing = c.missing,
                            .effect = fmt::format("in dst: {} of {} photos",
                                                  c.expected.size() - c.missing.size(), c.expected.size())};
    });
    FinalStatusInputs in{.core_request = c.request,
                         .request = std::string("## Operator request\n") + c.request,
                         .read_file_sort = &sorts,
                         .watch = &watch,
                         .run_id = "run"};
    finalize_run_status(in, result);
    EXPECT_EQ(result.status, c.want_status);
    EXPECT_EQ(result.summary, c.want_summary);
    if (std::string_view(c.status) == "done" || std::string_view(c.status) == "partial")
      EXPECT_EQ(read, std::vector<std::string>{std::string("## Operator request\n") + c.request})
          << "the whole request is read";
    else
      EXPECT_TRUE(read.empty()) << "an ended run is not read as a sort";
    const std::vector<std::string> photos = {(dst / "a.jpg").string(), (dst / "b.jpg").string(),
                                             (dst / "sub/C.JPG").string()};
    EXPECT_EQ(result.files_changed,
              c.lists_destination ? photos : std::vector<std::string>{(dst / "a.jpg").string()});
  }
}

TEST(FinalStatus, ListsTheFilesOfAKindSevenFolderLevelsDeep) {
  sivo::testing::TempDir dir;
  const fs::path six = dir.path() / "1/2/3/4/5/6";
  fs::create_directories(six / "7");
  for (const fs::path& p : {dir.path() / "b.PNG", dir.path() / "a.png", six / "deep.png",
                            six / "7/deeper.png", dir.path() / "c.txt", dir.path() / "png"})
    std::ofstream(p) << "x";
  fs::create_directories(dir.path() / "folder.png");
  EXPECT_EQ(list_files_of_kind(dir.path(), {"png", "gif"}),
            (std::vector<std::string>{(dir.path() / "1/2/3/4/5/6/deep.png").string(),
                                      (dir.path() / "a.png").string(), (dir.path() / "b.PNG").string()}));
  EXPECT_TRUE(list_files_of_kind(dir.path() / "absent", {"png"}).empty());
}

// The run's page is read for the features it promised at its start: those it shows and those it
// lacks are said, and a "done" run missing more than half of them is "partial". A page named by a
// bare name is the written file of that name.
TEST(FinalStatus, ThePagesExpectedFeaturesAreSaidAndMostlyMissingOnesMakeItPartial) {
  sivo::testing::TempDir dir;
  const fs::path page = dir.path() / "site" / "Index.html";
  fs::create_directories(page.parent_path());
  std::ofstream(page) << "<h1>Scoreboard</h1><button id=restart>Restart</button>";
  const std::vector<std::string> five = {"scoreboard", "restart button", "sound effects", "leaderboard",
                                         "dark theme"};
  const struct {
    const char* name;
    std::string request;
    std::vector<std::string> features;
    std::string status;
    std::string summary;
    std::string status_after;
  } cases[] = {
      {"three of five missing", "build the game in index.html", five, "done",
       "Built it. It has scoreboard, restart button. Not yet: sound effects, leaderboard, dark theme.",
       "partial"},
      {"two of five missing", "build the game in index.html",
       {"scoreboard", "restart button", "sound effects", "leaderboard", "restart scoreboard"}, "done",
       "Built it. It has scoreboard, restart button, restart scoreboard. Not yet: sound effects, "
       "leaderboard.",
       "done"},
      {"all present", "make a page", {"scoreboard", "restart button"}, "done",
       "Built it. It has scoreboard, restart button.", "done"},
      {"an error keeps its status", "make a page", five, "error",
       "Built it. It has scoreboard, restart button. Not yet: sound effects, leaderboard, dark theme.",
       "error"},
      {"no features", "make a page", {}, "done", "Built it.  ", "done"},
      {"the named page was not written", "build the game in other.html", five, "done", "Built it.  ",
       "done"},
  };
  for (const auto& c : cases) {
    OperatorResult result{.summary = "Built it.  ",
                          .files_changed = {(dir.path() / "notes.md").string(), page.string()},
                          .status = c.status};
    if (std::string(c.name) == "the named page was not written") result.files_changed.pop_back();
    append_expected_features_note(c.request, c.features, result);
    EXPECT_EQ(result.summary, c.summary) << c.name;
    EXPECT_EQ(result.status, c.status_after) << c.name;
  }
}

}  // namespace
}  // namespace sivo::operator_
