// The incremental feature mode through the built node: a request carrying the marker, with the
// mode switched on, on a git checkout of the world-lab game, is carried out leaf by leaf in a
// detached worktree by the scripted lane's find-and-replace edits. Every landed leaf is a commit
// there and the person's checkout stays as it was; a leaf that cannot be landed twice ends the
// mode with the last good commit; with the switch or the marker missing the run goes its
// ordinary way.
#include <gtest/gtest.h>

#include <cstring>

#include "code_task_node.h"

namespace sivo::e2e {
namespace incremental_feature {

using namespace code_task;

constexpr const char* kTarget = "src/world-lab.source.js";
constexpr const char* kRequest = "[incremental-fps] Add first-person play to the world lab.";

constexpr const char* kGame =
    "const scene = new THREE.Scene();\n"
    "const camera = new THREE.PerspectiveCamera(70, 1, 0.1, 100);\n"
    "const player = { position: new THREE.Vector3(0, 0, 0) };\n"
    "const keys = {};\n"
    "const enemies = [];\n"
    "function startPlay() {\n"
    "  document.body.requestPointerLock();\n"
    "}\n"
    "function playTick(dt) {\n"
    "  camera.position.set(player.position.x, player.position.y + 5, player.position.z + 8);\n"
    "}\n";

struct LeafEdit {
  const char* id;
  std::string old_string;
  std::string new_string;
};

// One right edit per leaf, in the leaves' order.
const std::vector<LeafEdit>& right_edits() {
  static const std::vector<LeafEdit> edits = {
      {"fp-state", "function startPlay() {",
       "let firstPerson=true;\nlet fpYaw=0, fpPitch=0;\nfunction startPlay() {"},
      {"fp-camera",
       "  camera.position.set(player.position.x, player.position.y + 5, player.position.z + 8);\n",
       "  if (firstPerson) {\n    camera.position.set(player.position.x, player.position.y + 1.6, "
       "player.position.z);\n"
       "    camera.rotation.set(fpPitch, fpYaw, 0);\n  } else {\n"
       "    camera.position.set(player.position.x, player.position.y + 5, player.position.z + 8);\n  }\n"},
      {"fp-mouselook", "  document.body.requestPointerLock();\n",
       "  document.body.requestPointerLock();\n  document.addEventListener('mousemove', (e) => {\n"
       "    fpYaw -= e.movementX * 0.002;\n"
       "    fpPitch = Math.max(-1.5, Math.min(1.5, fpPitch - e.movementY * 0.002));\n  });\n"},
      {"fp-wasd", "function playTick(dt) {\n",
       "function playTick(dt) {\n  if (firstPerson) {\n    const f = (keys.w ? 1 : 0) - (keys.s ? 1 : 0);\n"
       "    player.position.x -= Math.sin(fpYaw) * f * dt;\n    player.position.z -= Math.cos(fpYaw) * f * "
       "dt;\n  }\n"},
      {"fp-shoot", "const enemies = [];\n",
       "const enemies = [];\ndocument.addEventListener('click', () => {\n  if (!firstPerson) return;\n"
       "  const ray = new THREE.Raycaster();\n  ray.setFromCamera({ x: 0, y: 0 }, camera);\n"
       "  const hit = ray.intersectObjects(enemies)[0];\n  if (hit) hit.object.userData.dead = true;\n});\n"},
      {"fp-crosshair", "const keys = {};\n",
       "const keys = {};\nconst crosshair = document.createElement('div');\ncrosshair.textContent = '+';\n"
       "document.body.appendChild(crosshair);\n"},
  };
  return edits;
}

json edits_turn(const std::vector<std::pair<std::string, std::string>>& edits) {
  json list = json::array();
  for (const auto& [from, to] : edits) list.push_back({{"old_string", from}, {"new_string", to}});
  return Lane::turn({}, "```json\n" + json{{"edits", list}}.dump() + "\n```");
}

std::string leaf_marker(const std::string& id) { return "LEAF [" + id + "]"; }
constexpr const char* kRetryMarker = "PREVIOUS ATTEMPT FAILED verification";

// The game after the first `n` right edits.
std::string game_after(size_t n) {
  std::string text = kGame;
  for (size_t i = 0; i < n; ++i) {
    const LeafEdit& e = right_edits()[i];
    text.replace(text.find(e.old_string), e.old_string.size(), e.new_string);
  }
  return text;
}

// The lane: the leaves it has a right edit for, each answered with it; `second_attempt` answers
// every retried leaf; any other leaf gets `wrong`.
std::unique_ptr<Lane> leaf_lane(size_t right, std::optional<json> wrong = std::nullopt,
                                std::optional<json> second_attempt = std::nullopt) {
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "{}")});
  lane->add_phase("about to start a task", {Lane::turn({}, R"({"understood":"add it","plan":["edit"]})")});
  lane->add_phase(kResearchMarker, {Lane::turn({}, "RESEARCH COMPLETE\n- nothing to read")});
  lane->answer_prompts_containing(kExecuteMarker, {"I could not finish."});
  // The first marker found wins: a retry is told apart before its leaf.
  if (second_attempt) lane->add_task_phase(kRetryMarker, {*second_attempt});
  for (size_t i = 0; i < right_edits().size(); ++i) {
    const LeafEdit& e = right_edits()[i];
    if (i < right)
      lane->add_task_phase(leaf_marker(e.id), {edits_turn({{e.old_string, e.new_string}})});
    else if (wrong)
      lane->add_task_phase(leaf_marker(e.id), {*wrong});
  }
  return lane;
}

