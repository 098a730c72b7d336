// The test-first gate: the properties read out of the model's reply (cut, capped, without
// repeats), the manifest named after the page's stem with its keys in order, and a kernel run
// that writes the manifest and hands the contract to the page check only when SIVO_TEST_FIRST is
// exactly "1".
#include "operator/kernel/test_first.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "operator/kernel/agent_kernel.h"
#include "operator/testing/kernel_run_kit.h"
#include "operator/testing/operator_fixtures.h"
#include "operator/testing/scripted_kernel_ports.h"

namespace sivo::operator_::kernel {
namespace test_first_tests {

namespace fs = std::filesystem;
using nlohmann::json;
namespace asio = boost::asio;

json reply_with(const std::string& content) {
  return {{"message", {{"role", "assistant"}, {"content", content}}}};
}

TEST(TestFirst, PropertiesAreCappedCutAndUnique) {
  const std::string long_one(161, 'a');
  const json props = json::array({"one", "two", "three", "four", "five", "six"});
  EXPECT_EQ(parse_acceptance_properties(reply_with("Here: " + json{{"properties", props}}.dump() + " ok")),
            (std::vector<std::string>{"one", "two", "three", "four", "five"}));
  const json mixed =
      json::array({long_one, "Clicking Add adds a row", "CLICKING ADD ADDS A ROW",
                   json{{"statement", "\"the total shows 3\""}}, json{{"text", "a timer runs"}}, 7});
  EXPECT_EQ(parse_acceptance_properties(reply_with(json{{"properties", mixed}}.dump())),
            (std::vector<std::string>{"Clicking Add adds a row", "the total shows 3", "a timer runs"}));
  EXPECT_TRUE(parse_acceptance_properties(reply_with("no json here")).empty());
  EXPECT_TRUE(parse_acceptance_properties(json::object()).empty());
}

TEST(TestFirst, TheManifestIsNamedAfterThePagesStem) {
  EXPECT_EQ(acceptance_manifest_path("/a/b/index.html"), fs::path("/a/b/index.acceptance.json"));
  EXPECT_EQ(acceptance_manifest_path("game.htm"), fs::path("./game.acceptance.json"));
  EXPECT_FALSE(acceptance_manifest_path("/a/b/"));
  sivo::testing::TempDir dir;
  const fs::path path = dir.path() / "index.acceptance.json";
  ASSERT_TRUE(write_acceptance_manifest(path, "a counter", {"clicking + shows 1"}));
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), R"({"task":"a counter","properties":[{"statement":"clicking + shows 1"}]})");
  const json body = acceptance_request_body("tiny-1b", "a counter", fs::path("C:\\x\\page.html"));
  EXPECT_EQ(body["tool_choice"], "none");
  EXPECT_NE(body["messages"][1]["content"].get<std::string>().find("Target artifact: C:\\x\\page.html"),
            std::string::npos);
  EXPECT_NE(acceptance_contract_text({"a", "b"}).find("\n  2. b\n"), std::string::npos);
}

// The manifest lies beside the person's page and is written as the file tools write: private,
// renamed over the old one, and never through a link that leads out of the page's folder.
TEST(TestFirst, TheManifestIsPrivateAndNeverWrittenThroughALinkOutOfItsFolder) {
  sivo::testing::TempDir dir;
  fs::create_directories(dir.path() / "site");
  fs::create_directories(dir.path() / "other");
  const fs::path outside = dir.path() / "other" / "notes.txt";
  std::ofstream(outside) << "keep";
  const fs::path linked = dir.path() / "site" / "index.acceptance.json";
  fs::create_symlink(outside, linked);
  EXPECT_FALSE(write_acceptance_manifest(linked, "a counter", {"clicking + shows 1"}));
  std::ifstream kept(outside);
  std::stringstream was;
  was << kept.rdbuf();
  EXPECT_EQ(was.str(), "keep");

  const fs::path path = dir.path() / "site" / "game.acceptance.json";
  ASSERT_TRUE(write_acceptance_manifest(path, "a game", {"pressing space jumps"}));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(write_acceptance_manifest(path, "a game", {"pressing space jumps", "the score shows"}));
  std::ifstream again(path);
  std::stringstream text;
  text << again.rdbuf();
  EXPECT_NE(text.str().find("the score shows"), std::string::npos) << "a second write replaces the first";
}

