// The fast-path decision: which one file a fix request names, which requests skip the pipeline,
// where the code pipeline's worktree takes precedence, and the deterministic edit of one page.
#include "operator/entry/fast_paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/process.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "operator/run/operator_services.h"
#include "operator/testing/scripted_services.h"
#include "server/app_state.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, std::string_view body = "x = 1\n") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST(FastPaths, AFixRequestNamesOneExistingSourceFile) {
  sivo::testing::TempDir dir;
  const fs::path d = dir.path();
  put(d / "utils.py");
  put(d / "app.py");
  put(d / "tests" / "test_app.py");
  put(d / "lib" / "calc.py");
  put(d / "run.sh");
  struct Case {
    std::string request;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"fix the off-by-one bug in utils.py", (d / "utils.py").string()},
      {"fix app.py and tests/test_app.py; do not modify the tests", (d / "app.py").string()},
      {"fix app.py so tests/test_app.py passes; the tests must stay unchanged", (d / "app.py").string()},
      {"fix the failure in tests/test_app.py", (d / "tests/test_app.py").string()},
      {"fix utils.py and app.py", std::nullopt},
      {"fix the bug in calc.py under " + (d / "lib").string(), (d / "lib/calc.py").string()},
      {"fix " + (d / "lib/calc.py").string() + ".", (d / "lib/calc.py").string()},
      {"fix missing.py", std::nullopt},
      {"create a new file next to utils.py", std::nullopt},
      {"add a helper to utils.py", (d / "utils.py").string()},
      {"write a helper and add it to utils.py", std::nullopt},
      {"explain utils.py", std::nullopt},
      // A script the request only runs to check the fix is not a second file to edit.
      {"fix the bug in app.py, then run run.sh to check it", (d / "app.py").string()},
      {"fix the bug in run.sh", (d / "run.sh").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(single_edit_path(c.request, d), c.path);
  }
}

