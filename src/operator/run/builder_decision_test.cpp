// The files a build request names as its project, and the choice between writing a page whole and
// building it step by step.
#include "operator/run/builder_decision.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using Files = std::vector<std::string>;

RequestRead reads(std::string makes, Tristate interactive = Tristate::unknown,
                  Tristate real_time_3d = Tristate::unknown) {
  RequestRead r;
  r.makes = std::move(makes);
  r.interactive = interactive;
  r.real_time_3d = real_time_3d;
  return r;
}

TEST(BuilderDecision, FilesResolveInTheFolder) {
  sivo::testing::TempDir dir;
  EXPECT_EQ(resolve_files_in_folder({"a.js", "/abs/b.js", "sub/c.css"}, dir.path()),
            (Files{(dir.path() / "a.js").string(), "/abs/b.js", (dir.path() / "sub/c.css").string()}));
  EXPECT_TRUE(resolve_files_in_folder({}, dir.path()).empty());
  // A folder that is not on disk is taken as written, made absolute.
  const Files later = resolve_files_in_folder({"x.md"}, dir.path() / "later");
  EXPECT_EQ(later, (Files{(dir.path() / "later" / "x.md").string()}));
}

TEST(BuilderDecision, TheProjectFilesABuildRequestNames) {
  sivo::testing::TempDir dir;
  const fs::path& d = dir.path();
  struct Case {
    const char* request;
    Tristate changes_files;
    std::optional<Files> files;
  };
  const Case cases[] = {
      {"Create an express server as two files, package.json and server.js", Tristate::unknown,
       Files{(d / "package.json").string(), (d / "server.js").string()}},
      // Sorted, whatever order the request names them in.
      {"make 3 files: app.js, style.css and index.html", Tristate::yes,
       Files{(d / "app.js").string(), (d / "index.html").string(), (d / "style.css").string()}},
      {"create three separate files a.py, b.py and c.py", Tristate::unknown,
       Files{(d / "a.py").string(), (d / "b.py").string(), (d / "c.py").string()}},
      {"create index.html", Tristate::unknown, std::nullopt},                                   // one file
      {"explain the two files package.json and server.js", Tristate::unknown, std::nullopt},    // no build verb
      {"create two files package.json and server.js", Tristate::no, std::nullopt},  // the read rules it out
      {"create two files ../package.json and ../server.js", Tristate::unknown, std::nullopt},  // leaves the folder
      // The request must say how many files it wants, and name exactly that many.
      {"make app.js, style.css and index.html", Tristate::yes, std::nullopt},
      {"create three separate files a.py and b.py", Tristate::unknown, std::nullopt},
      {"create 2 files: a.py, b.py and c.py", Tristate::unknown, std::nullopt},
      {"create 1 file: a.py and b.py", Tristate::unknown, std::nullopt},
      // A package.json owns its folder: a file beside that folder is no part of the package.
      {"create two files app/package.json and lib/util.js", Tristate::unknown, std::nullopt},
      {"create two files app/package.json and app/lib/util.js", Tristate::unknown,
       Files{(d / "app/lib/util.js").string(), (d / "app/package.json").string()}},
  };
  for (const auto& c : cases) {
    RequestRead read;
    read.changes_files = c.changes_files;
    EXPECT_EQ(explicit_project_file_list(c.request, d, read), c.files) << c.request;
  }
  // A named absolute file outside the folder is no project of it.
  EXPECT_EQ(explicit_project_file_list("create two files /etc/a.json and /etc/b.json", d, RequestRead{}),
            std::nullopt);
  // A link in the folder that leads out of it takes the files named through it out of the project.
  sivo::testing::TempDir outside;
  fs::create_directory_symlink(outside.path(), d / "linked");
  EXPECT_EQ(explicit_project_file_list("create two files linked/a.json and linked/b.json", d, RequestRead{}),
            std::nullopt);
  fs::create_directories(d / "real");
  EXPECT_EQ(explicit_project_file_list("create two files real/a.json and real/b.json", d, RequestRead{}),
            (Files{(d / "real/a.json").string(), (d / "real/b.json").string()}));
  // At most 30 files make one listed project, however many the request announces.
  for (const int n : {30, 31}) {
    std::string request = "Create " + std::to_string(n) + " files:";
    for (int i = 1; i <= n; ++i) request += " part" + std::to_string(i) + ".txt";
    const auto listed = explicit_project_file_list(request, d, RequestRead{});
    EXPECT_EQ(listed ? listed->size() : 0u, n <= 30 ? size_t(n) : 0u) << request;
  }
}