struct GateRun {
  sivo::testing::TempDir dir;
  MapEnv env;
  KernelPorts ports;
  operator_::testing::KernelScript& scripted = operator_::testing::script_kernel_ports(ports);
  std::vector<json> bodies;
  std::vector<std::string> checked_requests;
  std::string content = "<html><body>c</body></html>";  // the page the model writes
  fs::path page() const { return dir.path() / "site" / "index.html"; }
  GateRun() {
    ports.env = &env;
    scripted.call_model = [this](json body) -> asio::awaitable<Result<json>> {
      bodies.push_back(body);
      if (body.value("tool_choice", json()) == "none")
        co_return reply_with(R"({"properties":["clicking the button shows 1","the title reads Counter"]})");
      const size_t turn = bodies.size();
      const std::string name = turn <= 2 ? "write_file" : "task_complete";
      const json args = turn <= 2
                            ? json{{"path", page().string()}, {"content", content}}
                            : json{{"summary", "Counter page."}};
      co_return operator_::testing::tool_call_reply("c" + std::to_string(turn), name, args);
    };
    scripted.execute_tool = [](std::shared_ptr<RunContext> call_run, std::string tool,
                               json args) -> asio::awaitable<std::string> {
      if (tool == "write_file") operator_::testing::write_as_executor(*call_run, args);
      co_return "OK";
    };
    scripted.check_page = [this](fs::path, std::string request) -> asio::awaitable<PageCheckVerdict> {
      checked_requests.push_back(request);
      co_return PageCheckVerdict{.outcome = PageCheckVerdict::Outcome::passed};
    };
    // The node's browser look at the finished page, which finds nothing wrong.
    scripted.ship_checks.look = [](fs::path) -> asio::awaitable<ShipPageLook> { co_return ShipPageLook{}; };
  }
  KernelOutcome go(const std::string& model, const std::string& goal = "a counter page",
                   const std::optional<RequestRead>& read = std::nullopt) {
    auto run = make_run_context(kOwnerAccountId, goal);
    if (read) run->set_request_read(*read);
    run->events = std::make_shared<RunEventSender>(256);
    return sivo::testing::run_awaitable(run_agent_kernel(
        ports, KernelRequest{.run = run, .raw_goal = goal, .model = model, .primary_artifact = page()}));
  }
};

TEST(TestFirst, WithTheSwitchTheContractIsWrittenAndDrivenIntoThePageCheck) {
  GateRun g;
  g.env.set("SIVO_TEST_FIRST", "1");
  const KernelOutcome out = g.go("tiny-1b");
  EXPECT_EQ(out.status, "done") << out.text;
  const fs::path manifest = g.dir.path() / "site" / "index.acceptance.json";
  ASSERT_TRUE(fs::exists(manifest));
  EXPECT_FALSE(fs::exists(g.dir.path() / "site" / "index.html.acceptance.json"));
  EXPECT_NE(std::ranges::find(out.touched_files, manifest.string()), out.touched_files.end());
  ASSERT_GE(g.bodies.size(), 2u);
  EXPECT_NE(g.bodies[1]["messages"][1]["content"].get<std::string>().find("ACCEPTANCE CONTRACT"),
            std::string::npos);
  ASSERT_EQ(g.checked_requests.size(), 1u);
  EXPECT_NE(g.checked_requests[0].find("1. clicking the button shows 1"), std::string::npos);
}

TEST(TestFirst, OffUnlessExactlyOneAndOnlyForSmallModels) {
  struct Case {
    std::string value, model;
  };
  for (const Case& c : {Case{"true", "tiny-1b"}, Case{"1", "big-70b"}}) {
    GateRun g;
    g.env.set("SIVO_TEST_FIRST", c.value);
    g.go(c.model);
    for (const auto& b : g.bodies) EXPECT_NE(b.value("tool_choice", json()), "none") << c.value << c.model;
    EXPECT_FALSE(fs::exists(g.dir.path() / "site" / "index.acceptance.json"));
  }
}

