// The dispatch of a build: the HTML-complexity decision rule by rule, the build brief (op_spec), the
// folder a standalone deliverable gets, and the facts of named outputs.
#include "operator/run/dispatch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "core/log.h"
#include "core/testing/temp_dir.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

RequestRead small_static_page() {
  RequestRead r;
  r.makes = "web_page";
  r.how_much = "small";
  r.real_time_3d = r.keeps_moving_on_its_own = r.needs_a_server = Tristate::no;
  return r;
}

TEST(Dispatch, HtmlComplexityRuleByRule) {
  struct Case {
    const char* name;
    HtmlDispatchInputs in;
    const char* complexity;
    const char* reason;
  };
  RequestRead game = small_static_page();
  game.makes = "game";
  RequestRead unknown_3d = small_static_page();
  unknown_3d.real_time_3d = Tristate::unknown;
  RequestRead lit = small_static_page();
  lit.interactive = Tristate::yes;
  RequestRead words;
  words.makes = "words";
  const Case cases[] = {
      {"default switch", {.read = small_static_page()}, "complex", "universal kernel handles all builds"},
      {"edit",
       {.clean_build_loop = false, .edits_existing_output = true, .read = small_static_page()},
       "complex",
       "existing output edit"},
      {"studio",
       {.clean_build_loop = false, .studio_or_desktop = true, .read = small_static_page()},
       "complex",
       "requires external/studio/desktop route"},
      {"two pages",
       {.clean_build_loop = false, .named_outputs = {"a.html", "b.html"}, .read = small_static_page()},
       "complex",
       "multiple named output files"},
      {"a text file",
       {.clean_build_loop = false, .named_outputs = {"a.txt"}, .read = small_static_page()},
       "complex",
       "not an HTML-only output"},
      {"words", {.clean_build_loop = false, .read = words}, "complex", "no build intent"},
      {"game", {.clean_build_loop = false, .read = game}, "complex", "game or 3D artifact"},
      {"3d unknown", {.clean_build_loop = false, .read = unknown_3d}, "complex", "not clearly trivial"},
      {"static",
       {.clean_build_loop = false, .named_outputs = {"index.HTML"}, .read = small_static_page()},
       "trivial",
       "single static HTML file"},
      {"light control",
       {.clean_build_loop = false, .read = lit},
       "trivial",
       "single light-control HTML file"},
  };
  for (const auto& c : cases) {
    const HtmlDispatch d = classify_html_dispatch(c.in);
    EXPECT_EQ(d.complexity, c.complexity) << c.name;
    EXPECT_EQ(d.reason, c.reason) << c.name;
  }
  EXPECT_EQ(classify_html_dispatch({.code_task = true}).builder_path, "code_task_lean_loop");
  // A studio the run chose is reported as its route, unless the request edits an existing output.
  EXPECT_EQ(classify_html_dispatch({.studio_route = true}).builder_path, "studio_route");
  EXPECT_EQ(classify_html_dispatch({.edits_existing_output = true, .studio_route = true}).builder_path,
            "isolated_worktree_or_generic_loop");
  EXPECT_EQ(classify_html_dispatch({}).builder_path, "isolated_worktree_or_generic_loop");
  EXPECT_EQ(classify_html_dispatch({.clean_build_loop = false, .read = lit}).builder_path,
            "trivial_html_fast_path");
  const auto event = html_dispatch_event(classify_html_dispatch({}), {"a.html"}, false);
  EXPECT_EQ(event["stage"], "html_dispatch_classification");
  EXPECT_EQ(event["expected_named_paths"][0], "a.html");
}

TEST(Dispatch, CleanBuildLoopSwitch) {
  EXPECT_TRUE(clean_build_loop_flag(MapEnv{}));
  EXPECT_TRUE(clean_build_loop_flag(MapEnv{{"SIVO_CLEAN_BUILD_LOOP", "1"}}));
  for (const char* off : {"0", "false", "OFF", " no "})
    EXPECT_FALSE(clean_build_loop_flag(MapEnv{{"SIVO_CLEAN_BUILD_LOOP", off}})) << off;
}