const std::map<std::string, std::string> kModeOn = {{"SIVO_INCREMENTAL_FEATURE_FPS", "1"}};

// The person's checkout of the game, one commit.
fs::path game_repo(const fs::path& root) {
  const fs::path repo = root / "world-lab";
  write(repo / kTarget, kGame);
  write(repo / "index.html", "<script src=\"src/world-lab.source.js\"></script>\n");
  git(repo, {"init", "-q", "-b", "main"});
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "game"});
  return repo;
}

// What the lane was asked for each leaf, in order (the first user message of each request).
std::vector<std::string> leaf_requests(const Lane& lane) {
  std::vector<std::string> out;
  for (const json& body : lane.completions()) {
    const std::string text = body["messages"][0].value("content", "");
    if (text.find("LEAF [") != std::string::npos) out.push_back(text);
  }
  return out;
}

struct FeatureRun {
  json status;
  json result;
  std::vector<json> events;
  std::string log;
  fs::path worktree;
};

FeatureRun run_feature(CodeNode& n, const fs::path& repo) {
  const auto started = n.start("fps", kRequest, repo);
  EXPECT_EQ(started.first, 200) << started.second;
  FeatureRun r;
  r.status = n.wait_end("fps");
  r.result = r.status.value("result", json::object());
  r.events = n.finished_events(started.second.value("conversation_id", int64_t{0}));
  r.log = n.node->output();
  const json files = r.result.value("files_changed", json::array());
  if (files.size() == 1 && files[0].is_string()) {
    const std::string file = files[0].get<std::string>();
    if (file.ends_with(std::string("/") + kTarget))
      r.worktree = file.substr(0, file.size() - std::strlen(kTarget) - 1);
  }
  return r;
}

std::string subjects(const fs::path& dir) { return git_out(dir, "log --format=%s"); }

