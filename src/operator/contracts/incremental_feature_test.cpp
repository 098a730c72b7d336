// The incremental feature mode on a real git checkout with a scripted model: what a reply's edits
// are read as, when the mode is on at all, and one run whose attempts fail each check in turn
// (a file outside the leaf changed, the time limit, a script that no longer parses) until a leaf
// cannot be landed and the last good commit ships.
#include "operator/contracts/incremental_feature.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "gitops/gitops.h"
#include "operator/contracts/contract_test_node.h"

namespace sivo::operator_::contracts {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sivo::testing::TempDir;
using testing::put;

json leaf_reply_with(const std::string& content) { return json{{"message", {{"content", content}}}}; }

json leaf_edits_reply(const std::vector<std::pair<std::string, std::string>>& edits) {
  json list = json::array();
  for (const auto& [from, to] : edits) list.push_back({{"old_string", from}, {"new_string", to}});
  return leaf_reply_with(json{{"edits", list}}.dump());
}

TEST(IncrementalFeature, AReplysEditsAreReadFromItsJsonWhereverTheModelPutIt) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::pair<std::string, std::string>> edits;  // expected, when it parses
    std::string failure;                                     // expected start of the failure text
  };
  std::string seven = R"({"edits":[)";
  for (int i = 0; i < 7; ++i)
    seven += (i ? "," : "") + fmt::format(R"({{"old_string":"o{}","new_string":"n{}"}})", i, i);
  seven += "]}";
  const std::vector<Case> cases = {
      {"fenced with prose",
       "Here you go:\n```json\n {\"edits\":[{\"old_string\":\"a\",\"new_string\":\"b\"}]}\n```\nDone.",
       {{"a", "b"}},
       ""},
      {"braces inside prose",
       "Sure. {\"edits\":[{\"old_string\":\"x = 1\",\"new_string\":\"x = 2\"}]} hope that helps",
       {{"x = 1", "x = 2"}},
       ""},
      {"the object is the edit", R"({"old_string":"a"})", {{"a", ""}}, ""},
      {"seven edits, five kept",
       seven,
       {{"o0", "n0"}, {"o1", "n1"}, {"o2", "n2"}, {"o3", "n3"}, {"o4", "n4"}},
       ""},
      {"empty", "  \n", {}, "empty model response"},
      {"not json", "I would change the camera.", {}, "model did not return valid JSON edits: "},
      {"no usable edit",
       R"({"edits":[{"old_string":""},{"new_string":"b"},3]})",
       {},
       "no edits parsed from model output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::vector<FindReplaceEdit>> parsed = parse_leaf_edits(leaf_reply_with(c.content));
    if (!c.failure.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_TRUE(parsed.error().message.starts_with(c.failure)) << parsed.error().message;
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message;
    std::vector<std::pair<std::string, std::string>> got;
    for (const FindReplaceEdit& e : *parsed) got.emplace_back(e.old_string, e.new_string);
    EXPECT_EQ(got, c.edits);
  }
  // What the model wrote is quoted, cut to its first 180 characters.
  const std::string prose(300, 'p');
  const auto refused = parse_leaf_edits(leaf_reply_with(prose));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.ends_with("; got: " + prose.substr(0, 180))) << refused.error().message;
}

TEST(IncrementalFeature, TheModeNeedsItsSwitchAndTheExactMarker) {
  struct Case {
    std::optional<std::string> value;
    std::string request;
    bool on;
  };
  const std::vector<Case> cases = {
      {"1", "[incremental-fps] add first-person play", true},
      {" TRUE ", "please [incremental-fps]", true},
      {"on", "[incremental-fps]", true},
      {"yes", "[incremental-fps]", true},
      {"0", "[incremental-fps]", false},
      {std::nullopt, "[incremental-fps]", false},
      {"1", "[INCREMENTAL-FPS] add first-person play", false},
      {"1", "add first-person play", false},
  };
  for (const Case& c : cases) {
    MapEnv env;
    if (c.value) env.set("SIVO_INCREMENTAL_FEATURE_FPS", *c.value);
    EXPECT_EQ(incremental_feature_requested(env, c.request), c.on)
        << c.value.value_or("unset") << " " << c.request;
  }
}