TEST(FastPaths, AScriptTheRequestOnlyRunsIsARunner) {
  struct Case {
    const char* request;
    const char* file;
    bool runner;
  };
  const Case cases[] = {
      {"fix app.py and run run_tests.py", "/w/run_tests.py", true},
      {"fix app.py, check with run-tests.sh", "/w/run-tests.sh", true},
      {"fix app.py then execute scripts/run_all.sh", "/w/scripts/run_all.sh", true},
      {"fix app.py; the runner run.sh must pass", "/w/run.sh", true},
      {"fix app.py and test it with run.bash", "/w/run.bash", true},
      {"create run_tests.py for app.py", "/w/run_tests.py", false},
      {"add run.sh that builds the site", "/w/run.sh", false},
      {"fix the bug in run.sh", "/w/run.sh", false},
      {"fix app.py and run helper.sh", "/w/helper.sh", false},
      {"fix runner.py, then run it", "/w/runner.py", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_runner_script_for_request(c.request, c.file), c.runner) << c.request;
}

TEST(FastPaths, TheDecisionTakesTheShortRoadOnlyForSmallWork) {
  sivo::testing::TempDir dir;
  put(dir.path() / "lib.rs", "pub fn add() {}\n");
  put(dir.path() / "calc.py");
  struct Case {
    const char* name;
    std::string request;
    DispatchFacts facts;
    std::string how_much;
    bool desktop = false;
    bool fast = false;
  };
  DispatchFacts code;
  code.code_task = true;
  DispatchFacts one_py;
  one_py.single_python_output = true;
  DispatchFacts page;
  page.named_outputs = {"index.html"};
  const std::vector<Case> cases = {
      {"a fix in one file", "fix calc.py", {}, "feature", false, true},
      {"the desktop decides", "fix calc.py", {}, "small", true, false},
      {"Rust outside any crate is still one file", "fix lib.rs", code, "", false, true},
      {"one Python file", "make a script", one_py, "", false, true},
      {"a page, small", "index.html: one landing page", page, "small", false, true},
      {"a page, a feature", "index.html: one landing page", page, "feature", false, false},
      {"a site the support model builds", "make a landing page in index.html", page, "small", false, false},
      {"in-place form", "in other.py, add a helper", {}, "feature", false, true},
      {"in-place without a comma", "in other.py add a helper", {}, "whole_project", false, false},
      {"a small file write", "echo hi into notes", {}, "small", false, true},
      {"a status question across the node's systems",
       "check the public endpoint status and the worktrees, then write file notes.txt", {}, "small", false, false},
      {"no read", "echo hi into notes", {}, "", false, false},
      {"a short request to make a file", "make a file named notes with a shopping list", {}, "small", false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestRead read;
    read.how_much = c.how_much;
    const FastPathFacts f = decide_fast_path({.task = c.request,
                                              .core_request = c.request,
                                              .facts = c.facts,
                                              .read = &read,
                                              .desktop_task = c.desktop,
                                              .base = dir.path()});
    EXPECT_EQ(f.fast_path, c.fast);
  }
  // One landing page is written by the single-file website writer only when the request asks for
  // no behaviour, and an existing page only when it is not an edit.
  put(dir.path() / "index.html", "<html></html>");
  struct Landing {
    const char* request;
    const char* output;
    bool landing;
  };
  const Landing landings[] = {
      {"index.html: one landing page", "site.html", true},
      {"site.html: one landing page with a click counter", "site.html", false},
      {"site.html: one landing page with a search form", "site.html", false},
      {"index.html: one landing page", "index.html", true},
      {"index.html: update the landing page", "index.html", false},
      // A page beside its own server is no landing page: the build checks the two together.
      {"site.html: one landing page listing what its server.js serves", "site.html", false},
      {"site.html: one landing page for the shop's backend", "site.html", false},
  };
  for (const Landing& c : landings) {
    SCOPED_TRACE(c.request);
    DispatchFacts one;
    one.named_outputs = {c.output};
    RequestRead small;
    small.how_much = "small";
    const FastPathFacts f = decide_fast_path(
        {.task = c.request, .core_request = c.request, .facts = one, .read = &small, .base = dir.path()});
    EXPECT_TRUE(f.fast_path);
    EXPECT_EQ(f.single_landing_page, c.landing);
  }
  // A crate around the file makes it a cargo task: no short road.
  put(dir.path() / "Cargo.toml", "[package]\n");
  RequestRead read;
  EXPECT_FALSE(decide_fast_path({.task = "fix lib.rs",
                                 .core_request = "fix lib.rs",
                                 .facts = code,
                                 .read = &read,
                                 .base = dir.path()})
                   .fast_path);
}

// A request for one Python file that also asks for its tests wants a second file; words that
// merely contain "test" do not.
TEST(FastPaths, ARequestAsksForTestsOnlyByTheWord) {
  const std::pair<const char*, bool> cases[] = {
      {"Write is_even(n) in parity.py, then write a separate test file for it and run it.", true},
      {"Write wordcount.py with its pytest tests.", true},
      {"1. Write shout(text) in shout.py. 2. Write a test for it.", true},
      {"Write a unittest suite in check.py", true},
      {"Write total.py that prints the latest value, then run it", false},
      {"Write contest.py that lists the attestations", false},
  };
  for (const auto& [request, tests] : cases) EXPECT_EQ(asks_for_tests(request), tests) << request;
}

TEST(FastPaths, ARepositoryWithACommitBelongsToTheWorktree) {
  sivo::testing::TempDir dir;
  const fs::path repo = dir.path() / "repo";
  put(repo / "calc.py");
  MapEnv env;
  EXPECT_FALSE(code_pipeline_would_isolate(repo, env)) << "not a repository";
  auto git = [&repo](std::vector<std::string> args) {
    ProcessSpec spec;
    spec.program = "git";
    spec.args = {"-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@t"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    const auto ran = run_process(spec);
    return ran && ran->exit_code == 0;
  };
  ASSERT_TRUE(git({"init", "-q", "-b", "main"}));
  EXPECT_FALSE(code_pipeline_would_isolate(repo, env)) << "a repository without a commit";
  ASSERT_TRUE(git({"add", "-A"}));
  ASSERT_TRUE(git({"commit", "-q", "-m", "one"}));
  EXPECT_TRUE(code_pipeline_would_isolate(repo, env));
  env.set("SIVO_OPERATOR_WORKTREE_ISOLATION", "off");
  EXPECT_FALSE(code_pipeline_would_isolate(repo, env)) << "isolation switched off";
}

TEST(FastPaths, OneNewPageTheRequestMakesIsWrittenDirectly) {
  sivo::testing::TempDir dir;
  put(dir.path() / "old.html", "<html></html>");
  struct Case {
    std::string request;
    std::vector<std::string> outputs;
    bool edits = false;
    bool desktop = false;
    bool applies;
  };
  const Case cases[] = {
      {"Create a pricing page in prices.html", {"prices.html"}, false, false, true},
      {"Generate about.HTM for the club", {"about.HTM"}, false, false, true},
      {"Build " + (dir.path() / "abs.html").string(), {(dir.path() / "abs.html").string()}, false, false, true},
      {"Create a pricing page in old.html", {"old.html"}, false, false, false},  // already there
      {"A pricing page in prices.html, please", {"prices.html"}, false, false, false},  // no making verb
      {"Create notes.md", {"notes.md"}, false, false, false},
      {"Create a.html and b.html", {"a.html", "b.html"}, false, false, false},
      {"Make the page prices.html", {"prices.html"}, true, false, false},
      {"Make the page prices.html on my desktop", {"prices.html"}, false, true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(single_html_direct_applies({.core_request = c.request,
                                          .named_outputs = c.outputs,
                                          .edits_existing_output = c.edits,
                                          .desktop_task = c.desktop,
                                          .base = dir.path()}),
              c.applies)
        << c.request;
}

// The landing page both roads fall back on: the writer is asked for the run's page, the panel hears
// the road's label first, and a written page ends the run while a failure hands it on.
TEST(FastPaths, TheLandingPageFallbackEndsTheRunOnlyWithAWrittenPage) {
  sivo::testing::TempDir dir;
  const fs::path target = dir.path() / "bakery.html";
  struct Case {
    const char* name;
    bool write_ok;
  };
  for (const Case& c : {Case{"written", true}, Case{"writer failed", false}}) {
    server::AppStateInit init;
    auto state = std::make_shared<server::AppState>(std::move(init));
    std::vector<WebsiteRequest> asked;
    OperatorServices services = operator_entry_services();
    auto routes = std::make_shared<testing::ScriptedNodeRoutes>();
    routes->website = [&](WebsiteRequest ask) -> boost::asio::awaitable<WebsiteOutcome> {
      asked.push_back(ask);
      co_return WebsiteOutcome{.ok = c.write_ok,
                               .text = c.write_ok ? "Created " + ask.target.string() : std::string("disk full"),
                               .written = {ask.target.string()}};
    };
    services.routes = routes;
    install_operator_services(*state, services);
    operator_::Run run{.ctx = make_run_context(1, "Make a landing page for my bakery"),
            .frame = RunFrame{.task = "Make a landing page for my bakery",
                              .model = "tiny",
                              .model_port = 18085,
                              .server_port = 18000}};
    run.ctx->events = std::make_shared<RunEventSender>();
    const std::optional<FastPathEnd> end = sivo::testing::run_awaitable(landing_page_fallback(
        *operator_services(*state), run, target, "Fast path: the road's label", "failed: "));
    ASSERT_EQ(asked.size(), 1u) << c.name;
    EXPECT_EQ(asked[0].target, target) << c.name;
    EXPECT_EQ(asked[0].task, run.frame.task) << c.name;
    EXPECT_EQ(asked[0].model, "tiny") << c.name;
    EXPECT_EQ(asked[0].model_port, 18085) << c.name;
    EXPECT_EQ(asked[0].server_port, 18000) << c.name;
    EXPECT_EQ(asked[0].run, run.ctx) << c.name;
    const std::vector<nlohmann::json> events = run.ctx->events->drain();
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(events.front().value("type", ""), "op_thinking") << c.name;
    EXPECT_EQ(events.front().value("label", ""), "Fast path: the road's label") << c.name;
    ASSERT_EQ(end.has_value(), c.write_ok) << c.name;
    if (!end) continue;
    EXPECT_EQ(end->label, "direct_html_fallback");
    EXPECT_EQ(end->result.status, "done");
    EXPECT_EQ(end->result.summary, "Created " + target.string());
    EXPECT_EQ(end->result.files_changed, std::vector<std::string>{target.string()});
    EXPECT_EQ(end->result.iterations, 1u);
    EXPECT_TRUE(end->tools.empty());
  }
}

TEST(FastPaths, TheDeterministicPageEditAddsPlaceholdersNotInventedFacts) {
  sivo::testing::TempDir dir;
  const fs::path page = dir.path() / "index.html";
  put(page, "<html><body><main><h1>Plumbing</h1><section id=\"pricing\">ours</section></main></body></html>");
  const HtmlEditOutcome both = deterministic_html_edit("add pricing and testimonials", page);
  ASSERT_TRUE(both.ok) << both.message;
  EXPECT_EQ(both.message, "Applied direct HTML edit fallback at " + page.string() +
                              ": added a testimonials section to fill in.");
  const std::string edited = read(page);
  EXPECT_LT(edited.find("id=\"testimonials\""), edited.find("</main>"));
  EXPECT_EQ(edited.find("Solved a leak"), std::string::npos);

  put(page, "<h1>bare</h1>");
  ASSERT_TRUE(deterministic_html_edit("a pricing section and a sticky call button", page).ok);
  const std::string bare = read(page);
  EXPECT_TRUE(bare.starts_with("<h1>bare</h1>\n<section id=\"pricing\""));
  EXPECT_NE(bare.find("sticky-call-btn"), std::string::npos);
  // No price, no phone number anyone would dial.
  EXPECT_EQ(bare.find('$'), std::string::npos);
  EXPECT_EQ(bare.find("tel:+"), std::string::npos);

  // A page that is a link to a file outside its folder is not written through.
  const fs::path outside = dir.path() / "elsewhere" / "page.html";
  put(outside, "<h1>kept</h1>");
  const fs::path linked = dir.path() / "site" / "index.html";
  fs::create_directories(linked.parent_path());
  fs::create_symlink(outside, linked);
  const HtmlEditOutcome through = deterministic_html_edit("add pricing", linked);
  EXPECT_FALSE(through.ok) << through.message;
  EXPECT_EQ(read(outside), "<h1>kept</h1>");

  // The section goes before the last closing main tag; closing tags are matched as written in
  // lower case, so a page whose only end tag is upper case gets it at its end.
  struct Ending {
    const char* page;
    const char* before;  // what must follow the section, or "" for the page's end
  };
  for (const Ending& e : {Ending{"<main>a</main><main>b</main></body>", "</main></body>"},
                          Ending{"<body><p>x</p></body>", "</body>"},
                          Ending{"<BODY><p>x</p></BODY>", ""}}) {
    put(page, e.page);
    ASSERT_TRUE(deterministic_html_edit("add pricing", page).ok) << e.page;
    const std::string out = read(page);
    const size_t end = out.rfind("</section>");
    ASSERT_NE(end, std::string::npos) << out;
    EXPECT_EQ(out.substr(end + std::string_view("</section>").size()), std::string("\n") + e.before) << out;
  }

  EXPECT_EQ(deterministic_html_edit("make it blue", page).message,
            "No deterministic HTML edit matched this request.");
  EXPECT_EQ(deterministic_html_edit("add pricing", dir.path() / "gone.html").message,
            "Target page does not exist: " + (dir.path() / "gone.html").string());
}

}  // namespace
}  // namespace sivo::operator_