TEST(OperatorIncrementalFeature, EveryLeafLandsAsACommitOfItsOwnInADetachedWorktree) {
  CodeNode n(leaf_lane(6), kModeOn);
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path repo = game_repo(n.work.path());
  const auto before = snapshot(repo);

  const FeatureRun r = run_feature(n, repo);

  EXPECT_EQ(r.result.value("status", ""), "done") << r.status << r.log;
  ASSERT_FALSE(r.worktree.empty()) << r.status;
  EXPECT_TRUE(r.worktree.filename().string().starts_with("feature-")) << r.worktree;
  EXPECT_EQ(r.result.value("summary", ""),
            "Incremental FPS feature: 6/6 leaves landed (worktree " + r.worktree.string() +
                ").\n- fp-state [green]\n- fp-camera [green]\n- fp-mouselook [green]\n- fp-wasd [green]\n"
                "- fp-shoot [green]\n- fp-crosshair [green]");
  EXPECT_EQ(r.result.value("iterations", 0), 6);
  EXPECT_TRUE(has_label(r.events, "Incremental feature mode: done")) << r.log;

  // Each leaf was asked once, of the run's model, with the file as the leaves before it left it.
  const std::vector<std::string> asked = leaf_requests(*n.lane);
  ASSERT_EQ(asked.size(), 6u) << r.log;
  for (size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE(right_edits()[i].id);
    EXPECT_NE(asked[i].find(leaf_marker(right_edits()[i].id) + ": In src/world-lab.source.js"),
              std::string::npos);
    EXPECT_NE(asked[i].find("FILE (src/world-lab.source.js):\n```js\n" + game_after(i) + "\n```"),
              std::string::npos)
        << asked[i];
    EXPECT_EQ(asked[i].find(kRetryMarker), std::string::npos);
  }
  for (const json& body : n.lane->completions())
    if (body["messages"][0].value("content", "").find("LEAF [") != std::string::npos) {
      EXPECT_EQ(body.value("model", ""), "scripted");
      EXPECT_EQ(body.value("max_tokens", 0), 4000);
    }
  // Nothing but the mode worked on the request, and it took the request at the run's start, before
  // the run settled a model of its own: no model choice, no starter breakdown, no execute turn.
  EXPECT_NE(r.log.find("[incremental_feature] FPS run: base=" + repo.string() + " target=" + kTarget +
                       " leaves=6 model=scripted"),
            std::string::npos)
      << r.log;
  EXPECT_EQ(r.log.find("[OperatorModelSelect]"), std::string::npos) << r.log;
  EXPECT_TRUE(n.lane->completions_containing("about to start a task").empty());
  EXPECT_TRUE(n.lane->completions_containing(kExecuteMarker).empty());

  // The worktree holds the six leaves as six commits over the person's HEAD, and nothing else.
  EXPECT_EQ(subjects(r.worktree),
            "feature leaf: fp-crosshair\nfeature leaf: fp-shoot\nfeature leaf: fp-wasd\nfeature leaf: "
            "fp-mouselook\nfeature leaf: fp-camera\nfeature leaf: fp-state\ngame\n");
  EXPECT_EQ(git_out(r.worktree, "status --porcelain"), "");
  EXPECT_EQ(read_file_bytes(r.worktree / kTarget), game_after(6));
  EXPECT_EQ(git_out(r.worktree, "log -1 --format=%an"), "Sivo Operator\n");
  EXPECT_NE(git_out(repo, "worktree list --porcelain").find("worktree " + r.worktree.string() + "\nHEAD "),
            std::string::npos);
  // The person's checkout: the same files, history, branch and settings.
  EXPECT_EQ(snapshot(repo), before);
  EXPECT_EQ(subjects(repo), "game\n");
  EXPECT_EQ(git_out(repo, "rev-parse --abbrev-ref HEAD"), "main\n");
  EXPECT_EQ(git_out(repo, "config --local --get user.name"), "");
}

