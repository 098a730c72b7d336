// The ship gate over real files and stand-in browser checks: the structural mode's backend, links,
// /api route, behaviour verdict and browser look, and the last play-test without a verified pass.
#include "operator/kernel/ship_gate_verdict.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"

namespace sivo::operator_::kernel {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using gates::ShipGateOutcome;

struct Gate {
  sivo::testing::TempDir dir;
  ShipGatePorts ports;
  size_t looks = 0, behaviours = 0, plays = 0, backends = 0;
  ShipPageLook look_result;
  ShipBehaviour behaviour_result;
  ShipPlayTest play_result;
  std::optional<std::string> backend_failure;

  Gate() {
    ports.look = [this](fs::path) -> asio::awaitable<ShipPageLook> {
      ++looks;
      co_return look_result;
    };
    ports.behaviour = [this](fs::path, bool) -> asio::awaitable<ShipBehaviour> {
      ++behaviours;
      co_return behaviour_result;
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
    return sivo::testing::run_awaitable(run_ship_gate(ports, artifact, verified));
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
    // every call to the server would fail.
    Gate g;
    const fs::path page = g.put("index.html", "<html><body><ul id=\"items\"></ul></body></html>");
    g.put("package.json", "{}");
    g.look_result.defects = {
        {"failed_request", "index.html", "http://localhost:3000/api/items did not load"}};
    EXPECT_EQ(g.run(page).status, "done");
    EXPECT_EQ(g.backends, 1u);
    EXPECT_EQ(g.looks, 0u);
  }
  {
    Gate g;
    EXPECT_EQ(g.run(g.put("main.rs", "fn main() {}")).status, "done");
    EXPECT_EQ(g.run(std::nullopt).status, "done");
    EXPECT_EQ(g.looks + g.behaviours + g.backends, 0u);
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
  EXPECT_EQ(g.behaviours, 0u);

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

TEST(ShipGateVerdict, APageWithABehaviourContractIsDecidedByTheBehaviourVerdict) {
  Gate g;
  const fs::path page = g.put("index.html", "<script>window.__sivoSelfTest = () => true;</script>");
  g.behaviour_result.failure = "adding an item does not show it";
  EXPECT_EQ(g.run(page).reason, "adding an item does not show it");
  g.behaviour_result = ShipBehaviour{.unavailable = true};
  const ShipGateOutcome unverified = g.run(page);
  EXPECT_EQ(unverified.reason, "behavior could not be verified at finalization (verifier unavailable)");
  EXPECT_FALSE(unverified.detail);
  g.behaviour_result = ShipBehaviour{};
  EXPECT_EQ(g.run(page).status, "done");
  EXPECT_EQ(g.looks, 0u) << "the browser look is not run for a page with a contract";
  // A game request asks for the verdict of any page.
  Gate game;
  game.ports.request_makes_game = true;
  game.run(game.put("index.html", "<canvas></canvas>"));
  EXPECT_EQ(game.behaviours, 1u);
  EXPECT_EQ(game.looks, 0u);
}

TEST(ShipGateVerdict, WithoutAVerifiedPassOnlyAGameThatPlaysShipsDone) {
  {
    Gate g;  // a tool, not a game
    const ShipGateOutcome out = g.run(g.put("index.html", "<p>tool</p>"), false);
    EXPECT_EQ(out.reason, "behaviour check: did not reach a verified pass");
    EXPECT_EQ(g.plays, 0u);
  }
  Gate g;
  g.ports.request_makes_game = true;
  const fs::path page = g.put("game.html", "<canvas></canvas>");
  g.play_result = ShipPlayTest{.passed = true};
  EXPECT_EQ(g.run(page, false).status, "done");
  g.play_result = ShipPlayTest{.report = "the gameplay verifier could not be set up: chromium did not start"};
  const ShipGateOutcome infra = g.run(page, false);
  EXPECT_EQ(infra.reason, "play-test: could not run on this machine");
  EXPECT_FALSE(infra.detail);
  g.play_result = ShipPlayTest{.report = ""};
  EXPECT_EQ(g.run(page, false).reason, "play-test: did not confirm it plays");
  EXPECT_EQ(g.run(std::nullopt, false).reason, "behaviour check: did not reach a verified pass");
}

}  // namespace
}  // namespace sivo::operator_::kernel
