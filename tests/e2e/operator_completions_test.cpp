// Known code-change shapes finished by the node before its model is asked, through the built node
// with a scripted lane that counts what it is sent and the real interpreter in the sandbox: a rate
// changed across a project is rewritten only where it stands as a rate, a route the module lacks is
// added from the request's literal, and a change that does not verify is written back and left to
// the ordinary run.
#include <gtest/gtest.h>

#include "code_task_node.h"

namespace sivo::e2e {
namespace completions {

using namespace code_task;

constexpr const char* kFixMarker = "You fix or modify ONE existing source file";
constexpr const char* kRateLine =
    "Verified rate-change task complete: the workspace contains the new rate, no old-rate literal remains in a "
    "rate idiom, and touched rate files parse.";
constexpr const char* kRouteLine =
    "Verified route-contract task complete: the named route imports and returns the task's requested value.";

// A lane that answers whatever the run asks of it with nothing useful: an edit it shows is the
// node's own.
std::unique_ptr<Lane> idle_lane() {
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "{}")});
  lane->add_phase("about to start a task", {Lane::turn({}, R"({"understood":"change it","plan":["edit"]})")});
  lane->add_phase(kResearchMarker, {Lane::turn({}, "RESEARCH COMPLETE\n- nothing to read")});
  lane->answer_prompts_containing(kExecuteMarker, {"I could not finish."});
  return lane;
}

// The route path of a request ("/health") reads as a folder outside the project to the worktree
// isolation; these runs work in the project in place.
const std::map<std::string, std::string> kInPlace = {{"SIVO_OPERATOR_WORKTREE_ISOLATION", "off"}};

struct Ended {
  json status;
  std::vector<json> events;
  std::string log;
};

Ended run_task(CodeNode& n, const std::string& session, const std::string& task, const fs::path& dir) {
  const auto started = n.start(session, task, dir);
  EXPECT_EQ(started.first, 200) << started.second;
  Ended ended;
  ended.status = n.wait_end(session);
  ended.events = n.finished_events(started.second.value("conversation_id", int64_t{0}));
  ended.log = n.node->output();
  return ended;
}

bool lists(const json& status, const fs::path& file) {
  const json files = status["result"].value("files_changed", json::array());
  return std::ranges::find(files, json(file.string())) != files.end();
}

// Every request the lane was sent (the kernel's turns and the node's other calls) that carries
// `marker` in its messages.
std::vector<json> requests_with(const Lane& lane, const std::string& marker) {
  std::vector<json> found;
  for (const std::vector<json>& sent : {lane.completions(), lane.side_requests()})
    for (const json& body : sent)
      if (body.contains("messages") && body["messages"].dump().find(marker) != std::string::npos)
        found.push_back(body);
  return found;
}

// The model's work on the task: its execute turns and one-file fixes (the request read and the
// plan are not edits).
size_t edit_calls(const Lane& lane) {
  return requests_with(lane, kExecuteMarker).size() + requests_with(lane, kFixMarker).size();
}

constexpr const char* kPricing =
    "TAX_RATE = 0.07\nseparate_x = 0.07\n\n\ndef total(price):\n    return price * 1.07\n";
constexpr const char* kReport = "def over_limit(x):\n    return x > 0.07\n";

TEST(OperatorCompletions, ARateChangeIsRewrittenOnlyWhereItIsARateAndEndsTheRunWithoutTheModel) {
  CodeNode n(idle_lane(), kInPlace);
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path dir = n.work.path() / "shop";
  write(dir / "pricing.py", kPricing);
  write(dir / "report.py", kReport);
  write(dir / "notes.txt", "the tax rate is 0.07\n");

  const Ended e = run_task(n, "rate", "In pricing.py, change the tax rate from 7% to 8%.", dir);

  EXPECT_EQ(status_word(e.status), "done") << e.status << e.log;
  EXPECT_EQ(e.status["result"].value("summary", ""), kRateLine) << e.status;
  EXPECT_EQ(read_file_bytes(dir / "pricing.py"),
            "TAX_RATE = 0.08\nseparate_x = 0.07\n\n\ndef total(price):\n    return price * 1.08\n");
  // A comparison and a text file only hold the number; "rate" inside "separate" is no rate word.
  EXPECT_EQ(read_file_bytes(dir / "report.py"), kReport);
  EXPECT_EQ(read_file_bytes(dir / "notes.txt"), "the tax rate is 0.07\n");
  EXPECT_TRUE(lists(e.status, dir / "pricing.py")) << e.status;
  EXPECT_FALSE(lists(e.status, dir / "report.py")) << e.status;
  EXPECT_EQ(edit_calls(*n.lane), 0u) << e.log;
  EXPECT_TRUE(has_label(e.events, "Rate change: rewrote the 7% rate to 8% in 1 file(s) without the model.")) << e.log;
  // The completion took the request right after the first plan: the run never chose its model.
  EXPECT_EQ(e.log.find("[OperatorModelSelect]"), std::string::npos) << e.log;
}

