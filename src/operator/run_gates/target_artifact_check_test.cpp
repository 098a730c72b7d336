// The finished-artifact battery over stand-in checks: which checks a page, a game, a page in a
// Node project and a script get, the output assertion, and the backend failure's escalating words.
#include "operator/run_gates/target_artifact_check.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"

namespace sivo::operator_::run_gates {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Outcome = PageCheckVerdict::Outcome;

PageCheckVerdict failing(std::string text) {
  return {.outcome = Outcome::failed, .errors = {std::move(text)}};
}

// Records which check ran and answers from what the test set.
struct Battery {
  sivo::testing::TempDir dir;
  std::vector<std::string> ran;
  PageCheckVerdict render_says{.outcome = Outcome::passed};
  PageCheckVerdict play_says{.outcome = Outcome::passed};
  PageCheckVerdict behavior_says{.outcome = Outcome::passed};
  std::optional<std::string> code_report = "Syntax OK";
  std::optional<ScriptRunOutcome> script_says = ScriptRunOutcome{.out = ""};
  std::optional<ScriptRunRequest> script_run;
  std::optional<std::string> backend_says;
  std::optional<bool> canvas_seen;
  RepeatCounts repeats;
  // The checks a test takes away: they answer as a check that cannot run here.
  bool without_render = false;
  bool without_behavior = false;
  struct Ports : ArtifactCheckPorts {
    Battery& b;
    explicit Ports(Battery& battery) : b(battery) {}
    asio::awaitable<PageCheckVerdict> render(fs::path page, bool canvas) override {
      if (b.without_render) {
        auto plain = ArtifactCheckPorts::render(page, canvas);
        PageCheckVerdict verdict = co_await std::move(plain);
        co_return verdict;
      }
      b.ran.push_back("render");
      b.canvas_seen = canvas;
      co_return b.render_says;
    }
    asio::awaitable<PageCheckVerdict> playability(fs::path) override {
      b.ran.push_back("play");
      co_return b.play_says;
    }
    asio::awaitable<PageCheckVerdict> behavior(fs::path page, std::string request) override {
      if (b.without_behavior) {
        auto plain = ArtifactCheckPorts::behavior(page, request);
        PageCheckVerdict verdict = co_await std::move(plain);
        co_return verdict;
      }
      b.ran.push_back("behaviour");
      co_return b.behavior_says;
    }
    asio::awaitable<std::optional<std::string>> code_check(fs::path) override {
      b.ran.push_back("code");
      co_return b.code_report;
    }
    asio::awaitable<std::optional<ScriptRunOutcome>> run_script(ScriptRunRequest r) override {
      b.ran.push_back("script");
      b.script_run = r;
      co_return b.script_says;
    }
    asio::awaitable<std::optional<std::string>> backend_run_check(fs::path, bool full) override {
      b.ran.push_back(full ? "backend with its page" : "backend");
      co_return b.backend_says;
    }
  };
  Ports ports{*this};
  TargetArtifactChecks checks{.ports = ports, .repeats = &repeats};
  fs::path write(const std::string& name, const std::string& content) {
    const fs::path p = dir.path() / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p;
  }
  std::optional<std::string> check(const std::optional<fs::path>& target, const std::string& request) {
    return sivo::testing::run_awaitable(check_target_artifact(checks, target, request));
  }
};

constexpr const char* kKeyboardGame =
    "<canvas id=c></canvas><script>addEventListener('keydown',f);addEventListener('keyup',g);"
    "requestAnimationFrame(loop)</script>";

TEST(TargetArtifactCheck, EachKindOfArtifactGetsItsOwnChecks) {
  struct Case {
    const char* name;
    const char* file;
    const char* content;
    std::vector<std::string> ran;
  };
  const Case cases[] = {
      {"page", "site/index.html", "<button>0</button>", {"render", "behaviour", "backend"}},
      {"keyboard game", "game/index.html", kKeyboardGame, {"render", "play", "backend"}},
      {"script", "tool/hello.py", "print('hi')", {"code", "backend"}},
  };
  for (const auto& c : cases) {
    Battery b;
    EXPECT_EQ(b.check(b.write(c.file, c.content), "make it"), std::nullopt) << c.name;
    EXPECT_EQ(b.ran, c.ran) << c.name;
  }
  // A page beside a Node project is the backend's to show: no browser check of its own, the full
  // run loads it against the server; a script there asks only the light run.
  Battery node;
  node.write("app/package.json", "{}");
  EXPECT_EQ(node.check(node.write("app/index.html", "<p>x</p>"), "x"), std::nullopt);
  EXPECT_EQ(node.ran, std::vector<std::string>{"backend with its page"});
  Battery script;
  script.write("app/package.json", "{}");
  EXPECT_EQ(script.check(script.write("app/tool.py", "print('hi')"), "x"), std::nullopt);
  EXPECT_EQ(script.ran, (std::vector<std::string>{"code", "backend"}));
}

TEST(TargetArtifactCheck, TheFirstDefiniteFailureIsTheAnswer) {
  Battery missing;
  EXPECT_EQ(missing.check(missing.dir.path() / "index.html", "x"),
            "the target artifact " + (missing.dir.path() / "index.html").string() +
                " does not exist yet - write it before reporting done");
  EXPECT_TRUE(missing.ran.empty());

  Battery render;
  render.render_says = failing("Uncaught TypeError at line 3");
  EXPECT_EQ(render.check(render.write("index.html", "<canvas></canvas>"), "x"),
            "light render check failed (renders + no uncaught JS errors is the floor): Uncaught TypeError at "
            "line 3");
  EXPECT_EQ(render.canvas_seen, true);
  EXPECT_EQ(render.ran, std::vector<std::string>{"render"});

  Battery game;
  game.play_says = failing("the player never moved");
  EXPECT_EQ(game.check(game.write("index.html", kKeyboardGame), "x"),
            "playability check failed: the player never moved");

  Battery behavior;
  behavior.behavior_says = failing("the counter stayed at 0");
  EXPECT_EQ(
      behavior.check(behavior.write("index.html", "<button>"), "x"),
      "behavior check failed (the feature must actually work, not just render): the counter stayed at 0");

  Battery code;
  code.code_report = "✗ SyntaxError: invalid syntax (line 2)";
  const fs::path py = code.write("a.py", "def (:");
  EXPECT_EQ(code.check(py, "x"),
            "non-web code check did not pass for .py artifact " + py.string() +
                "; task_complete requires a positive syntax/compile result. Checker output:\n"
                "✗ SyntaxError: invalid syntax (line 2)");
}

TEST(TargetArtifactCheck, ChecksThatCannotRunNeverFail) {
  Battery b;
  b.without_render = true;
  b.without_behavior = true;
  b.render_says = failing("never asked");
  b.behavior_says.outcome = Outcome::not_run;
  EXPECT_EQ(b.check(b.write("index.html", "<p>"), "x"), std::nullopt);
  // No checker for the extension, and a page check that could not run.
  Battery none;
  none.code_report = std::nullopt;
  none.render_says.outcome = Outcome::not_run;
  EXPECT_EQ(none.check(none.write("notes.txt", "x"), "x"), std::nullopt);
  EXPECT_EQ(none.check(none.write("index.html", "x"), "x"), std::nullopt);
  EXPECT_EQ(none.check(std::nullopt, "x"), std::nullopt);
}

TEST(TargetArtifactCheck, AScriptMustPrintWhatTheRequestSays) {
  const std::string request = "Write hello.py that prints \"Hello\". Run it as `python3 hello.py --loud`.";
  Battery wrong;
  wrong.script_says = ScriptRunOutcome{.out = "hello\n"};
  const fs::path py = wrong.write("w/hello.py", "print('hello')");
  EXPECT_EQ(
      wrong.check(py, request),
      "output assertion failed: the task expects the script to print Hello, but running it printed: hello\n");
  ASSERT_TRUE(wrong.script_run);
  EXPECT_EQ(wrong.script_run->program, "python3");
  EXPECT_EQ(wrong.script_run->args, std::vector<std::string>{"--loud"});
  EXPECT_EQ(wrong.script_run->working_dir, py.parent_path());
  EXPECT_EQ(wrong.script_run->time_limit, std::chrono::milliseconds(5000));

  Battery right;
  right.script_says = ScriptRunOutcome{.out = "Hello\n"};
  EXPECT_EQ(right.check(right.write("hello.py", "print('Hello')"), request), std::nullopt);

  // Out of time, or never started: the assertion is skipped.
  Battery slow;
  slow.script_says = ScriptRunOutcome{.timed_out = true, .out = ""};
  EXPECT_EQ(slow.check(slow.write("run.sh", "sleep 9"), "run.sh prints \"ready\""), std::nullopt);
  EXPECT_EQ(slow.script_run->program, "bash");
  Battery absent;
  absent.script_says = std::nullopt;
  EXPECT_EQ(absent.check(absent.write("a.js", "x"), "a.js prints \"ok now\""), std::nullopt);

  // No stated output: the script is not run; a .js file in a Node project is not run either.
  Battery quiet;
  EXPECT_EQ(quiet.check(quiet.write("a.py", "x"), "make a.py"), std::nullopt);
  EXPECT_EQ(quiet.ran, (std::vector<std::string>{"code", "backend"}));
  Battery node;
  node.write("p/package.json", "{}");
  EXPECT_EQ(node.check(node.write("p/index.js", "x"), "index.js prints \"up\""), std::nullopt);
  EXPECT_FALSE(node.script_run);
}

TEST(TargetArtifactCheck, ARepeatedBackendFailureIsWordedMoreStronglyEachTime) {
  Battery b;
  b.backend_says = "GET / answered 500";
  const fs::path page = b.write("site/index.html", "<p>");
  const std::string request = "Build index.html and server.js and notes.md for the shop";
  const std::string head =
      "backend run-check failed (a backend must actually boot and answer HTTP, not just exist as source): "
      "GET / "
      "answered 500";
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(b.check(page, request).value_or(""));
  EXPECT_EQ(seen[0], head);
  EXPECT_TRUE(seen[1].starts_with(head + "\n\nNOTE: this is the SAME failure")) << seen[1];
  EXPECT_NE(seen[2].find("NOTE:"), std::string::npos);
  EXPECT_NE(seen[3].find("STOP: this identical failure has now been reported 4 times"), std::string::npos);
  // From the second time on the named files that are still missing come first (the page exists).
  EXPECT_EQ(seen[0].find("YIELD"), std::string::npos);
  EXPECT_NE(seen[1].find("YIELD: these named deliverables do not exist AT ALL yet: server.js, notes.md."),
            std::string::npos)
      << seen[1];
}

TEST(TargetArtifactCheck, AScaffoldPlaceholderGetsAConcreteFix) {
  struct Case {
    const char* request;
    const char* fix;
  };
  const Case cases[] = {
      {"An API with GET /api/items and POST /api/items/:id.",
       "CONCRETE FIX: in server.js, DELETE every line containing EXAMPLES and insert exactly these routes, "
       "then "
       "implement their bodies:\napp.get('/api/items', (req, res) => { /* implement per task */ });\n"
       "app.post('/api/items/:id', (req, res) => { /* implement per task */ });\n"},
      // An API path named without a method is a GET route.
      {"Keep the shelf at /api/todos",
       "CONCRETE FIX: in server.js, DELETE every line containing EXAMPLES and insert exactly these routes, "
       "then "
       "implement their bodies:\napp.get('/api/todos', (req, res) => { /* implement per task */ });\n"},
      {"A recipe app with a form",
       "CONCRETE FIX: in server.js use str_replace with old_string=\"/api/EXAMPLES\" "
       "new_string=\"/api/recipe\" (and "
       "EXAMPLES -> recipe everywhere else in that block), then uncomment the routes."},
      {"A shop", "CONCRETE FIX: open server.js, find every line containing the word EXAMPLES"},
  };
  for (const auto& c : cases) {
    const std::string message =
        backend_failure_message("route /api/EXAMPLES answered 404", 1, c.request, std::nullopt, {});
    EXPECT_NE(message.find(std::string("\n\n") + c.fix), std::string::npos) << message;
  }
  EXPECT_EQ(backend_failure_message("crashed", 1, "GET /x", std::nullopt, {}).find("CONCRETE"),
            std::string::npos);
}

TEST(TargetArtifactCheck, ReadsPageShapes) {
  EXPECT_TRUE(page_expects_canvas("<script>new THREE.Scene()</script>"));
  EXPECT_TRUE(page_expects_canvas("<CANVAS>"));
  EXPECT_FALSE(page_expects_canvas("<div>three</div>"));
  EXPECT_TRUE(is_keyboard_realtime_game(kKeyboardGame));
  // Keys without a drawing surface, or a canvas without a loop, are no real-time game.
  EXPECT_FALSE(is_keyboard_realtime_game("<p onkeydown onkeyup>requestAnimationFrame</p>"));
  EXPECT_FALSE(is_keyboard_realtime_game("<canvas> keydown keyup"));
  // Any canvas or 3D engine counts as the drawing surface, as the page checks read it.
  for (const char* engine : {"<script src=babylon.js></script>", "<script src=pixi.js></script>",
                             "<div id=c></div><script>el.getContext('2d')</script>"})
    EXPECT_TRUE(is_keyboard_realtime_game(std::string(engine) + " keydown keyup requestAnimationFrame")) << engine;
}

}  // namespace
}  // namespace sivo::operator_::run_gates
