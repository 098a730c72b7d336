// The ship gate over real files and stand-in browser checks: the structural mode's backend, links,
// /api route, behaviour verdict and browser look, and the last play-test without a verified pass.
#include "operator/kernel/ship_gate_verdict.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <tuple>
#include <vector>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "core/text.h"
#include "operator/testing/case_rows.h"
#include "operator/testing/scripted_kernel_ports.h"

namespace sivo::operator_::kernel {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using run_gates::ShipGateOutcome;

struct Gate {
  sivo::testing::TempDir dir;
  operator_::testing::ScriptedShipGate checks;
  operator_::testing::ShipGateScript& ports = checks.script;
  bool makes_game = false;  // the run's request read says it makes a game
  bool interaction = false;  // the request asks for an interaction
  size_t looks = 0, behaviors = 0, plays = 0, backends = 0;
  ShipPageLook look_result;
  ShipBehavior behavior_result;
  ShipPlayTest play_result;
  std::optional<std::string> backend_failure;
  std::vector<std::tuple<std::string, std::string, bool>> finalized;

  Gate() {
    ports.record_finalize = [this](std::string_view kind, const fs::path& page, bool ran) {
      finalized.emplace_back(std::string(kind), page.filename().string(), ran);
    };
    ports.look = [this](fs::path) -> asio::awaitable<ShipPageLook> {
      ++looks;
      co_return look_result;
    };
    ports.behavior = [this](fs::path, bool) -> asio::awaitable<ShipBehavior> {
      ++behaviors;
      co_return behavior_result;
    };
    ports.play_test = [this](fs::path) -> asio::awaitable<ShipPlayTest> {
      ++plays;
      co_return play_result;
    };
    ports.backend_check = [this](fs::path) -> asio::awaitable<std::optional<std::string>> {
      ++backends;
      co_return backend_failure;
    };
  }
  fs::path put(const std::string& name, const std::string& text) {
    const fs::path p = dir.path() / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p;
  }
  ShipGateOutcome run(const std::optional<fs::path>& artifact, bool verified = true) {
    return sivo::testing::run_awaitable(run_ship_gate(checks, {.makes_game = makes_game, .interaction = interaction}, artifact, verified));
  }
};

TEST(ShipGateVerdict, StructuralModeChecksTheBackendLinksAndApiRoute) {
  {
    Gate g;
    const fs::path page = g.put("index.html", "<html><body>hi</body></html>");
    g.put("package.json", "{}");
    g.backend_failure = "GET / answered 500";
    const ShipGateOutcome out = g.run(page);
    EXPECT_EQ(out.status, "partial");
    EXPECT_EQ(out.reason, "backend: does not work yet - GET / answered 500");
  }
  {
    Gate g;
    const fs::path page = g.put("index.html", "<script>fetch('/api/items')</script>");
    g.put("style.css", "");
    EXPECT_EQ(g.run(page).reason.value_or("").find("The page calls a local /api route"), 0u);
    g.put("server.py", "");
    EXPECT_EQ(g.run(page).status, "done");
  }
  {
    // A page beside its own server that boots is not judged again alone from its file, where
    // every call to the server would fail; unlooked at, it ships partial, saying so.
    Gate g;
    const fs::path page = g.put("index.html", "<html><body><ul id=\"items\"></ul></body></html>");
    g.put("package.json", "{}");
    g.look_result.defects = {
        {"failed_request", "index.html", "http://localhost:3000/api/items did not load"}};
    const ShipGateOutcome out = g.run(page);
    EXPECT_EQ(out.status, "partial");
    EXPECT_EQ(out.reason, "page check: could not run here - the page needs its own server, which the look "
                          "does not start");
    EXPECT_FALSE(out.fault) << "a check that did not run is nothing for the model to mend";
    EXPECT_EQ(g.backends, 1u);
    EXPECT_EQ(g.looks, 0u);
  }
  {
    // A server entry with no package.json beside it is a server all the same.
    Gate g;
    const fs::path page = g.put("index.html", "<html><body><ul id=\"items\"></ul></body></html>");
    g.put("server.js", "require('http').createServer((q, r) => r.end('[]')).listen(3000);");
    const ShipGateOutcome out = g.run(page);
    EXPECT_EQ(out.status, "partial");
    EXPECT_EQ(out.reason, "page check: could not run here - the page needs its own server, which the look "
                          "does not start");
    EXPECT_EQ(g.looks, 0u);
  }
  {
    // A page's own script named like a server entry is no server: the page is looked at.
    Gate g;
    const fs::path page = g.put("index.html", "<html><body><script src=\"app.js\"></script></body></html>");
    g.put("app.js", "document.body.append('hi');");
    g.look_result.defects = {{"page_error", "app.js", "x is not defined"}};
    EXPECT_EQ(g.run(page).status, "partial");
    EXPECT_EQ(g.looks, 1u);
  }
  {
    Gate g;
    EXPECT_EQ(g.run(g.put("main.rs", "fn main() {}")).status, "done");
    EXPECT_EQ(g.run(std::nullopt).status, "done");
    EXPECT_EQ(g.looks + g.behaviors + g.backends, 0u);
  }
}

TEST(ShipGateVerdict, APlainPageIsLookedAtAndOnlyBlockingDefectsKeepItFromDone) {
  Gate g;
  const fs::path page = g.put("index.html", "<html><body><img src=\"x.png\"><p>hi</p></body></html>");
  g.look_result.defects = {{"image_broken", "the hero image", "it does not load"},
                           {"low_contrast", "the footer text", "2.1:1 against its background"}};
  const ShipGateOutcome out = g.run(page);
  EXPECT_EQ(out.status, "partial");
  EXPECT_EQ(out.reason,
            "I opened the page and looked at it: 1 thing(s) on it do not work (the hero image - it "
            "does not load). Fix those before this is done.");
  ASSERT_TRUE(out.detail);
  EXPECT_TRUE(
      out.detail->starts_with("I opened the finished page in a browser and looked at it, at desktop width "
                              "and at 390 px. It is not right yet:\n"));
  EXPECT_NE(out.detail->find("the footer text"), std::string::npos);
  EXPECT_EQ(g.behaviors, 0u);

  g.look_result.defects = {{"low_contrast", "the footer text", "2.1:1"}};
  const ShipGateOutcome minor = g.run(page);
  EXPECT_EQ(minor.status, "done");
  EXPECT_TRUE(minor.detail);

  g.look_result = ShipPageLook{.unavailable = "chromium is missing"};
  const ShipGateOutcome unchecked = g.run(page);
  EXPECT_EQ(unchecked.status, "partial");
  EXPECT_EQ(unchecked.reason, "page check: could not run here - chromium is missing");
  EXPECT_FALSE(unchecked.detail);
}

// A button that does nothing is a blemish on a page that asks for no interaction, and the request
// not done on one that does: the page ships partial, saying which control, for the model to mend.
TEST(ShipGateVerdict, ADeadButtonKeepsAPageFromDoneOnlyWhenTheRequestAsksForAnInteraction) {
  Gate g;
  const fs::path page = g.put("index.html", "<html><body><button id=\"count\">0</button></body></html>");
  g.look_result.defects = {{"dead_button", "button#count", "clicking it changes nothing"},
                           {"tap_target", "button#count", "30x20 px"}};
  EXPECT_EQ(g.run(page).status, "done") << "a page that asks for no interaction";
  g.interaction = true;
  const ShipGateOutcome out = g.run(page);
  EXPECT_EQ(out.status, "partial");
  EXPECT_EQ(out.reason,
            "I opened the page and looked at it: 1 thing(s) on it do not work (button#count - clicking it "
            "changes nothing). Fix those before this is done.");
  EXPECT_EQ(out.fault, out.reason) << "the dead control goes back to the model to mend";
  g.look_result.defects = {{"tap_target", "button#count", "30x20 px"}};
  EXPECT_EQ(g.run(page).status, "done") << "only the dead control blocks, not every blemish";

  struct Case {
    const char* request;
    Tristate interactive;
    const char* makes;
    bool interaction;
  };
  const Case cases[] = {
      {"Make a page with a button that counts clicks.", Tristate::unknown, "", true},
      {"a contact form for my bakery", Tristate::unknown, "web_page", true},
      {"make a snake game", Tristate::unknown, "game", true},
      {"a landing page for my bakery", Tristate::yes, "web_page", true},
      {"a landing page for my bakery", Tristate::unknown, "web_page", false},
      {"a page about my bakery's history", Tristate::no, "web_page", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const RequestRead read{.makes = c.makes, .interactive = c.interactive};
    EXPECT_EQ(ship_gate_ask(c.request, read).interaction, c.interaction);
    EXPECT_EQ(blocks_page_for("dead_button", ship_gate_ask(c.request, read)), c.interaction);
    EXPECT_TRUE(blocks_page_for("page_error", ship_gate_ask(c.request, read)));
  }
}

TEST(ShipGateVerdict, APageWithABehaviorContractIsDecidedByTheBehaviorVerdict) {
  Gate g;
  const fs::path page = g.put("index.html", "<script>window.__sivoSelfTest = () => true;</script>");
  g.behavior_result.failure = "adding an item does not show it";
  EXPECT_EQ(g.run(page).reason, "adding an item does not show it");
  g.behavior_result = ShipBehavior{.unavailable = true};
  const ShipGateOutcome unverified = g.run(page);
  EXPECT_EQ(unverified.reason, "behavior could not be verified at finalization (verifier unavailable)");
  EXPECT_FALSE(unverified.detail);
  g.behavior_result = ShipBehavior{};
  EXPECT_EQ(g.run(page).status, "done");
  EXPECT_EQ(g.looks, 0u) << "the browser look is not run for a page with a contract";
  // A game request asks for the verdict of any page.
  Gate game;
  game.makes_game = true;
  game.run(game.put("index.html", "<canvas></canvas>"));
  EXPECT_EQ(game.behaviors, 1u);
  EXPECT_EQ(game.looks, 0u);
}

// A node without browser checks: the plain gate passes over the behaviour verdict and the backend,
// but no page it could not look at ships done: a plain page is partial, unchecked, as a page beside
// its own server is (no check can open it without the server) and a game without a verified pass
// is (no play-test can show it plays). Only a page the run's finisher looks at after the gate is
// passed on.
TEST(ShipGateVerdict, WithoutBrowserChecksOnlyTheStructureDecides) {
  struct Case {
    const char* name;
    const char* file;
    const char* text;
    bool makes_game;
    bool verified;
    bool looked_at_after;  // the run's finisher looks at the page after the gate
    const char* status;
    const char* reason;  // "" for none
  };
  const Case cases[] = {
      {"plain page", "index.html", "<html><body><p>hi</p></body></html>", false, true, false, "partial",
       "page check: could not run here - no page-quality probe on this node"},
      {"plain page looked at after", "index.html", "<html><body><p>hi</p></body></html>", false, true, true,
       "done", ""},
      {"page with a contract", "index.html", "<script>window.__sivoState = () => ({});</script>", false, true,
       false, "done", ""},
      {"page beside a backend", "index.html", "<html><body>hi</body></html>", false, true, false, "partial",
       "page check: could not run here - the page needs its own server, which the look does not start"},
      {"page naming a missing file", "index.html", "<script src=\"missing.js\"></script>", false, true, false,
       "partial", nullptr},
      {"game on a node without a play-test", "game.html", "<canvas></canvas>", true, false, false, "partial",
       "play-test: could not run on this machine"},
      {"script file", "main.js", "console.log(1);", false, true, false, "done", ""},
  };
  struct LookedAtAfter final : ShipGateChecks {
    bool page_looked_at_after() const override { return true; }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sivo::testing::TempDir dir;
    const fs::path page = dir.path() / c.file;
    std::ofstream(page) << c.text;
    if (std::string_view(c.name) == "page beside a backend")
      std::ofstream(dir.path() / "package.json") << "{}";
    ShipGateChecks plain;
    LookedAtAfter after;
    ShipGateChecks& checks = c.looked_at_after ? after : plain;
    const ShipGateOutcome out =
        sivo::testing::run_awaitable(run_ship_gate(checks, {.makes_game = c.makes_game}, page, c.verified));
    EXPECT_EQ(out.status, c.status);
    if (c.reason == nullptr)
      EXPECT_TRUE(out.reason && !out.reason->empty());
    else if (*c.reason == '\0')
      EXPECT_FALSE(out.reason) << out.reason.value_or("");
    else
      EXPECT_EQ(out.reason, c.reason);
    if (std::string_view(c.status) == "partial" && c.reason && std::string_view(c.reason).starts_with("page check")) {
      EXPECT_FALSE(out.fault) << "a check that did not run is nothing for the model to mend";
    }
  }
}

TEST(ShipGateVerdict, WithoutAVerifiedPassOnlyAGameThatPlaysShipsDone) {
  {
    Gate g;  // a tool, not a game
    const ShipGateOutcome out = g.run(g.put("index.html", "<p>tool</p>"), false);
    EXPECT_EQ(out.reason, "behaviour check: did not reach a verified pass");
    EXPECT_EQ(g.plays, 0u);
  }
  Gate g;
  g.makes_game = true;
  const fs::path page = g.put("game.html", "<canvas></canvas>");
  const nlohmann::json played = {{"kind", "tool_result"},
                                 {"result", {{"ok", true}, {"observed_interaction", true}, {"errors", {}}}}};
  g.play_result = ShipPlayTest{.passed = true, .evidence = played};
  EXPECT_EQ(g.run(page, false).status, "done");
  EXPECT_TRUE(g.finalized.empty()) << "a play-test that passed records nothing";
  g.play_result = ShipPlayTest{.passed = true, .report = "gameplay verifier passed"};
  EXPECT_EQ(g.run(page, false).reason, "play-test: did not confirm it plays")
      << "the verifier's word without the run's evidence is no pass";
  ASSERT_EQ(g.finalized.size(), 1u);
  EXPECT_EQ(g.finalized[0], std::make_tuple(std::string("play-test"), std::string("game.html"), false));
  g.play_result = ShipPlayTest{.report = "the gameplay verifier could not be set up: chromium did not start"};
  const ShipGateOutcome infra = g.run(page, false);
  EXPECT_EQ(infra.reason, "play-test: could not run on this machine");
  EXPECT_FALSE(infra.detail);
  g.play_result = ShipPlayTest{.report = ""};
  EXPECT_EQ(g.run(page, false).reason, "play-test: did not confirm it plays");
  EXPECT_EQ(g.run(std::nullopt, false).reason, "behaviour check: did not reach a verified pass");
}

// The fault is what the gate found wrong in the artifact, which the kernel feeds back as a repair
// brief; a gate that reached no verdict, or whose check could not run, names none, so the run ships
// instead of being asked to mend what is not in the page.
TEST(ShipGateVerdict, TheFaultIsAFindingInTheArtifactNeverACheckThatCouldNotRun) {
  struct Case {
    std::string name;
    std::function<std::optional<fs::path>(Gate&)> stage;
    bool verified;
    bool fault;
  };
  const Case cases[] = {
      {"a tool without a verified pass", [](Gate& g) { return g.put("index.html", "<p>tool</p>"); }, false,
       false},
      {"a game whose play-test names a failure",
       [](Gate& g) {
         g.makes_game = true;
         g.play_result = ShipPlayTest{.report = "the bird never moved when Space was pressed"};
         return g.put("game.html", "<canvas></canvas>");
       },
       false, true},
      {"a game the play-test could not confirm plays",
       [](Gate& g) {
         g.makes_game = true;
         g.play_result = ShipPlayTest{.passed = true, .report = "gameplay verifier passed"};
         return g.put("game.html", "<canvas></canvas>");
       },
       false, false},
      {"a game whose play-test failed in coded lines",
       [](Gate& g) {
         g.makes_game = true;
         g.play_result =
             ShipPlayTest{.report = "instant_terminal: severity=hard; repair_hint=add a fixed tick"};
         return g.put("game.html", "<canvas></canvas>");
       },
       false, true},
      {"a game whose play-test could not start",
       [](Gate& g) {
         g.makes_game = true;
         g.play_result =
             ShipPlayTest{.report = "the gameplay verifier could not be set up: chromium did not start"};
         return g.put("game.html", "<canvas></canvas>");
       },
       false, false},
      {"a page linking a file never written",
       [](Gate& g) { return g.put("index.html", "<link rel=\"stylesheet\" href=\"style.css\"><p>hi</p>"); },
       true, true},
      {"a backend that does not boot",
       [](Gate& g) {
         g.put("package.json", "{}");
         g.backend_failure = "GET / answered 500";
         return g.put("index.html", "<p>hi</p>");
       },
       true, true},
      {"a page whose behaviour verdict fails",
       [](Gate& g) {
         g.behavior_result.failure = "clicking Add changed nothing";
         return g.put("index.html", "<script>window.__sivoSelfTest = () => false;</script>");
       },
       true, true},
      {"a page whose behaviour verifier is unavailable",
       [](Gate& g) {
         g.behavior_result.unavailable = true;
         return g.put("index.html", "<script>window.__sivoSelfTest = () => false;</script>");
       },
       true, false},
      {"a plain page with a broken image",
       [](Gate& g) {
         g.look_result.defects = {{"image_broken", "the hero image", "it does not load"}};
         return g.put("index.html", "<p>hi</p>");
       },
       true, true},
      {"a plain page the browser look could not open",
       [](Gate& g) {
         g.look_result.unavailable = "chromium did not start";
         return g.put("index.html", "<p>hi</p>");
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate g;
    const std::optional<fs::path> artifact = c.stage(g);
    const ShipGateOutcome out = g.run(artifact, c.verified);
    EXPECT_EQ(out.status, "partial");
    // A play-test's coded lines, which its reason cannot name, come back with the fault.
    const std::string report(text::trim(g.play_result.report));
    const bool coded = out.reason == "play-test: did not confirm it plays";
    if (c.fault)
      EXPECT_EQ(out.fault, coded ? *out.reason + "\nWhat the play-test saw: " + report : *out.reason);
    else
      EXPECT_FALSE(out.fault) << *out.fault;
  }
}

TEST(ShipGateVerdict, RecordedPlayTestEvidenceIsAPassOnlyWhenTheGamePlayedWithoutErrors) {
  using nlohmann::json;
  const testing::Row<json, bool> cases[] = {
      {{{"result", {{"ok", true}, {"observed_interaction", true}}}}, true},
      {{{"ok", true}, {"observed_interaction", true}, {"errors", "none"}}, true},  // not a list
      {{{"result", {{"ok", true}, {"observed_interaction", true}, {"errors", {"TypeError: x"}}}}}, false},
      {{{"result", {{"ok", true}, {"observed_interaction", false}}}}, false},
      {{{"result", {{"ok", "true"}, {"observed_interaction", true}}}}, false},  // a text is not true
      // A field under "result" wins over the top level's.
      {{{"ok", true}, {"observed_interaction", true}, {"result", {{"ok", false}}}}, false},
      {{{"result", {{"observed_interaction", true}}}, {"ok", true}}, true},
      {json::object(), false},
      {json::array(), false},
  };
  testing::expect_rows(cases, [](const json& evidence) { return behavior_probe_passed(evidence); });
}

TEST(ShipGateVerdict, TheBrowserLookIsRecordedForTheRunsFinalisationWithWhetherItRan) {
  Gate g;
  const fs::path page = g.put("index.html", "<html><body><p>Real words about the shop.</p></body></html>");
  EXPECT_EQ(g.run(page).status, "done");
  g.look_result.unavailable = "chromium did not start";
  EXPECT_EQ(g.run(page).status, "partial");
  ASSERT_EQ(g.finalized.size(), 2u);
  EXPECT_EQ(g.finalized[0], std::make_tuple(std::string("page check"), std::string("index.html"), true));
  EXPECT_EQ(g.finalized[1], std::make_tuple(std::string("page check"), std::string("index.html"), false));
}

}  // namespace
}  // namespace sivo::operator_::kernel
