// The checks after a code task's run, through the built node on a scripted model and the real
// interpreter in the sandbox: a route the run left out is added from the request's own literal
// and the run ends done with the verified line; a route value that is code runs nothing; a
// predicate that breaks the request's examples is re-driven and kept only when every example then
// holds, else its module is written back byte for byte.
#include <gtest/gtest.h>

#include "code_task_node.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace route_checks {

using namespace code_task;

constexpr const char* kFixMarker = "You fix or modify ONE existing source file";

std::string reply_call(const std::string& name, const json& args) {
  return "<tool_call>" + json{{"name", name}, {"args", args}}.dump() + "</tool_call>";
}

// The model writes what `writes` holds and then says it is done, without a completion call.
std::unique_ptr<Lane> writing_lane(const std::vector<std::pair<std::string, std::string>>& writes) {
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "{}")});
  lane->add_phase("about to start a task", {Lane::turn({}, R"({"understood":"write the module","plan":["write"]})")});
  lane->add_phase(kResearchMarker, {Lane::turn({}, "RESEARCH COMPLETE\n- nothing to read")});
  std::string calls;
  for (const auto& [path, content] : writes) calls += reply_call("write_file", {{"path", path}, {"content", content}});
  lane->answer_prompts_containing(kExecuteMarker, {calls, "I could not finish."});
  return lane;
}

// A tiny router: route(path) registers a handler, handle(path) calls it.
constexpr const char* kApp =
    "_routes = {}\n\n\ndef route(path):\n    def register(fn):\n        _routes[path] = fn\n        return fn\n"
    "    return register\n\n\ndef handle(path):\n    fn = _routes.get(path)\n    return fn() if fn else ('missing', "
    "404)\n";
constexpr const char* kHandlers = "from app import route\n\n\n@route('/ping')\ndef ping():\n    return ('pong', 200)\n";

fs::path make_project(const fs::path& root) {
  const fs::path dir = root / "svc";
  write(dir / "app.py", kApp);
  git(dir, {"init", "-q", "-b", "main"});
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "-m", "app"});
  return dir;
}

struct Ended {
  json status;
  std::vector<json> events;
};

// The route path of a request ("/health") reads as a folder outside the project to the worktree
// isolation, which would pause the run: these runs edit the project in place.
const std::map<std::string, std::string> kInPlace = {{"SIVO_OPERATOR_WORKTREE_ISOLATION", "off"}};

Ended run_task(CodeNode& n, const std::string& session, const std::string& task, const fs::path& dir) {
  const auto started = n.start(session, task, dir);
  EXPECT_EQ(started.first, 200) << started.second;
  Ended ended;
  ended.status = n.wait_end(session);
  ended.events = n.finished_events(started.second["conversation_id"]);
  return ended;
}

TEST(OperatorRouteChecks, AMissingRouteIsAddedFromTheRequestsLiteralAndTheRunEndsDone) {
  CodeNode n(writing_lane({{"handlers.py", kHandlers}}), kInPlace);
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path dir = make_project(n.work.path());
  const Ended ended = run_task(n, "route",
                               "Write handlers.py: add a route '/health' declared in handlers.py with @route so "
                               "that app.handle('/health') returns ('ok', 200)",
                               dir);
  const std::string log = n.node->output();
  EXPECT_EQ(status_word(ended.status), "done") << ended.status << log;
  // The run's floor finishes it once its named file exists and compiles; the contract, met, leaves
  // that status and summary as they are.
  // The run's text without its trailing line break, a blank line, the handler.
  EXPECT_EQ(read_file_bytes(dir / "handlers.py"),
            std::string(kHandlers) + "\n@route(\"/health\")\ndef health():\n    return ('ok', 200)\n");
  EXPECT_TRUE(has_label(ended.events, "Route contract missing: adding /health handler in handlers.py")) << log;
  EXPECT_TRUE(has_label(ended.events, "Route contract verified: /health now returns ('ok', 200).")) << log;
}