// The drive is told the page is a game when the request read says so or when the page itself
// plays as a keyboard game (a canvas, key presses and releases and a frame loop); "a counter page"
// says not. The read alone decides, also for a request whose words name a file of a project.
TEST(TestFirst, TheDriveIsToldAGamePageIsAGame) {
  struct Case {
    const char* name;
    std::string content;
    bool is_game;
    std::string goal = "a counter page";
    std::optional<RequestRead> read = std::nullopt;
  };
  const Case cases[] = {
      {"counter", "<html><body>c</body></html>", false},
      {"keyboard game",
       "<html><body><canvas id=\"c\"></canvas><script>addEventListener('keydown', () => {});"
       "addEventListener('keyup', () => {}); requestAnimationFrame(() => {});</script></body></html>",
       true},
      {"canvas without keys", "<html><body><canvas></canvas><script>requestAnimationFrame(() => {});</script>",
       false},
      {"read says game", "<html><body>c</body></html>", true, "a snake game page in server/",
       RequestRead{.makes = "game"}},
  };
  for (const auto& c : cases) {
    GateRun g;
    g.env.set("SIVO_TEST_FIRST", "1");
    g.content = c.content;
    std::vector<AcceptanceDrive> drives;
    g.scripted.run_acceptance_verifier = [&](AcceptanceDrive d) -> asio::awaitable<AcceptanceVerdict> {
      drives.push_back(d);
      co_return AcceptanceVerdict{.outcome = AcceptanceVerdict::Outcome::passed};
    };
    g.go("tiny-1b", c.goal, c.read);
    ASSERT_FALSE(drives.empty()) << c.name;
    EXPECT_EQ(drives[0].is_game, c.is_game) << c.name;
  }
}

// A failure is accepted at the cap only when the same failure comes back from the fourth on.
TEST(TestFirst, AFailureIsAcceptedAtTheCapOnlyWhenItRepeats) {
  struct Case {
    uint32_t failures;
    bool repeats, accepted;
  };
  for (const Case& c : {Case{1, false, false}, Case{3, true, false}, Case{4, true, true},
                        Case{4, false, false}, Case{9, true, true}})
    EXPECT_EQ(acceptance_failure_at_cap(c.failures, c.repeats), c.accepted) << c.failures << c.repeats;
}

// The tool results the model was given, in order.
std::vector<std::string> results_of(const KernelOutcome& out) {
  std::vector<std::string> texts;
  for (const auto& m : out.transcript)
    if (m.contains("content") && m["content"].is_array())
      for (const auto& b : m["content"])
        if (b.is_object() && b.value("type", "") == "tool_result" && b["content"].is_string())
          texts.push_back(b["content"]);
  return texts;
}