// The build path switches read the environment and the run's request read; without a read they
// say nothing.
TEST(Dispatch, BuildPathSwitches) {
  const std::string page = "make a landing page for my bakery";
  RequestRead read_page;
  read_page.makes = "web_page";
  RequestRead read_game;
  read_game.makes = "game";
  EXPECT_FALSE(deliverable_without_clean_loop(MapEnv{}, page, read_page)) << "unset";
  EXPECT_FALSE(deliverable_without_clean_loop(MapEnv{{"SIVO_CLEAN_BUILD_LOOP", "1"}}, page, read_page));
  EXPECT_TRUE(deliverable_without_clean_loop(MapEnv{{"SIVO_CLEAN_BUILD_LOOP", "no"}}, page, read_page));
  EXPECT_FALSE(deliverable_without_clean_loop(MapEnv{{"SIVO_CLEAN_BUILD_LOOP", "no"}},
                                              "make a snake game for my site", read_game));

  const RequestRead none;
  EXPECT_FALSE(wants_real_time_3d_artifact(none));
  EXPECT_FALSE(wants_real_time_3d_game(none));
  RequestRead three_d_page = read_page;
  three_d_page.real_time_3d = Tristate::yes;
  RequestRead three_d_game = read_game;
  three_d_game.real_time_3d = Tristate::yes;
  RequestRead three_d_program;
  three_d_program.makes = "program";
  three_d_program.real_time_3d = Tristate::yes;
  EXPECT_TRUE(wants_real_time_3d_artifact(three_d_page));
  EXPECT_FALSE(wants_real_time_3d_game(three_d_page));
  EXPECT_TRUE(wants_real_time_3d_artifact(three_d_game));
  EXPECT_TRUE(wants_real_time_3d_game(three_d_game));
  EXPECT_FALSE(wants_real_time_3d_artifact(three_d_program));
  EXPECT_FALSE(wants_real_time_3d_game(read_game));
}

TEST(Dispatch, TheGoalEventFollowsHowClearTheGoalIs) {
  RequestRead page;
  page.makes = "web_page";
  page.interactive = Tristate::yes;
  DispatchFacts facts;
  facts.makes_deliverable = true;
  const auto short_one = build_spec_event("make a todo page", page, facts, true, true, {});
  ASSERT_TRUE(short_one);
  EXPECT_EQ((*short_one)["type"], "op_spec");
  EXPECT_EQ((*short_one)["mode"], "clarifying questions surfaced");
  EXPECT_EQ((*short_one)["questions"].size(), 3u);
  EXPECT_EQ((*short_one)["goal"], "Clarify and complete the user goal: make a todo page");
  const auto alone = build_spec_event("make a todo page", page, facts, true, false, {});
  EXPECT_EQ((*alone)["mode"], "inferred spec");
  EXPECT_EQ((*alone)["assumptions"].size(), 2u);
  EXPECT_TRUE((*alone)["questions"].empty());
  const auto clear =
      build_spec_event("make a todo page with three columns and drag and drop", page, facts, true, true, {});
  EXPECT_EQ((*clear)["mode"], "clear goal");
  EXPECT_EQ((*clear)["acceptance"].back(),
            "The final report states changed files, verification performed, and any assumptions.");
  DispatchFacts code;
  code.code_task = true;
  EXPECT_FALSE(build_spec_event("fix login.py", page, code, true, true, {}));
  RequestRead plain;
  plain.makes = "document";
  EXPECT_FALSE(build_spec_event("write an essay", plain, facts, true, true, {}))
      << "a plain deliverable takes no spec";
}

