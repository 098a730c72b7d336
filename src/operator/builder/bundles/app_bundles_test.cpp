// The app bundles: which requests each detector takes, what each writer writes from the requested
// paths (and refuses without them), the data file a rerun keeps, and that every script written
// is one node and Python accept.
#include "operator/builder/bundles/app_bundles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/env.h"
#include "core/process.h"
#include "core/testing/temp_dir.h"
#include "operator_bundle_templates_embedded.h"

namespace sivo::operator_::bundles {
namespace {

namespace fs = std::filesystem;
using sivo::testing::TempDir;
using Paths = std::vector<std::string>;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Paths node_paths(const fs::path& root, std::string_view data = "") {
  Paths p = {(root / "package.json").string(), (root / "server.js").string(), (root / "public/index.html").string(),
             (root / "public/styles.css").string(), (root / "public/app.js").string()};
  if (!data.empty()) p.push_back((root / data).string());
  return p;
}

TEST(AppBundleDetectors, TakeTheirRequestWordsAndPathsOnly) {
  const Paths five = {"/w/package.json", "/w/server.js", "/w/public/index.html", "/w/public/styles.css", "/w/public/app.js"};
  const Paths three = {"/w/Server.JS", "/w/PACKAGE.json", "/w/public/index.html"};
  const Paths no_page = {"/w/server.js", "/w/package.json", "/w/index.html"};
  const Paths four = {"/w/package.json", "/w/server.js", "/w/public/index.html", "/w/public/app.js"};
  struct Case {
    const char* name;
    bool (*detect)(std::string_view, const Paths&);
    std::string request;
    Paths paths;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"notes", detect_notes_app_bundle_request, "Build a Notes App", three, true},
      {"note-taking", detect_notes_app_bundle_request, "a note-taking app please", three, true},
      {"notes without a public page", detect_notes_app_bundle_request, "a notes app", no_page, false},
      {"notes words missing", detect_notes_app_bundle_request, "a todo app", five, false},
      {"timer by name", detect_timer_app_bundle_request, "a pomodoro helper", five, true},
      {"timer under /tmp/", detect_timer_app_bundle_request, "a timer in /tmp/t", five, true},
      {"timer word alone", detect_timer_app_bundle_request, "a timer somewhere", five, false},
      {"contact site", detect_contact_site_bundle_request, "a marketing website with a contact form backend", five, true},
      {"contact site, four paths", detect_contact_site_bundle_request,
       "a marketing website with a contact form backend", four, false},
      {"contact without a server word", detect_contact_site_bundle_request, "a marketing website", five, false},
      {"fastapi", detect_fastapi_app_bundle_request, "FastAPI app with /api/health", {"app.py", "web/index.html"}, true},
      {"fastapi without health", detect_fastapi_app_bundle_request, "FastAPI app", {"app.py", "index.html"}, false},
      {"fastapi without app.py", detect_fastapi_app_bundle_request, "fastapi /api/health", {"main.py", "index.html"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.detect(c.request, c.paths), c.expected) << c.name;
}

// A detector that says yes does not promise the writer everything: each writer names the first
// file it lacks and writes nothing.
TEST(AppBundleWriters, NameTheFirstMissingPathAndWriteNothing) {
  TempDir dir;
  const fs::path r = dir.path();
  using Writer = BundleOutcome (*)(std::string_view, const Paths&, Paths&);
  struct Case {
    Writer write;
    Paths paths;
    const char* message;
  };
  const std::vector<Case> cases = {
      {write_notes_app_bundle, {(r / "server.js").string()}, "Notes app fallback requires package.json"},
      {write_notes_app_bundle,
       {(r / "server.js").string(), (r / "package.json").string(), (r / "public/index.html").string()},
       "Notes app fallback requires public/styles.css"},
      {write_timer_app_bundle, {(r / "package.json").string()}, "Timer app fallback requires server.js"},
      {write_contact_site_bundle,
       {(r / "package.json").string(), (r / "server.js").string(), (r / "public/index.html").string(),
        (r / "public/styles.css").string()},
       "Site fallback requires public/app.js"},
      {write_fastapi_app_bundle, {(r / "index.html").string()}, "FastAPI app fallback requires app.py"},
      {write_fastapi_app_bundle, {(r / "app.py").string()}, "FastAPI app fallback requires index.html"},
  };
  for (const Case& c : cases) {
    Paths written;
    const BundleOutcome out = c.write("a notes app", c.paths, written);
    EXPECT_FALSE(out.ok) << c.message;
    EXPECT_EQ(out.message, c.message);
    EXPECT_TRUE(written.empty());
  }
  EXPECT_TRUE(fs::is_empty(r));
}

TEST(AppBundleWriters, NotesBundleIsWrittenInOrderAndCountedOnce) {
  TempDir dir;
  const fs::path app = dir.path() / "notes";
  Paths written = {(app / "server.js").string()};
  const BundleOutcome out = write_notes_app_bundle("Make a notes app", node_paths(app), written);
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ(out.message, "Created a complete small full-stack notes app bundle with 6 file(s).");
  const Paths expected = {(app / "server.js").string(),         (app / "package.json").string(),
                          (app / "public/index.html").string(), (app / "public/styles.css").string(),
                          (app / "public/app.js").string(),     (app / "data/notes.json").string()};
  EXPECT_EQ(written, expected);
  EXPECT_EQ(read(app / "data/notes.json"), "[]\n");
  const std::string package = read(app / "package.json");
  EXPECT_EQ(package,
            "{\n  \"name\": \"sivo-notes-app\",\n  \"version\": \"1.0.0\",\n  \"private\": true,\n"
            "  \"description\": \"A tiny full-stack notes app scaffolded by Sivo\",\n"
            "  \"scripts\": {\n    \"start\": \"node server.js\"\n  }\n}\n");
  const std::string server = read(app / "server.js");
  EXPECT_NE(server.find("path.resolve(__dirname, \"data/notes.json\")"), std::string::npos);
  EXPECT_NE(server.find("path.resolve(__dirname, \"public\")"), std::string::npos);
  // The server listens on the loopback address only: no setting moves it to another interface.
  EXPECT_NE(server.find("const HOST = '127.0.0.1';"), std::string::npos);
  EXPECT_EQ(server.find("process.env.HOST"), std::string::npos);
  EXPECT_NE(read(app / "public/index.html").find("<title>Sivo Notes</title>"), std::string::npos);
}

// A rerun replaces the code and keeps what the app stored.
TEST(AppBundleWriters, ARerunKeepsTheStoredDataFile) {
  TempDir dir;
  const fs::path app = dir.path() / "timer";
  Paths first;
  ASSERT_TRUE(write_timer_app_bundle("a study timer", node_paths(app), first).ok);
  EXPECT_NE(read(app / "data/timer_sessions.json").find("\"focusMinutes\": 25"), std::string::npos);
  const std::string stored = "{\"sessions\":[{\"id\":\"a\",\"label\":\"kept\"}],\"settings\":{}}\n";
  std::ofstream(app / "data/timer_sessions.json", std::ios::trunc) << stored;
  std::ofstream(app / "server.js", std::ios::trunc) << "broken";
  Paths second;
  const BundleOutcome out = write_timer_app_bundle("a study timer", node_paths(app), second);
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ(read(app / "data/timer_sessions.json"), stored);
  EXPECT_NE(read(app / "server.js").find("Study timer running on"), std::string::npos);
  EXPECT_EQ(second.size(), 5u);
  EXPECT_NE(out.message.find("Kept the existing data file " + (app / "data/timer_sessions.json").string()),
            std::string::npos)
      << out.message;
}

TEST(AppBundleWriters, AFolderThatCannotBeMadeEndsTheWriterKeepingEarlierFiles) {
  TempDir dir;
  const fs::path app = dir.path() / "n";
  fs::create_directories(app);
  std::ofstream(app / "public") << "a file where the folder goes";
  Paths written;
  const BundleOutcome out = write_notes_app_bundle("a notes app", node_paths(app), written);
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.message.starts_with("Failed creating parent directory for " + (app / "public/index.html").string() + ": "))
      << out.message;
  EXPECT_EQ(written, (Paths{(app / "package.json").string(), (app / "server.js").string()}));
  EXPECT_TRUE(fs::is_regular_file(app / "server.js"));
}

TEST(AppBundlePlans, PathsTitlesAndThemesFollowTheRequest) {
  // A data file outside the server folder is named whole; a later index.html wins.
  Paths paths = node_paths("/w/app");
  paths.push_back("/elsewhere/data/notes.json");
  paths.push_back("/w/app/web/index.html");
  const BundlePlan plan = plan_notes_app_bundle("a note-taking app", paths);
  ASSERT_TRUE(plan.error.empty()) << plan.error;
  ASSERT_EQ(plan.files.size(), 6u);
  EXPECT_EQ(plan.files[2].path, "/w/app/web/index.html");
  EXPECT_NE(plan.files[1].content.find("\"/elsewhere/data/notes.json\""), std::string::npos);
  EXPECT_NE(plan.files[1].content.find("path.resolve(__dirname, \"web\")"), std::string::npos);
  EXPECT_NE(plan.files[2].content.find("<title>Sivo Workspace</title>"), std::string::npos);
  EXPECT_TRUE(plan.files[5].data);

  struct Theme {
    const char* request;
    const char* title;
    const char* label;
  };
  for (const Theme& t : std::vector<Theme>{{"a dog walking site with a contact form", "North Street Dogs",
                                            "Calm dog walking background"},
                                           {"a conference site with a backend", "Orbit Summit", "Hero background"},
                                           {"a launch site with a backend", "Launch Week", "Hero background"},
                                           {"a site with a backend", "Signal Studio", "Hero background"}}) {
    const BundlePlan site = plan_contact_site_bundle(t.request, node_paths("/s"));
    ASSERT_EQ(site.files.size(), 7u) << t.request;
    EXPECT_NE(site.files[2].content.find(std::string("<title>") + t.title + "</title>"), std::string::npos) << t.request;
    EXPECT_EQ(site.files[6].path, "/s/public/images/site-hero-bg.svg");
    EXPECT_NE(site.files[6].content.find(std::string("aria-label=\"") + t.label + "\""), std::string::npos);
    EXPECT_EQ(site.files[6].content.find("<ellipse") != std::string::npos, std::string(t.title) == "North Street Dogs");
  }
}

TEST(AppBundlePlans, TheFastApiPageCarriesTheRequestedText) {
  struct Case {
    const char* request;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {"FastAPI app with /api/health; the page has the exact text \"HELLO BUNDLE\"", "HELLO BUNDLE"},
           {"FastAPI app with /api/health", "SIVO SMALL FASTAPI APP"}}) {
    const BundlePlan plan = plan_fastapi_app_bundle(c.request, {"/f/app.py", "/f/static/index.html"});
    ASSERT_EQ(plan.files.size(), 2u);
    EXPECT_NE(plan.files[1].content.find(std::string("<p class=\"marker\">") + c.text + "</p>"), std::string::npos)
        << c.request;
    EXPECT_NE(plan.files[0].content.find("INDEX_HTML = BASE_DIR / \"static/index.html\""), std::string::npos);
  }
}

// The templates are whole files of the sizes the pages are made for, and the timer stylesheet
// keeps the declarations a later visual edit replaces.
TEST(AppBundleTemplates, HaveTheirLengthsAndTheTimerDeclarations) {
  namespace t = operator_bundle_templates;
  struct Case {
    const char* name;
    std::string_view text;
    size_t low, high;
  };
  for (const Case& c : std::vector<Case>{{"notes styles", t::notes_styles_css(), 3000, 3800},
                                         {"timer styles", t::timer_styles_css(), 2900, 3500},
                                         {"contact styles", t::contact_styles_css(), 3700, 4600},
                                         {"server frame", t::server_frame_js(), 3000, 6000},
                                         {"notes page", t::notes_index_html(), 1200, 3000}}) {
    EXPECT_GE(c.text.size(), c.low) << c.name;
    EXPECT_LE(c.text.size(), c.high) << c.name;
    EXPECT_TRUE(c.text.ends_with("\n")) << c.name;
  }
  const std::string_view css = t::timer_styles_css();
  for (std::string_view line :
       {":root {\n  --bg: #09131d;\n  --panel: rgba(12, 22, 34, 0.92);\n  --line: rgba(151, 163, 182, 0.14);\n"
        "  --text: #eef6ff;\n  --muted: #9ab4ca;\n  --mint: #60f5bc;\n  --sky: #79b8ff;\n  --gold: #f4c95d;\n}",
        "body {\n  margin: 0;\n  min-height: 100vh;\n  color: var(--text);\n",
        "radial-gradient(circle at top, rgba(121, 184, 255, 0.22), transparent 28%),\n"
        "    linear-gradient(180deg, #071019 0%, #0c1825 100%);",
        "background: radial-gradient(circle at top, rgba(96, 245, 188, 0.18), rgba(255, 255, 255, 0.03));"})
    EXPECT_NE(css.find(line), std::string_view::npos) << line;
}

// Every script a bundle writes parses: node --check for the JavaScript, py_compile for app.py.
TEST(AppBundleTemplates, EveryWrittenScriptPassesItsSyntaxCheck) {
  TempDir dir;
  using Writer = BundleOutcome (*)(std::string_view, const Paths&, Paths&);
  struct Case {
    const char* name;
    Writer write;
    std::string request;
    Paths paths;
  };
  const fs::path r = dir.path();
  const std::vector<Case> cases = {
      {"notes", write_notes_app_bundle, "a notes app", node_paths(r / "notes", "data/notes.json")},
      {"timer", write_timer_app_bundle, "a study timer", node_paths(r / "timer")},
      {"contact", write_contact_site_bundle, "a site with a contact form backend", node_paths(r / "site")},
      {"fastapi", write_fastapi_app_bundle, "fastapi /api/health",
       {(r / "api/app.py").string(), (r / "api/index.html").string()}},
  };
  for (const Case& c : cases) {
    Paths written;
    const BundleOutcome out = c.write(c.request, c.paths, written);
    ASSERT_TRUE(out.ok) << c.name << ": " << out.message;
    for (const std::string& p : written) {
      ProcessSpec spec;
      if (p.ends_with(".js")) {
        spec.program = "node";
        spec.args = {"--check", p};
      } else if (p.ends_with(".py")) {
        spec.program = "python3";
        spec.args = {"-m", "py_compile", p};
        spec.env["PYTHONPYCACHEPREFIX"] = (r / "pycache").string();
      } else {
        continue;
      }
      spec.time_limit = std::chrono::seconds(30);
      auto ran = run_process(spec);
      ASSERT_TRUE(ran) << ran.error().message;
      EXPECT_EQ(ran->exit_code, 0) << p << "\n" << ran->err;
    }
  }
}

// The run checks the written scripts with node: a script that does not parse fails the bundle,
// and a machine without node says so instead of claiming a check.
TEST(AppBundleScripts, NodeChecksEveryWrittenScript) {
  TempDir dir;
  Paths written;
  ASSERT_TRUE(write_notes_app_bundle("a notes app", node_paths(dir.path() / "n"), written).ok);
  MapEnv env;
  env.set("PATH", "/usr/local/bin:/usr/bin:/bin");
  ScriptCheck good = check_bundle_scripts(written, env);
  EXPECT_EQ(good.failure, std::nullopt);
  EXPECT_EQ(good.note, std::nullopt);
  const fs::path broken = dir.path() / "n/public/app.js";
  std::ofstream(broken, std::ios::trunc) << "function (\n";
  const ScriptCheck bad = check_bundle_scripts(written, env);
  ASSERT_TRUE(bad.failure.has_value());
  EXPECT_TRUE(bad.failure->starts_with("JavaScript syntax check failed for " + broken.string() + ": ")) << *bad.failure;
  MapEnv bare;
  bare.set("PATH", (dir.path() / "empty").string());
  const ScriptCheck unchecked = check_bundle_scripts(written, bare);
  EXPECT_EQ(unchecked.failure, std::nullopt);
  EXPECT_TRUE(unchecked.note.has_value());
}

}  // namespace
}  // namespace sivo::operator_::bundles