// The names a listed project counts are the file tokens of the request's own text: a name written "./name" is the folder's file, a library the request only uses
// counts as a name it wrote, and names written under a link to the folder are its files.
TEST(BuilderDecision, AListedProjectCountsTheFileTokensOfItsText) {
  sivo::testing::TempDir dir;
  const fs::path& d = dir.path();
  struct Case {
    const char* what;
    std::string request;
    std::optional<Files> files;
  };
  const std::vector<Case> cases = {
      {"dot-slash names", "create two files ./index.html and ./app.js",
       Files{(d / "app.js").string(), (d / "index.html").string()}},
      {"a dot-slash name beside a plain one", "make 2 files: ./server.js and notes.md",
       Files{(d / "notes.md").string(), (d / "server.js").string()}},
      // Three names written for two files: not the set the request announced.
      {"a library it names", "create two files index.html and app.js that use three.js", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(explicit_project_file_list(c.request, d, RequestRead{}), c.files) << c.what << ": " << c.request;
  // A folder reached through a link: the names written under the link are the files of its real folder.
  sivo::testing::TempDir links;
  fs::create_directory_symlink(d, links.path() / "site");
  const fs::path via = links.path() / "site";
  const fs::path real = fs::canonical(d);
  EXPECT_EQ(explicit_project_file_list(
                "create two files " + (via / "a.md").string() + " and " + (via / "b.md").string(), via, RequestRead{}),
            (Files{(real / "a.md").string(), (real / "b.md").string()}));
}

TEST(BuilderDecision, NodeServerProjects) {
  EXPECT_TRUE(is_node_server_project("an express app", {"package.json", "server.js"}));
  EXPECT_TRUE(is_node_server_project("respond on GET /health", {"package.json", "src/APP.JSON", "src/app.js"}));
  // The package file and a script are matched by their exact names.
  EXPECT_FALSE(is_node_server_project("respond on GET /health", {"PACKAGE.JSON", "src/app.js"}));
  EXPECT_FALSE(is_node_server_project("an express app", {"package.json", "server.JS"}));
  EXPECT_FALSE(is_node_server_project("an express app", {"package.json", "index.html", "server.js"}));
  EXPECT_FALSE(is_node_server_project("an express app", {"server.js"}));
  EXPECT_FALSE(is_node_server_project("a quiz", {"package.json", "server.js"}));
}

TEST(BuilderDecision, WhichRequestsTheInteractiveBuilderTakes) {
  struct Case {
    const char* name;
    const char* request;
    bool edits;
    bool code_task;
    Files named;
    RequestRead read;
    bool clean_loop;
    bool taken;
  };
  const Case cases[] = {
      {"one named page", "make game.html", false, false, {"game.html"}, RequestRead{}, false, true},
      {"a code task", "make game.html", false, true, {"game.html"}, RequestRead{}, true, false},
      {"one other file", "write notes.txt", false, false, {"notes.txt"}, reads("web_page"), true, false},
      {"files without a page",
       "write a.css and b.js",
       false,
       false,
       {"a.css", "b.js"},
       reads("web_page"),
       true,
       false},
      {"one file without an extension", "write the Makefile", false, false, {"Makefile"}, reads("web_page"),
       false, true},
      {"a counted Node server package",
       "create three files server.js, routes.js and package.json for an express server",
       false,
       false,
       {},
       reads("web_page", Tristate::yes),
       false,
       false},
      {"an interactive game", "a snake game", false, false, {}, reads("game", Tristate::yes), false, true},
      {"a static page, clean loop off",
       "a page about cats",
       false,
       false,
       {},
       reads("web_page"),
       false,
       true},
      {"a picture, clean loop off", "a picture of cats", false, false, {}, reads("image"), false, false},
      {"a picture, clean loop on", "a picture of cats", false, false, {}, reads("image"), true, true},
      {"an edit, clean loop on", "make it blue", true, false, {}, reads("image"), true, false},
      {"words", "tell me a joke", false, false, {}, reads("words"), true, false},
      {"a studio app",
       "build it in the studio",
       false,
       false,
       {},
       reads("game", Tristate::yes),
       false,
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wants_interactive_web_builder(c.request, c.edits, c.code_task, c.named, c.read, c.clean_loop),
              c.taken)
        << c.name;
}

TEST(BuilderDecision, WholeFileOrStepByStep) {
  sivo::testing::TempDir dir;
  const fs::path page =
      dir.write("index.html", "<!doctype html><html><body>" + std::string(300, 'x') + "</body></html>");
  const fs::path fresh = dir.path() / "game.html";
  const RequestRead game = reads("game", Tristate::yes);
  // A page that already holds markup is changed step by step unless the request builds anew.
  EXPECT_FALSE(wants_full_file_page_build("turn the background dark blue", page, false, game));
  EXPECT_TRUE(wants_full_file_page_build("build a snake game", page, false, game));
  EXPECT_TRUE(wants_full_file_page_build("a snake game", fresh, false, game));
  EXPECT_FALSE(wants_full_file_page_build("a snake game", fresh, true, game)) << "an edit";
  EXPECT_FALSE(wants_full_file_page_build("a snake game", dir.path() / "game.txt", false, game));
  EXPECT_FALSE(wants_full_file_page_build("a page about cats", fresh, false, reads("web_page")));

  struct Case {
    const char* name;
    RequestRead read;
    bool clean_loop;
    bool full_file;
    const char* label;
    const char* outcome;
  };
  const Case cases[] = {
      {"clean loop on", game, true, true,
       "Writing the app now, then opening it in a real browser to make sure it works...",
       "model_interactive_web_full_file"},
      {"step by step, 3D", reads("web_page", Tristate::unknown, Tristate::yes), false, false,
       "Interactive 3D - building it myself, step by step, verified in a real browser...",
       "model_interactive_web_incremental"},
      {"step by step", game, false, false,
       "Interactive browser artifact - building it myself, step by step, verified in a real browser...",
       "model_interactive_web_incremental"},
  };
  for (const auto& c : cases) {
    const InteractiveBuildMode mode = interactive_build_mode(c.read, c.clean_loop);
    EXPECT_EQ(mode.full_file, c.full_file) << c.name;
    EXPECT_EQ(mode.label, c.label) << c.name;
    EXPECT_EQ(mode.outcome_label, c.outcome) << c.name;
  }
}

}  // namespace
}  // namespace sivo::operator_