TEST(OperatorRouteChecks, AHandlerIsAddedOnlyWhenNoneExistsAndTakenBackWhenItDoesNotAnswer) {
  struct Case {
    const char* name;
    std::string handlers;  // as the run writes it; it stays so, byte for byte
    const char* label;     // the one route label the run shows; none when empty
  };
  const std::vector<Case> cases = {
      // The route is declared and answers another value: never touched.
      {"declared", std::string(kHandlers) + "\n\n@route('/health')\ndef health():\n    return ('ok', 201)\n", ""},
      // A function of the handler's name exists for another purpose.
      {"named", std::string(kHandlers) + "\n\ndef health():\n    return 'fine'\n", ""},
      // The module cannot be imported for another reason: the added handler does not answer either.
      {"unimportable", "import no_such_module_here\n" + std::string(kHandlers),
       "Route contract repair for /health reverted (verification did not pass)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodeNode n(writing_lane({{"handlers.py", c.handlers}}), kInPlace);
    ASSERT_FALSE(n.owner.empty()) << n.node->output();
    const fs::path dir = make_project(n.work.path());
    const Ended ended = run_task(n, c.name,
                                 "Write handlers.py: add a route '/health' declared in handlers.py with @route so "
                                 "that app.handle('/health') returns ('ok', 200)",
                                 dir);
    const std::string log = n.node->output();
    // The run's own floor may finish it (its named file exists and compiles); the contract never
    // lowers that, and its summary says the route was not shown to hold.
    EXPECT_NE(ended.status["result"].value("summary", "").find("Route contract for /health not shown to hold."),
              std::string::npos)
        << ended.status << log;
    EXPECT_EQ(read_file_bytes(dir / "handlers.py"), c.handlers) << log;
    EXPECT_FALSE(has_label(ended.events, "Route contract verified")) << log;
    if (*c.label)
      EXPECT_TRUE(has_label(ended.events, c.label)) << log;
    else
      EXPECT_FALSE(has_label(ended.events, "Route contract")) << log;
  }
}

TEST(OperatorRouteChecks, ARouteValueThatIsCodeRunsNothing) {
  CodeNode n(writing_lane({{"handlers.py", kHandlers}}), kInPlace);
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path dir = make_project(n.work.path());
  const Ended ended = run_task(n, "pwned",
                               "Write handlers.py: add a route '/x' declared in handlers.py with @route so that "
                               "app.handle('/x') returns (__import__('os').system('touch PWNED'), 1)",
                               dir);
  const std::string log = n.node->output();
  EXPECT_EQ(read_file_bytes(dir / "handlers.py"), kHandlers);
  EXPECT_FALSE(has_label(ended.events, "Route contract")) << log;
  EXPECT_NE(log.find("[Operator] route contract for \"/x\" not checked"), std::string::npos) << log;
  for (const auto& entry : fs::recursive_directory_iterator(n.work.path()))
    EXPECT_NE(entry.path().filename(), "PWNED") << entry.path();
}

constexpr const char* kLoose = "def is_code_ok(code):\n    return len(code) == 4\n";
constexpr const char* kPredicateTask =
    "Write checks.py with is_code_ok(code): it accepts 'AB12' and 'ZZ99' and rejects 'ab12' and 'A1'.";

TEST(OperatorRouteChecks, APredicateThatBreaksTheExamplesIsRepairedOnlyWhenEveryExampleHolds) {
  struct Case {
    const char* name;
    std::vector<std::string> repairs;  // the model's whole-file answers to the re-drives
    std::string kept;                  // checks.py afterwards
    const char* label;
  };
  const std::vector<Case> cases = {
      {"repaired",
       {"def is_code_ok(code):\n    return len(code) == 4 and code[:2].isupper() and code[2:].isdigit()\n"},
       "def is_code_ok(code):\n    return len(code) == 4 and code[:2].isupper() and code[2:].isdigit()\n",
       "Behavioral repair applied: predicate `is_code_ok` honors the spec's accept/reject examples now passes."},
      // Every answer still fails an example: the module is written back as the run left it.
      {"reverted",
       {"def is_code_ok(code):\n    return code.isupper()\n", "def is_code_ok(code):\n    return False\n"},
       kLoose,
       "Behavioral repair reverted (no net improvement) for predicate `is_code_ok` honors the spec's accept/reject "
       "examples."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lane = writing_lane({{"checks.py", kLoose}});
    lane->answer_prompts_containing(kFixMarker, c.repairs);
    CodeNode n(std::move(lane), kInPlace);
    ASSERT_FALSE(n.owner.empty()) << n.node->output();
    const fs::path dir = make_project(n.work.path());
    const Ended ended = run_task(n, c.name, kPredicateTask, dir);
    const std::string log = n.node->output();
    EXPECT_TRUE(has_label(ended.events, "Behavioral spec check failed (predicate `is_code_ok` honors the spec's "
                                        "accept/reject examples). Repairing checks.py."))
        << log;
    EXPECT_TRUE(has_label(ended.events, c.label)) << log;
    EXPECT_EQ(read_file_bytes(dir / "checks.py"), c.kept) << log;
  }
}

constexpr const char* kDataclassTask =
    "Add an `email` field to the User dataclass in models.py and include it in the dict produced by to_dict in "
    "serializers.py.";

TEST(OperatorRouteChecks, ADataclassModuleIsMendedBeforeItsChecksAndTheSerializerRepaired) {
  struct Case {
    const char* name;
    std::string models, serializers;   // as the run writes them
    std::vector<std::string> repairs;  // the model's answers to the re-drives
    std::string models_after, serializers_after;
    std::vector<std::string> labels;
  };
  const std::string head = "from dataclasses import dataclass\n\n\n@dataclass\nclass User:\n";
  const std::string fixed_dict = "def to_dict(u):\n    return {'name': u.name, 'email': u.email}\n";
  const std::vector<Case> cases = {
      // The field line is two blanks in (the module does not even import): it is put at the body's
      // indentation; the serializer leaves the field out and its re-drive adds it.
      {"reindented",
       head + "    name: str\n  email: str\n",
       "def to_dict(u):\n    return {'name': u.name}\n",
       {fixed_dict},
       head + "    name: str\n    email: str\n",
       fixed_dict,
       {"Normalized indentation for `email` in dataclass `User` before behavioral verification.",
        "Behavioral spec check failed (`to_dict` includes `email` in its output dict). Repairing serializers.py.",
        "Behavioral repair applied: `to_dict` includes `email` in its output dict now passes."}},
      // The serializer reads a field the class lacks: it is declared, and both checks then hold.
      {"declared",
       head + "    name: str\n",
       fixed_dict,
       {},
       head + "    email: str\n    name: str\n",
       fixed_dict,
       {"Restored dataclass fields read by `to_dict` before behavioral verification."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lane = writing_lane({{"models.py", c.models}, {"serializers.py", c.serializers}});
    if (!c.repairs.empty()) lane->answer_prompts_containing(kFixMarker, c.repairs);
    CodeNode n(std::move(lane), kInPlace);
    ASSERT_FALSE(n.owner.empty()) << n.node->output();
    const fs::path dir = make_project(n.work.path());
    const Ended ended = run_task(n, c.name, kDataclassTask, dir);
    const std::string log = n.node->output();
    for (const std::string& label : c.labels) EXPECT_TRUE(has_label(ended.events, label)) << label << "\n" << log;
    EXPECT_FALSE(has_label(ended.events, "Behavioral repair reverted")) << log;
    EXPECT_EQ(read_file_bytes(dir / "models.py"), c.models_after) << log;
    EXPECT_EQ(read_file_bytes(dir / "serializers.py"), c.serializers_after) << log;
  }
}

TEST(OperatorRouteChecks, ARepairThatBreaksACheckThatHeldIsTakenBack) {
  // One module holds the predicate and the serializer. The serializer's repair adds the field but
  // makes the predicate accept everything: the predicate held before, so the module goes back.
  const std::string users =
      "from dataclasses import dataclass\n\n\n@dataclass\nclass User:\n    name: str\n    email: str\n\n\n"
      "def is_valid_email(s):\n    return '@' in s\n\n\ndef to_dict(u):\n    return {'name': u.name}\n";
  std::string broken = users;
  broken.replace(broken.find("return '@' in s"), 15, "return True");
  broken.replace(broken.find("{'name': u.name}"), 16, "{'name': u.name, 'email': u.email}");
  auto lane = writing_lane({{"users.py", users}});
  lane->answer_prompts_containing(kFixMarker, {broken});
  const Lane& model = *lane;
  CodeNode n(std::move(lane), kInPlace);
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path dir = make_project(n.work.path());
  const Ended ended = run_task(n, "regression",
                               "In users.py, is_valid_email(s) accepts 'a@b.co' and rejects 'nope'. Add an `email` "
                               "field to the User dataclass and include it in the dict produced by to_dict.",
                               dir);
  const std::string log = n.node->output();
  EXPECT_TRUE(has_label(ended.events, "Behavioral spec check failed (`to_dict` includes `email` in its output dict). "
                                      "Repairing users.py."))
      << log;
  EXPECT_TRUE(has_label(ended.events,
                        "Behavioral repair reverted (no net improvement) for `to_dict` includes `email` in its output "
                        "dict."))
      << log;
  EXPECT_FALSE(has_label(ended.events, "Behavioral repair applied")) << log;
  EXPECT_EQ(read_file_bytes(dir / "users.py"), users) << log;
  // One re-drive, told what to change and what the probe saw.
  const auto asked = model.completions_containing(kFixMarker);
  ASSERT_FALSE(asked.empty()) << log;
  const std::string told = asked[0]["messages"].dump();
  EXPECT_NE(told.find("must include the `email` key in the dict it returns"), std::string::npos) << told;
  EXPECT_NE(told.find("Observed behavioral failure:"), std::string::npos) << told;
}

}  // namespace route_checks
}  // namespace sivo::e2e