TEST(OperatorIncrementalFeature, ALeafThatCannotBeLandedTwiceShipsTheLastGoodCommit) {
  // fp-wasd's first edit leaves the script unparsable; its second names text the file lacks.
  const json breaks =
      edits_turn({{"function playTick(dt) {\n", "function playTick(dt) {\n  if (firstPerson) {\n"}});
  const json misses = edits_turn({{"function tick(dt) {", "function tick(dt) { move(); "}});
  CodeNode n(leaf_lane(3, breaks, misses), kModeOn);
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path repo = game_repo(n.work.path());
  const auto before = snapshot(repo);

  const FeatureRun r = run_feature(n, repo);

  EXPECT_EQ(r.result.value("status", ""), "partial") << r.status << r.log;
  ASSERT_FALSE(r.worktree.empty()) << r.status;
  EXPECT_EQ(r.result.value("summary", ""),
            "Incremental FPS feature: 3/4 leaves landed (worktree " + r.worktree.string() +
                ").\n- fp-state [green]\n- fp-camera [green]\n- fp-mouselook [green]\n- fp-wasd [failed]");
  EXPECT_EQ(r.result.value("iterations", 0), 4);
  EXPECT_TRUE(has_label(r.events, "Incremental feature mode: partial")) << r.log;

  // fp-wasd was tried twice, the second time told why the first failed; the leaves after it never.
  const std::vector<std::string> asked = leaf_requests(*n.lane);
  ASSERT_EQ(asked.size(), 5u) << r.log;
  EXPECT_NE(asked[3].find(leaf_marker("fp-wasd")), std::string::npos);
  EXPECT_NE(asked[4].find(leaf_marker("fp-wasd")), std::string::npos);
  EXPECT_NE(asked[4].find("Verifier output:\nnode --check failed:\nsrc/world-lab.source.js: line "),
            std::string::npos)
      << asked[4];
  // The second attempt was shown the file as the last commit has it: the broken edit was undone.
  EXPECT_NE(asked[4].find("```js\n" + game_after(3) + "\n```"), std::string::npos) << asked[4];
  for (const std::string& text : asked) {
    EXPECT_EQ(text.find(leaf_marker("fp-shoot")), std::string::npos);
    EXPECT_EQ(text.find(leaf_marker("fp-crosshair")), std::string::npos);
  }
  EXPECT_NE(
      r.log.find("[incremental_feature] leaf fp-wasd attempt 2 not landed: executor error: ERROR: old_string "
                 "not found"),
      std::string::npos)
      << r.log;
  EXPECT_NE(r.log.find("[incremental_feature] leaf fp-wasd could not be landed after 2 attempt(s); shipping "
                       "last-good (3 green)"),
            std::string::npos)
      << r.log;

  // What ships is the third leaf's commit, clean; the person's checkout is untouched.
  EXPECT_EQ(subjects(r.worktree),
            "feature leaf: fp-mouselook\nfeature leaf: fp-camera\nfeature leaf: fp-state\ngame\n");
  EXPECT_EQ(git_out(r.worktree, "status --porcelain"), "");
  EXPECT_EQ(read_file_bytes(r.worktree / kTarget), game_after(3));
  EXPECT_EQ(snapshot(repo), before);
  EXPECT_EQ(subjects(repo), "game\n");
}

TEST(OperatorIncrementalFeature, WithoutTheSwitchOrTheMarkerTheRunGoesItsOrdinaryWay) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* request;
  };
  const std::vector<Case> cases = {
      {"marker without the switch", {}, kRequest},
      {"switch without the marker", kModeOn, "Add first-person play to the world lab."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodeNode n(leaf_lane(6), c.env);
    ASSERT_FALSE(n.owner.empty()) << n.node->output();
    const fs::path repo = game_repo(n.work.path());
    const auto started = n.start("plain", c.request, repo);
    ASSERT_EQ(started.first, 200) << started.second;
    // The run went past the mode's place in its start-up: its starter breakdown was asked for.
    wait_until([&] { return !n.lane->completions_containing("about to start a task").empty(); }, 60s);
    EXPECT_FALSE(n.lane->completions_containing("about to start a task").empty()) << n.node->output();
    EXPECT_TRUE(leaf_requests(*n.lane).empty());
    EXPECT_EQ(n.node->output().find("[incremental_feature]"), std::string::npos);
    EXPECT_EQ(git_out(repo, "worktree list --porcelain").find("feature-"), std::string::npos);
    (void)n.send("POST", "/api/operator/cancel", json{{"session_id", "plain"}}.dump());
  }
}

}  // namespace incremental_feature
}  // namespace sivo::e2e