TEST(OperatorCompletions, ARateChangeThatDoesNotVerifyIsWrittenBackAndTheRunGoesOn) {
  struct Case {
    const char* name;
    std::string pricing;  // what the model is shown afterwards, byte for byte
    bool rewritten;       // the completion rewrote it before writing it back
  };
  const std::vector<Case> cases = {
      // The rewrite lands but the module does not compile (the sandboxed py_compile says so).
      {"does not compile", "TAX_RATE = 0.07\n\n\ndef total(price:\n    return price * 1.07\n", true},
      // Nothing holds the old rate as a rate: there is nothing to verify.
      {"no rate literal", "threshold = 0.07\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodeNode n(idle_lane(), kInPlace);
    ASSERT_FALSE(n.owner.empty()) << n.node->output();
    const fs::path dir = n.work.path() / "shop";
    write(dir / "pricing.py", c.pricing);

    const Ended e = run_task(n, "rate", "In pricing.py, change the tax rate from 7% to 8%.", dir);

    EXPECT_NE(e.status["result"].value("summary", ""), kRateLine) << e.status;
    EXPECT_EQ(has_label(e.events, "Rate change from 7% to 8% did not verify; the project files were written back."),
              c.rewritten)
        << e.log;
    // The ordinary run took the request over: its one-file fix showed the model the file as the
    // person had it.
    const std::vector<json> fixes = requests_with(*n.lane, kFixMarker);
    ASSERT_FALSE(fixes.empty()) << e.log;
    const std::string shown = json(c.pricing).dump();
    EXPECT_NE(fixes.front()["messages"].dump().find(shown.substr(1, shown.size() - 2)), std::string::npos)
        << fixes.front().dump();
  }
}

// A tiny router: route(path) registers a handler, handle(path) calls it.
constexpr const char* kApp =
    "_routes = {}\n\n\ndef route(path):\n    def register(fn):\n        _routes[path] = fn\n        return fn\n"
    "    return register\n\n\ndef handle(path):\n    fn = _routes.get(path)\n    return fn() if fn else ('missing', "
    "404)\n";
constexpr const char* kHandlers = "from app import route\n\n\n@route('/ping')\ndef ping():\n    return ('pong', 200)\n";

TEST(OperatorCompletions, AMissingRouteHandlerIsAddedAndVerifiedBeforeTheModel) {
  CodeNode n(idle_lane(), kInPlace);
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path dir = n.work.path() / "svc";
  write(dir / "app.py", kApp);
  write(dir / "handlers.py", kHandlers);

  const Ended e = run_task(n, "route",
                           "In handlers.py add a route '/health' declared in handlers.py with @route so that "
                           "app.handle('/health') returns ('ok', 200)",
                           dir);

  EXPECT_EQ(status_word(e.status), "done") << e.status << e.log;
  EXPECT_EQ(e.status["result"].value("summary", ""), kRouteLine) << e.status;
  EXPECT_EQ(read_file_bytes(dir / "handlers.py"),
            std::string(kHandlers) + "\n@route(\"/health\")\ndef health():\n    return ('ok', 200)\n");
  EXPECT_EQ(read_file_bytes(dir / "app.py"), kApp);
  EXPECT_TRUE(lists(e.status, dir / "handlers.py")) << e.status;
  EXPECT_EQ(edit_calls(*n.lane), 0u) << e.log;
  EXPECT_TRUE(has_label(e.events, "Route contract verified: /health now returns ('ok', 200).")) << e.log;
}

}  // namespace completions
}  // namespace sivo::e2e