// The mode picks its model before the run settles one: the override, else the owner's
// operator_model setting, else the default; a blank name names nothing.
TEST(IncrementalFeature, ItsModelIsTheOverrideElseTheOperatorSettingElseTheDefault) {
  struct Case {
    std::optional<std::string> override_model, setting;
    std::string model;
  };
  const std::vector<Case> cases = {
      {" mine ", "theirs", "mine"}, {std::nullopt, " theirs ", "theirs"},
      {"  ", "theirs", "theirs"},   {std::nullopt, std::nullopt, "glm/glm-5.2"},
      {"", " ", "glm/glm-5.2"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(incremental_feature_model(c.override_model, c.setting), c.model)
        << c.override_model.value_or("none") << " / " << c.setting.value_or("none");
}

const gitops::GitCallOptions kLeafPerson{.identity = gitops::GitIdentity{"Person", "person@example.invalid"}};

constexpr const char* kLeafGame =
    "const scene = {};\nfunction startPlay() {\n  document.body.requestPointerLock();\n}\n"
    "function playTick(dt) {\n  camera.position.x += dt;\n}\n";

fs::path leaf_game_repo(const fs::path& dir, bool commit = true) {
  const fs::path repo = dir / "game";
  put(repo / std::string(kFeatureTarget), kLeafGame);
  put(repo / "README.md", "a game\n");
  EXPECT_TRUE(gitops::run_git_command(repo, {"init"}));
  if (commit) {
    EXPECT_TRUE(gitops::run_git_command(repo, {"add", "-A"}));
    EXPECT_TRUE(gitops::run_git_command(repo, {"commit", "-m", "game"}, kLeafPerson));
  }
  return repo;
}

// The model's side: each request answered by the script in order, with what it was sent kept.
struct ScriptedLeafModel {
  // The reply to the n-th request (0-based), given the worktree file it was shown; it may also
  // wait (to outlast the limit) or touch the worktree as a wayward executor would.
  std::function<boost::asio::awaitable<Result<json>>(size_t, const std::string& message)> answer;
  std::vector<json> sent;
};

// The node's side as the tests give it: the scripted model, the work done in place, the panel
// kept, never cancelled.
class LeafPorts final : public IncrementalFeaturePorts {
 public:
  LeafPorts(ScriptedLeafModel& model, std::vector<json>& events) : model_(model), events_(events) {}

  boost::asio::awaitable<Result<json>> call_model(json body) override {
    if (before_call) before_call();
    model_.sent.push_back(body);
    const std::string message = body["messages"][0]["content"].get<std::string>();
    auto answering = model_.answer(model_.sent.size() - 1, message);
    Result<json> reply = co_await std::move(answering);
    co_return reply;
  }
  boost::asio::awaitable<void> blocking(std::function<void()> work) override {
    work();
    co_return;
  }
  void emit(json e) override { events_.push_back(std::move(e)); }
  bool cancelled() override { return false; }

  // Run before each model request is handed to the script.
  std::function<void()> before_call;

 private:
  ScriptedLeafModel& model_;
  std::vector<json>& events_;
};

std::shared_ptr<LeafPorts> leaf_ports_for(ScriptedLeafModel& model, std::vector<json>& events) {
  return std::make_shared<LeafPorts>(model, events);
}

std::string leaf_git_text(const fs::path& dir, const std::vector<std::string>& args) {
  const gitops::GitResult ran = gitops::run_git_command(dir, args);
  return ran && ran->success ? std::string(text::trim(ran->stdout_text)) : std::string("git failed");
}

// The subjects of the checkout's history, newest first.
std::string leaf_git_subjects(const fs::path& dir) {
  const std::string log = leaf_git_text(dir, {"log", "--oneline"});
  std::string out;
  for (const std::string_view line : text::split_lines(log)) {
    const size_t blank = line.find(' ');
    out += (out.empty() ? "" : "\n") +
           std::string(blank == std::string_view::npos ? line : line.substr(blank + 1));
  }
  return out;
}

TEST(IncrementalFeature, EachCheckOfAnAttemptHoldsALeafBackAndTheLastGoodCommitShips) {
  TempDir dir;
  const fs::path repo = leaf_game_repo(dir.path());
  const std::string state_lines = "let firstPerson=true;\nlet fpYaw=0, fpPitch=0;\nfunction startPlay() {";
  fs::path worktree;
  ScriptedLeafModel model;
  model.answer = [&](size_t n, const std::string&) -> boost::asio::awaitable<Result<json>> {
    switch (n) {
      case 0:
        // fp-state, attempt 1: a right edit, but the executor also left a file beside it.
        put(worktree / "notes.txt", "scratch\n");
        co_return leaf_edits_reply({{"function startPlay() {", state_lines}});
      case 1:
        co_return leaf_edits_reply({{"function startPlay() {", state_lines}});
      case 2: {
        // fp-camera, attempt 1: the model does not answer within the limit.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(30));
        co_await timer.async_wait(boost::asio::use_awaitable);
        co_return leaf_edits_reply({{"camera.position.x += dt;", "camera.position.x += dt * 2;"}});
      }
      default:
        // fp-camera, attempt 2: an edit that leaves the script unparsable.
        co_return leaf_edits_reply(
            {{"  camera.position.x += dt;\n}", "  if (firstPerson) { camera.position.y = 1.6;\n}"}});
    }
  };
  std::vector<json> events;
  IncrementalFeatureRun in{.root = repo,
                           .model = "the-runs-model",
                           .worktree_base = dir.path() / "worktrees",
                           .leaf_limit = std::chrono::seconds(1)};
  std::shared_ptr<LeafPorts> ports = leaf_ports_for(model, events);
  // The worktree's name is the mode's own: the first request tells the test where it is.
  ports->before_call = [&] {
    if (worktree.empty())
      for (const auto& entry : fs::directory_iterator(dir.path() / "worktrees")) worktree = entry.path();
  };

  const OperatorResult result = sivo::testing::run_awaitable(run_incremental_feature(in, ports));

  ASSERT_FALSE(worktree.empty());
  EXPECT_TRUE(worktree.filename().string().starts_with("feature-")) << worktree;
  EXPECT_EQ(result.status, "partial") << result.summary;
  EXPECT_EQ(result.iterations, 2u);
  EXPECT_EQ(result.summary, "Incremental FPS feature: 1/2 leaves landed (worktree " + worktree.string() +
                                ").\n- fp-state [green]\n- fp-camera [failed]");
  EXPECT_EQ(result.files_changed,
            std::vector<std::string>{worktree.string() + "/" + std::string(kFeatureTarget)});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (json{{"type", "op_thinking"}, {"label", "Incremental feature mode: partial"}}));

  // Four requests: two per attempted leaf, each with the run's model and the Part's own body.
  ASSERT_EQ(model.sent.size(), 4u);
  for (const json& body : model.sent) {
    EXPECT_EQ(body.value("model", ""), "the-runs-model");
    EXPECT_EQ(body.value("max_tokens", 0), 4000);
    EXPECT_EQ(body.value("_telemetry_phase", ""), "minimal_leaf_edit");
    ASSERT_EQ(body["messages"].size(), 1u);
    EXPECT_EQ(body["messages"][0].value("role", ""), "user");
  }
  const auto shown = [&](size_t n) { return model.sent[n]["messages"][0]["content"].get<std::string>(); };
  EXPECT_NE(shown(0).find("LEAF [fp-state]: In src/world-lab.source.js add module-level"), std::string::npos);
  EXPECT_EQ(shown(0).find("PREVIOUS ATTEMPT FAILED"), std::string::npos);
  EXPECT_NE(
      shown(1).find("PREVIOUS ATTEMPT FAILED verification (your changes were already restored). Verifier "
                    "output:\nedit touched out-of-scope files: [\"notes.txt\"]\nRe-attempt the SAME leaf"),
      std::string::npos)
      << shown(1);
  // The second leaf is shown the file as the first leaf's commit left it.
  EXPECT_NE(
      shown(2).find("```js\n" + std::string(kLeafGame).replace(
                                    std::string(kLeafGame).find("function startPlay() {"), 22, state_lines)),
      std::string::npos)
      << shown(2);
  EXPECT_NE(
      shown(3).find("Verifier output:\nleaf stopped after 1s (executor still looping; checking for a landed "
                    "edit)\n"),
      std::string::npos)
      << shown(3);

  // The worktree holds the one landed leaf as a commit; the failed attempts left nothing behind.
  EXPECT_EQ(leaf_git_subjects(worktree), "feature leaf: fp-state\ngame");
  EXPECT_EQ(leaf_git_text(worktree, {"status", "--porcelain"}), "");
  EXPECT_FALSE(fs::exists(worktree / "notes.txt"));
  EXPECT_EQ(
      read_whole_file(worktree / std::string(kFeatureTarget)),
      std::string(kLeafGame).replace(std::string(kLeafGame).find("function startPlay() {"), 22, state_lines));
  // The person's checkout is as it was, on its own history.
  EXPECT_EQ(read_whole_file(repo / std::string(kFeatureTarget)), std::string(kLeafGame));
  EXPECT_EQ(leaf_git_subjects(repo), "game");
  EXPECT_EQ(leaf_git_text(repo, {"status", "--porcelain"}), "");
}

TEST(IncrementalFeature, ACheckoutWithoutACommitCannotGiveTheModeItsWorktree) {
  TempDir dir;
  const fs::path repo = leaf_game_repo(dir.path(), false);
  ASSERT_TRUE(incremental_feature_root_ready(repo));
  ScriptedLeafModel model;
  model.answer = [](size_t, const std::string&) -> boost::asio::awaitable<Result<json>> {
    co_return leaf_reply_with("{}");
  };
  std::vector<json> events;
  const IncrementalFeatureRun in{.root = repo, .model = "m", .worktree_base = dir.path() / "worktrees"};
  const OperatorResult result =
      sivo::testing::run_awaitable(run_incremental_feature(in, leaf_ports_for(model, events)));

  EXPECT_EQ(result.status, "error");
  EXPECT_TRUE(
      result.summary.starts_with("Incremental FPS feature failed to start: worktree add: git worktree add "
                                 "--detach " +
                                 (dir.path() / "worktrees").string() + "/feature-"))
      << result.summary;
  EXPECT_NE(result.summary.find(" HEAD failed: "), std::string::npos) << result.summary;
  EXPECT_TRUE(result.files_changed.empty());
  EXPECT_EQ(result.iterations, 0u);
  EXPECT_TRUE(model.sent.empty());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value("label", ""), "Incremental feature mode: error");
  // A worktree folder that cannot be made stops the mode before git is asked.
  const fs::path blocked = repo / "README.md" / "worktrees";
  const IncrementalFeatureRun unmade{.root = repo, .model = "m", .worktree_base = blocked};
  const OperatorResult refused =
      sivo::testing::run_awaitable(run_incremental_feature(unmade, leaf_ports_for(model, events)));
  EXPECT_EQ(refused.status, "error");
  EXPECT_TRUE(
      refused.summary.starts_with("Incremental FPS feature failed to start: " + blocked.string() + ": "))
      << refused.summary;
  EXPECT_TRUE(model.sent.empty());
  // A folder that is no checkout, or one without the game, is not the mode's at all.
  EXPECT_FALSE(incremental_feature_root_ready(dir.path()));
  fs::remove(repo / std::string(kFeatureTarget));
  EXPECT_FALSE(incremental_feature_root_ready(repo));
}

}  // namespace
}  // namespace sivo::operator_::contracts