TEST(Dispatch, EachThingToBePicturedIsAnAcceptanceLineOfItsOwn) {
  RequestRead page;
  page.makes = "web_page";
  page.interactive = Tristate::yes;
  DispatchFacts facts;
  const std::string count_line =
      "2 separate pictures are produced, one per thing they asked to have pictured, and each is used where "
      "it belongs.";
  auto acceptance = [&](const RequestRead& read, const std::vector<std::string>& pictures) {
    const auto spec = build_spec_event("make a page about my cat and my dog with a photo of each", read,
                                       facts, true, true, pictures);
    return spec ? (*spec)["acceptance"].get<std::vector<std::string>>() : std::vector<std::string>{};
  };
  const std::vector<std::string> two = acceptance(page, {"my cat", "my dog"});
  const auto at = std::ranges::find(two, count_line);
  ASSERT_NE(at, two.end());
  ASSERT_GE(two.end() - at, 3);
  EXPECT_EQ(at[1], "A picture of its own for my cat, not a copy of another.");
  EXPECT_EQ(at[2], "A picture of its own for my dog, not a copy of another.");
  const std::vector<std::string> one = acceptance(page, {"my cat"});
  EXPECT_TRUE(std::ranges::none_of(one, [](const std::string& l) { return l.find("picture") != l.npos; }))
      << "one picture is no set of pictures";
  RequestRead small = page;
  small.how_much = "small";
  const std::vector<std::string> little = acceptance(small, {"my cat", "my dog"});
  EXPECT_TRUE(std::ranges::none_of(little, [](const std::string& l) { return l.find("picture") != l.npos; }))
      << "a small task lists no capabilities or pictures";
}

TEST(Dispatch, TheSpecDebugLineCutsTheGoalAndEachCriterion) {
  const std::string goal_111(111, 'g');
  const std::string item_80(80, 'a');
  const json spec = {{"mode", "clear goal"},
                     {"goal", "  build\n the   page " + goal_111},
                     {"acceptance", {item_80, std::string(81, 'b')}}};
  const std::string goal = "build the page " + goal_111;
  EXPECT_EQ(spec_debug_line(spec), "Auto-SPEC (clear goal): " + goal.substr(0, 107) +
                                       "... Acceptance: " + item_80 + "; " + std::string(77, 'b') + "...");
  EXPECT_EQ(spec_debug_line({{"mode", "inferred spec"}, {"goal", "make a page"}, {"acceptance", {"x"}}}),
            "Auto-SPEC (inferred spec): make a page Acceptance: x");
}

TEST(Dispatch, ArtifactFolders) {
  EXPECT_EQ(artifact_slug("Build a 3D snake game!"), "Builda3Dsnakegam");
  EXPECT_EQ(artifact_slug("!!! ???").size(), 16u);
  sivo::testing::TempDir dir;
  const fs::path base = dir.path() / "sivo-artifacts";
  fs::create_directories(base / "makeapage");
  for (int i = 1; i <= 4; ++i) fs::create_directories(base / ("makeapage-" + std::to_string(i)));
  const auto got = reserve_artifact_dir(dir.path(), "make a page");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, base / "makeapage-5");
  EXPECT_TRUE(fs::is_empty(*got));
  // A plain file holding a name takes it as surely as a folder does.
  std::ofstream(base / "makeapage-6") << "not a folder";
  const auto next = reserve_artifact_dir(dir.path(), "make a page");
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(*next, base / "makeapage-7");
}