// At completion the finished page is driven against the derived properties: a pass and a drive
// that cannot run are noted on the acceptance; a failure refuses the claim with its text (the cap
// that accepts a repeated one needs four failures in a run).
TEST(TestFirst, TheFinishedPageIsDrivenAgainstTheProperties) {
  struct Case {
    std::optional<AcceptanceVerdict> verdict;  // none: no verifier on the node
    std::string note;                          // of the acceptance; empty: refused
  };
  const AcceptanceVerdict failing{.outcome = AcceptanceVerdict::Outcome::failed,
                                  .text = "P1 failed: shows 0"};
  for (const Case& c : {Case{AcceptanceVerdict{.outcome = AcceptanceVerdict::Outcome::passed},
                             " test-first acceptance gate passed (2 properties)"},
                        Case{std::nullopt,
                             " (test-first acceptance check skipped - verifier unavailable: no browser "
                             "verifier on this node)"},
                        Case{failing, ""}}) {
    GateRun g;
    g.env.set("SIVO_TEST_FIRST", "1");
    g.env.set("SIVO_PLATEAU_V2", "0");
    // The model rewrites the page before each claim, so the run keeps making progress and every
    // claim is one of the model's, not a ship of a stalled run.
    size_t turn = 0;
    auto standing = g.scripted.call_model;
    g.scripted.call_model = [&, standing](json body) -> asio::awaitable<Result<json>> {
      if (body.value("tool_choice", json()) == "none") co_return co_await standing(body);
      g.bodies.push_back(body);
      ++turn;
      const bool write = turn % 2 == 1;
      const json args = write ? json{{"path", g.page().string()},
                                     {"content", "<html><body>c" + std::to_string(turn) + "</body></html>"}}
                              : json{{"summary", "Counter page."}};
      co_return json{{"message",
                      {{"role", "assistant"},
                       {"content", ""},
                       {"tool_calls", json::array({{{"id", "c" + std::to_string(turn)},
                                                    {"type", "function"},
                                                    {"function",
                                                     {{"name", write ? "write_file" : "task_complete"},
                                                      {"arguments", args.dump()}}}}})}}}};
    };
    std::vector<AcceptanceDrive> drives;
    if (c.verdict)
      g.scripted.run_acceptance_verifier = [&](AcceptanceDrive d) -> asio::awaitable<AcceptanceVerdict> {
        drives.push_back(d);
        co_return *c.verdict;
      };
    const KernelOutcome out = g.go("tiny-1b");
    const std::vector<std::string> results = results_of(out);
    const auto refused = std::ranges::count_if(results, [](const std::string& r) {
      return r.starts_with(
          "NOT DONE YET - test-first acceptance check FAILED: P1 failed: shows 0. The page will be driven");
    });
    const auto accepted =
        std::ranges::count_if(results, [](const std::string& r) { return r.starts_with("ACCEPTED"); });
    if (c.note.empty()) {
      // Every drive refuses its claim until the same failure comes a fourth time, which the cap
      // accepts with it as a caveat; a failing page is never shipped as a stalled run's finish.
      ASSERT_FALSE(drives.empty());
      EXPECT_EQ(static_cast<size_t>(refused), std::min<size_t>(drives.size(), 3)) << "refused drives";
      EXPECT_EQ(static_cast<size_t>(accepted), drives.size() > 3 ? 1u : 0u);
      if (drives.size() > 3) {
        EXPECT_NE(results.back().find("test-first acceptance check repeatedly reported: P1 failed: shows 0"),
                  std::string::npos)
            << results.back();
      }
    } else {
      EXPECT_EQ(refused, 0);
      EXPECT_NE(std::ranges::find(results, "ACCEPTED: goal complete (light check passed)." + c.note),
                results.end())
          << c.note << "\n"
          << (results.empty() ? "" : results.back());
    }
    if (!c.verdict) continue;
    ASSERT_FALSE(drives.empty());
    EXPECT_EQ(drives[0].page, g.page());
    EXPECT_EQ(drives[0].page_text, "<html><body>c1</body></html>");
    EXPECT_EQ(
        drives[0].manifest,
        "\n\nMANDATORY ACCEPTANCE PROPERTIES — your verify.mjs MUST assert each of these by driving the live "
        "page (click/type/wait/read DOM text), and on failure print EXACTLY which numbered property failed "
        "and why, then process.exit(1):\n  P1. clicking the button shows 1\n  P2. the title reads Counter");
    // The first drive has nothing before it; a later one is told the failure before it and its number.
    EXPECT_EQ(drives[0].prior_failure, "");
    EXPECT_EQ(drives[0].attempt, 1);
    if (c.note.empty()) {
      ASSERT_GE(drives.size(), 2u);
      EXPECT_EQ(drives[1].prior_failure, "P1 failed: shows 0");
      EXPECT_EQ(drives[1].attempt, 2);
    }
  }
}

}  // namespace test_first_tests
}  // namespace sivo::operator_::kernel

namespace sivo::operator_::kernel {
namespace test_first_tests {

// The acceptance block numbers each property on its own line; no properties give no block, so a
// caller never asks a verifier to assert an empty list.
TEST(TestFirst, TheAcceptanceBlockListsEachPropertyAndIsEmptyWithoutAny) {
  EXPECT_EQ(acceptance_verifier_manifest({}), "");
  const std::string block = acceptance_verifier_manifest({"a", "b"});
  EXPECT_TRUE(block.starts_with("\n\nMANDATORY ACCEPTANCE PROPERTIES — ")) << block;
  EXPECT_TRUE(block.ends_with("process.exit(1):\n  P1. a\n  P2. b")) << block;
}

}  // namespace test_first_tests
}  // namespace sivo::operator_::kernel