TEST(Dispatch, TitledFoldersTakeTheFirstFreeOrEmptyName) {
  sivo::testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path sivo = home / "Sivo";
  // A fresh home: the bare title, made with its parents.
  EXPECT_EQ(claim_titled_folder(home, "Snake Game"), sivo / "Snake Game");
  EXPECT_TRUE(fs::is_directory(sivo / "Snake Game"));
  // An empty folder of that name is taken as it is; one with files gives the next number.
  EXPECT_EQ(claim_titled_folder(home, "Snake Game"), sivo / "Snake Game");
  std::ofstream(sivo / "Snake Game" / "index.html") << "x";
  std::ofstream(sivo / "Snake Game 2") << "a file, not a folder";
  EXPECT_EQ(claim_titled_folder(home, "Snake Game"), std::nullopt)
      << "a file holds the next name, so the folder cannot be made there";
  fs::remove(sivo / "Snake Game 2");
  fs::create_directories(sivo / "Snake Game 2" / "assets");
  EXPECT_EQ(claim_titled_folder(home, "Snake Game"), sivo / "Snake Game 3");
  // Every one of the 50 names holding files: no titled folder.
  for (int n = 3; n <= 50; ++n) {
    const fs::path taken = sivo / ("Snake Game " + std::to_string(n));
    fs::create_directories(taken);
    std::ofstream(taken / "index.html") << "x";
  }
  EXPECT_EQ(claim_titled_folder(home, "Snake Game"), std::nullopt);
  EXPECT_FALSE(fs::exists(sivo / "Snake Game 51"));
  // A home where the "Sivo" folder cannot be made.
  const fs::path blocked = dir.path() / "blocked";
  fs::create_directories(blocked);
  std::ofstream(blocked / "Sivo") << "x";
  EXPECT_EQ(claim_titled_folder(blocked, "Snake Game"), std::nullopt);
}

TEST(Dispatch, FactsResolveNamedOutputsAgainstTheProject) {
  sivo::testing::TempDir dir;
  std::ofstream(dir.path() / "notes.md") << "old";
  RequestRead read;
  const auto facts = compute_dispatch_facts("update notes.md", read, {"notes.md", "new.md"},
                                            dir.path().string(), std::nullopt);
  ASSERT_EQ(facts.named_outputs.size(), 2u);
  EXPECT_EQ(facts.named_outputs[0], (dir.path() / "notes.md").string());
  EXPECT_EQ(facts.named_outputs[1], "new.md");
  EXPECT_TRUE(facts.edits_existing_output);
  EXPECT_EQ(facts.build_workspace, dir.path());
  EXPECT_FALSE(compute_dispatch_facts("write new.md", read, {"new.md"}, dir.path().string(), std::nullopt)
                   .edits_existing_output);
}

// A named output lies where the person pointed: a folder of theirs that exists. A name the reading
// glued to a server route, or put in a folder this machine lacks, becomes a name in the run's folder.
TEST(Dispatch, NamedOutputsStayInTheRunsFolderUnlessThePersonsFolderExists) {
  sivo::testing::TempDir dir;
  const std::string site = (dir.path() / "site").string(), gone = (dir.path() / "gone").string();
  fs::create_directories(site);
  RequestRead read;
  read.changes_files = Tristate::yes;
  const struct {
    std::string request;
    std::vector<std::string> placed;
  } cases[] = {
      // A route read as a folder, missing on this machine and present (/proc always is).
      {"add the route '/health' declared in handlers.py", {"handlers.py"}},
      {"Write down the route '/health' in api.md", {"api.md"}},
      {"add the route '/proc' declared in handlers.py", {"handlers.py"}},
      // The person's own folder, where it exists.
      {"create " + site + "/notes.md", {site + "/notes.md"}},
      {"in " + site + " create index.html and style.css", {site + "/style.css", site + "/index.html"}},
      // A new folder in a temporary (or home) folder is made for the person.
      {"in " + gone + " create index.html and style.css", {gone + "/style.css", gone + "/index.html"}},
      {"create " + gone + "/deeper/notes.md.", {gone + "/deeper/notes.md"}},
      // Anywhere else, a folder nobody made: the part below the folder the request wrote, else below
      // the one that exists.
      {"in /nowhere/site create index.html and style.css", {"style.css", "index.html"}},
      {"create /proc/nowhere/deeper/notes.md.", {"nowhere/deeper/notes.md"}},
      {"write notes.md", {"notes.md"}},
  };
  for (const auto& c : cases) EXPECT_EQ(requested_output_names(c.request, read), c.placed) << c.request;
  // A relative name stays in the run's folder; climbing out of it keeps only what lies below.
  const struct {
    const char* name;
    const char* placed;
  } names[] = {{"/", "/"},
               {"src/app.py", "src/app.py"},
               {"../../etc/cron.d/job.sh", "etc/cron.d/job.sh"},
               {"/nowhere/../../x/y.py", "x/y.py"}};
  for (const auto& c : names)
    EXPECT_EQ(place_named_output(c.name, std::string("create ") + c.name), c.placed) << c.name;

  // The glued route gives the build no workspace of its own; the shape flags read the placed name.
  const std::string route = "add the route '/health' declared in handlers.py";
  const auto facts =
      compute_dispatch_facts(route, read, requested_output_names(route, read), std::nullopt, std::nullopt);
  std::error_code ec;
  EXPECT_EQ(facts.build_workspace, fs::current_path(ec));
  EXPECT_TRUE(facts.single_python_output);
  RequestRead no_files;
  no_files.changes_files = Tristate::no;
  EXPECT_TRUE(requested_output_names(route, no_files).empty());
}

// The exports a request asks for are the formats it names to be made: a file it names that the
// project already has is context, however its format reads.
TEST(Dispatch, RequestedExtensionsHoldOnlyWhatTheRequestAsksToMake) {
  sivo::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "tests");
  std::ofstream(dir.path() / "tests" / "fixture.stl") << "solid x";
  std::ofstream(dir.path() / "logo.svg") << "<svg/>";
  RequestRead read;
  const struct {
    std::string request;
    std::vector<std::string> files;
    std::vector<std::string> extensions;
  } cases[] = {
      {"Write make_part.py that exports a cube as part.stl", {"make_part.py", "part.stl"}, {"stl"}},
      {"tests/fixture.stl fails to load; fix loader.py", {"tests/fixture.stl", "loader.py"}, {}},
      {"tests/test_calc.py fails; fix calc.py", {"tests/test_calc.py", "calc.py"}, {}},
      {"convert logo.svg to a png icon", {"logo.svg"}, {"png"}},
      {"export the bracket as STL and 3MF", {}, {"stl", "3mf"}},
      // A format the request only talks about is no export.
      {"fix the png loader in image.py", {"image.py"}, {}},
      {"the svg renderer in draw.py drops arcs; fix it", {"draw.py"}, {}},
      // A new file whose name ends like an existing one is still asked for.
      {"turn logo.svg into big_logo.svg", {"logo.svg", "big_logo.svg"}, {"svg"}},
  };
  for (const auto& c : cases) {
    const auto facts = compute_dispatch_facts(c.request, read, c.files, dir.path().string(), std::nullopt);
    EXPECT_EQ(facts.requested_extensions, c.extensions) << c.request;
    EXPECT_EQ(facts.names_its_outputs, !c.files.empty() || !c.extensions.empty()) << c.request;
  }
}

// A saved project folder is the build's workspace only while it exists; a deleted one is said so
// and left out.
TEST(Dispatch, ASavedProjectFolderThatIsGoneIsIgnoredWithItsLine) {
  sivo::testing::TempDir dir;
  RequestRead read;
  const fs::path gone = dir.path() / "gone";
  {
    log::Capture capture;
    EXPECT_EQ(compute_dispatch_facts("write new.md", read, {"new.md"}, std::nullopt, dir.path().string())
                  .build_workspace,
              dir.path());
    EXPECT_TRUE(capture.lines().empty());
  }
  log::Capture capture;
  std::error_code ec;
  EXPECT_EQ(
      compute_dispatch_facts("write new.md", read, {"new.md"}, std::nullopt, gone.string()).build_workspace,
      fs::current_path(ec));
  EXPECT_TRUE(capture.contains("[Operator] ignoring persisted project_dir " + gone.string() +
                               ": it no longer exists on disk"));
}

TEST(Dispatch, NumberedRangesAndOutputShapes) {
  struct Case {
    const char* request;
    std::optional<uint32_t> count;
  };
  const Case cases[] = {{"write chapters 3 to 7", 5u},      {"pages 1..200", 200u},
                        {"pages 1..201", std::nullopt},     {"pages 7 to 3", std::nullopt},
                        {"3 to 3", std::nullopt},           {"go to town", std::nullopt},
                        {"file1.txt through file4.txt", 4u}};
  for (const auto& c : cases) EXPECT_EQ(named_range_count(c.request), c.count) << c.request;
  RequestRead read;
  EXPECT_TRUE(compute_dispatch_facts("write solve.py", read, {"solve.py"}, std::nullopt, std::nullopt)
                  .single_python_output);
  const auto text = compute_dispatch_facts("create notes.md", read, {"notes.md"}, std::nullopt, std::nullopt);
  EXPECT_TRUE(text.single_text_output_write);
  EXPECT_FALSE(text.single_python_output);
  EXPECT_TRUE(
      compute_dispatch_facts("write a.py and b.py", read, {"a.py", "b.py"}, std::nullopt, std::nullopt)
          .multi_python_outputs);
  EXPECT_FALSE(compute_dispatch_facts("add a.py and b.py", read, {"a.py", "b.py"}, std::nullopt, std::nullopt)
                   .multi_python_outputs)
      << "no \"add \" for several python files";
  RequestRead no_files;
  no_files.changes_files = Tristate::no;
  EXPECT_FALSE(compute_dispatch_facts("write solve.py", no_files, {"solve.py"}, std::nullopt, std::nullopt)
                   .single_python_output);
}

// A range named by its first and last file gives its pages, and their count is the range's.
TEST(Dispatch, APageRangeGivesItsPagesAndTheirCount) {
  RequestRead read;
  const auto pages =
      compute_dispatch_facts("create page1.html through page12.html", read, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(pages.page_list.has_value());
  EXPECT_EQ(pages.page_list->size(), 12u);
  EXPECT_EQ(pages.page_list->front(), "page1.html");
  EXPECT_EQ(pages.named_range_count, 12u);
  EXPECT_TRUE(pages.names_its_outputs);
  const auto steps = compute_dispatch_facts("list steps 1 to 500", read, {}, std::nullopt, std::nullopt);
  EXPECT_FALSE(steps.page_list.has_value());
  EXPECT_FALSE(steps.named_range_count.has_value());
  EXPECT_FALSE(steps.names_its_outputs);
}

TEST(Dispatch, ChangedFilesAgainstTheirStamps) {
  sivo::testing::TempDir dir;
  const std::string same = (dir.path() / "same.txt").string();
  const std::string grown = (dir.path() / "grown.txt").string();
  const std::string fresh = (dir.path() / "fresh.txt").string();
  std::ofstream(same) << "a";
  std::ofstream(grown) << "a";
  std::map<std::string, FileStamp> snapshot = {
      {same, file_change_stamp(same)}, {grown, file_change_stamp(grown)}, {fresh, file_change_stamp(fresh)}};
  EXPECT_FALSE(snapshot[fresh].present);
  // A file dated before 1970 has no stamp: its time cannot be told from an unreadable one.
  const fs::path old_file = dir.path() / "old.txt";
  std::ofstream(old_file) << "x";
  const timespec times[2] = {{.tv_sec = -86400, .tv_nsec = 0}, {.tv_sec = -86400, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old_file.c_str(), times, 0), 0);
  EXPECT_FALSE(file_change_stamp(old_file).present);
  std::ofstream(grown, std::ios::app) << "more";
  std::ofstream(fresh) << "new";
  std::ofstream(dir.path() / "unstamped.txt") << "x";
  std::vector<std::string> changed;
  EXPECT_EQ(
      collect_changed_files(changed, snapshot, {same, grown, fresh, (dir.path() / "unstamped.txt").string()}),
      2u);
  EXPECT_EQ(changed, (std::vector<std::string>{grown, fresh}));
}

}  // namespace
}  // namespace sivo::operator_
