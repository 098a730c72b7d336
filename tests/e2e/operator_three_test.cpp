// three.js in pages the node checks and ships, through the built binary with the system's Chromium
// (WebGL on SwiftShader) and a scripted operator lane: the node serves its pinned copies to any
// origin; a page that imports three and its orbit controls from public CDNs renders in the run's
// checks from those copies (nothing leaves the node: with the CDN host not recognised the same page
// cannot load them); a real-time 3D page whose authored build fails ships the particle world through
// the exit gate; a failed game, with the template switch set, ships the voxel scaffold, and where
// its play-test cannot run the run's closing card says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "existing_page.h"
#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Lane = operator_::testing::ScriptedOperatorLane;

constexpr const char* kModel = "scripted-operator.gguf";
constexpr const char* kPlanMarker = "planning how to build ONE file step by step";
constexpr const char* kStepMarker = "Return ONLY the exact, complete, current contents of";
constexpr const char* kDesignMarker = "You are an art director naming a 3D particle-cosmos website";

// A cube drawn with three 0.161.0 and orbited with its OrbitControls, both from public CDNs (the
// addon from another host and version: the node answers any version from its pin).
constexpr const char* kCdnCubePage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Orbit cube</title>
<style>html,body{margin:0;height:100%;background:#102030}canvas{display:block;width:100vw;height:100vh}</style>
</head><body>
<canvas id="view"></canvas>
<script type="importmap">{"imports":{"three":"https://cdn.jsdelivr.net/npm/three@0.161.0/build/three.module.js",
"three/addons/":"https://unpkg.com/three@0.160.0/examples/jsm/"}}</script>
<script type="module">
import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';
const canvas = document.getElementById('view');
const renderer = new THREE.WebGLRenderer({ canvas, preserveDrawingBuffer: true });
renderer.setSize(window.innerWidth, window.innerHeight, false);
const scene = new THREE.Scene();
scene.background = new THREE.Color('#27496d');
const camera = new THREE.PerspectiveCamera(60, window.innerWidth / window.innerHeight, 0.1, 100);
camera.position.set(3, 3, 5);
const controls = new OrbitControls(camera, canvas);
controls.enableDamping = true;
scene.add(new THREE.HemisphereLight('#ffffff', '#334455', 1.4));
const sun = new THREE.DirectionalLight('#ffffff', 2.2);
sun.position.set(5, 8, 3);
scene.add(sun);
const cube = new THREE.Mesh(new THREE.BoxGeometry(2.4, 2.4, 2.4), new THREE.MeshStandardMaterial({ color: '#ff8844' }));
scene.add(cube);
function frame() { cube.rotation.y += 0.01; controls.update(); renderer.render(scene, camera); requestAnimationFrame(frame); }
frame();
</script>
</body></html>
)";

json read_of(const char* makes, bool real_time_3d, const char* say) {
  return {{"makes", makes},
          {"interactive", true},
          {"changes_files", true},
          {"needs_tools", true},
          {"how_much", "feature"},
          {"real_time_3d", real_time_3d},
          {"keeps_moving_on_its_own", true},
          {"answerable_from_the_message_alone", false},
          {"say", say}};
}

struct ThreeJob {
  json done;
  fs::path data;
  std::string output;
  std::string labels;  // the run's op_thinking labels, one a line
};

// One operator job on a fresh node whose lane is scripted by `script`; `env` adds to the node's.
void run_three_job(const std::string& task, Lane& lane, const std::map<std::string, std::string>& more,
                   TempDir& work, ThreeJob& job) {
  job.data = work.path() / "data";
  const uint16_t port = free_port();
  auto env = operator_node_env(job.data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  for (const auto& [k, v] : more) env[k] = v;
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  const auto queued = n.call("POST", "/api/operator", tokens.owner, json{{"task", task}, {"model", kModel}}.dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = n.wait_job_end(queued.second, tokens.owner, 480s);
  job.output = node.output();
  ASSERT_TRUE(ended) << done << job.output;
  job.done = done;
  for (const auto& text : read_node_column(job.data / "sivora.db",
                                           "SELECT payload FROM operator_events WHERE conversation_id = " +
                                               std::to_string(done["conversation_id"].get<int64_t>()) +
                                               " ORDER BY id")) {
    const json e = json::parse(text, nullptr, false);
    if (e.is_object() && e.value("type", "") == "op_thinking") job.labels += e.value("label", "") + "\n";
  }
}

std::string shipped_page(const ThreeJob& job) {
  for (const auto& f : job.done.value("files_changed", json::array()))
    if (f.get<std::string>().ends_with(".html")) return read_file_bytes(f.get<std::string>());
  return {};
}

TEST(ThreeCopies, TheNodeServesItsPinnedCopiesToEveryOrigin) {
  TempDir work;
  const uint16_t port = free_port();
  Lane lane(kModel, {});
  auto env = operator_node_env(work.path() / "data", port, lane.port());
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  struct Case {
    std::string path;
    fs::path copy;  // empty: not served
  };
  const fs::path modules = fs::path(SIVO_SOURCE_DIR) / "node_modules";
  const std::vector<Case> cases = {
      {"/vendor/three/three@0.161.0/build/three.module.js", modules / "three/build/three.module.js"},
      {"/vendor/three/three@0.161.0/examples/jsm/controls/OrbitControls.js",
       modules / "three/examples/jsm/controls/OrbitControls.js"},
      {"/vendor/three/three@0.149.0/build/three.min.js", modules / "three-0.149/build/three.min.js"},
      {"/vendor/three/three@0.128.0/examples/js/controls/OrbitControls.js",
       modules / "three-0.128/examples/js/controls/OrbitControls.js"},
      {"/vendor/three/three@0.161.0/examples/jsm/libs/draco/draco_decoder.js", {}},
      {"/vendor/three/three@0.161.0/%2e%2e/%2e%2e/README.md", {}},
  };
  for (const Case& c : cases) {
    const auto reply = http_get(port, c.path, 10s);
    ASSERT_TRUE(reply) << c.path;
    if (c.copy.empty()) {
      EXPECT_EQ(reply->status, 404) << c.path;
      continue;
    }
    EXPECT_EQ(reply->status, 200) << c.path;
    EXPECT_EQ(reply->headers.count("access-control-allow-origin") ? reply->headers.at("access-control-allow-origin") : "", "*") << c.path;
    EXPECT_EQ(reply->body, read_file_bytes(c.copy)) << c.path;
  }
}

// The same page twice: with the node's recognised CDN hosts it renders from the copies and ships;
// with neither of its hosts recognised its modules are refused like any outside request and the
// page never draws.
TEST(OperatorThree, APageImportingThreeAndOrbitControlsFromCdnsRendersFromTheCopiesAlone) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    bool ships;
  };
  const std::vector<Row> rows = {
      {"the default hosts", {}, true},
      {"hosts that are not the page's", {{"SIVO_THREE_CDN_HOSTS", "cdn.other.test"}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir work;
    Lane lane(kModel,
              {Lane::turn({Lane::tool_call("w", "write_file", {{"path", "index.html"}, {"content", kCdnCubePage}})}),
               Lane::turn({Lane::tool_call("d", "task_complete", {{"summary", "Built index.html."}})})},
              read_of("web_page", true, "I built the cube."));
    std::map<std::string, std::string> env = row.env;
    env["SIVO_CLEAN_BUILD_MAX_ITERS"] = "2";
    ThreeJob job;
    // "from scratch only": a page that fails is not replaced by the particle world here.
    run_three_job("make an interactive 3D page index.html with an orange cube I can orbit, from scratch only", lane,
                  env, work, job);
    if (HasFatalFailure()) return;
    if (row.ships) {
      EXPECT_EQ(job.done["job_status"], "done") << job.done.dump() << job.output;
      EXPECT_NE(shipped_page(job).find("https://unpkg.com/three@0.160.0/examples/jsm/"), std::string::npos)
          << "the page keeps its CDN addresses";
    } else {
      EXPECT_NE(job.done["job_status"], "done") << job.done.dump() << job.output;
    }
  }
}

// Step by step (the clean build loop off), every step reply is cut off before </html>: the authored
// build fails, and the run ships its particle world, named by the lane's design reply.
TEST(OperatorThree, AFailedRealTime3DPageShipsTheParticleWorldThroughTheExitGate) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  Lane lane(kModel, {}, read_of("web_page", true, "I built the galaxy."));
  lane.answer_prompts_containing(kPlanMarker, {json{{"steps", {"Draw the galaxy", "Polish it"}}}.dump()});
  lane.answer_prompts_containing(kStepMarker, {"<!doctype html><html><body><script>const broken = 1;"});
  lane.answer_prompts_containing(
      kDesignMarker, {R"(Here you go: {"title":"AURORA","subtitle":"Northern Light Field","colorA":"#33ffaa",)"
                      R"("colorB":"#3388ff","colorC":"#ff66cc","form1":"Veil Spiral"} hope it fits)"});
  ThreeJob job;
  // The engine's page is heavy on a software renderer: its checks keep their full waits here, so a
  // loaded machine does not fail the exit gate of a page that works.
  run_three_job("make an interactive 3D galaxy page index.html with glowing particles", lane,
                {{"SIVO_CLEAN_BUILD_LOOP", "0"},
                 {"SIVO_TOOL_LOOP", "0"},
                 {"SIVO_RENDER_PROBE_SETTLE_MS", "4000"},
                 {"SIVO_BEHAVIOR_PROBE_SETTLE_MS", "2200"},
                 {"SIVO_BEHAVIOR_PROBE_FRESH_SETTLE_MS", "1400"},
                 {"SIVO_BEHAVIOR_PROBE_PLAY_PERCENT", "100"},
                 {"SIVO_PAGE_QUALITY_WAIT_PERCENT", "100"}},
                work, job);
  if (HasFatalFailure()) return;
  EXPECT_EQ(job.done["job_status"], "done") << job.done.dump() << job.output;
  EXPECT_NE(job.labels.find("Couldn't get working 3D by hand - using the verified engine so it still ships real, "
                            "working 3D."),
            std::string::npos)
      << job.labels;
  EXPECT_NE(job.labels.find("Building \"AURORA\" - GPU particles, bloom, ACES, live controls..."), std::string::npos)
      << job.labels;
  const std::string page = shipped_page(job);
  EXPECT_NE(page.find("<title>AURORA · Northern Light Field</title>"), std::string::npos);
  EXPECT_NE(page.find("https://cdn.jsdelivr.net/npm/three@0.161.0/build/three.module.js"), std::string::npos);
  EXPECT_NE(page.find("\"integrity\""), std::string::npos) << "the module build is pinned by its bytes";
  EXPECT_NE(job.done.dump().find("Built an interactive 3D website - \\\"AURORA: Northern Light Field\\\""),
            std::string::npos)
      << job.done.dump();
  EXPECT_EQ(lane.completions_containing(kDesignMarker).size(), 1u);
}

// The job of a 2D game whose every authored pass is cut off, with the template switch set (to "0"),
// built step by step; `more` adds to the node's settings.
void run_failed_game_job(std::map<std::string, std::string> more, TempDir& work, ThreeJob& job) {
  Lane lane(kModel, {}, read_of("game", false, "I built the game."));
  lane.answer_prompts_containing(kPlanMarker, {json{{"steps", {"Draw the board", "Add the rules"}}}.dump()});
  lane.answer_prompts_containing(kStepMarker, {"<!doctype html><html><body><canvas></canvas><script>let x = 1;"});
  // The scaffold's world is one chunk: every check plays it frame by frame on a software renderer,
  // which draws the full world at a few frames a second.
  more.insert({{"SIVO_CLEAN_BUILD_LOOP", "0"},
               {"SIVO_TOOL_LOOP", "0"},
               {"SIVO_ENABLE_PLAYABLE_GAME_TEMPLATE_FALLBACK", "0"},
               {"SIVO_GAME_SCAFFOLD_WORLD_RADIUS", "0"}});
  run_three_job("make a block building game index.html", lane, more, work, job);
}

// A 2D game whose every authored pass is cut off, with the template switch set (to "0", which counts as
// set): the run ships the voxel scaffold, whose own self-test the exit gate runs, and says it is
// not the model's game.
TEST(OperatorThree, AFailedGameWithTheTemplateSwitchShipsTheVoxelScaffold) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  ThreeJob job;
  run_failed_game_job({}, work, job);
  if (HasFatalFailure()) return;
  // The scaffold is held to the final play-test like any game: where the gameplay verifier cannot
  // play this WebGL page (a software renderer's screenshots time out), the run is "partial", says
  // the play-test could not run, and keeps the page.
  if (job.done.value("job_status", "") != "done") {
    EXPECT_EQ(job.done["job_status"], "partial") << job.done.dump() << job.output;
    EXPECT_NE(job.done.dump().find("play-test: could not run here - "), std::string::npos) << job.done.dump();
  }
  EXPECT_NE(job.labels.find("System fallback scaffold (model did not converge): writing labeled voxel-game "
                            "scaffold after authored attempts failed."),
            std::string::npos)
      << job.labels;
  const std::string report = job.done.dump();
  EXPECT_NE(report.find("This is NOT a model-authored game"), std::string::npos) << report;
  EXPECT_NE(report.find("Authored build failure before fallback: "), std::string::npos) << report;
  const std::string page = shipped_page(job);
  EXPECT_NE(page.find("<title>Voxel Field</title>"), std::string::npos);
  EXPECT_NE(page.find("window.__sivoSelfTest"), std::string::npos);
}

// The same failed game on a node whose browser cannot start the gameplay verifier (every other
// check opens the page as before): the scaffold ships through its own checks, the final play-test
// cannot run, and the run's closing card names the play-test as not confirmed instead of standing
// the page there as checked.
TEST(OperatorThree, AScaffoldWhosePlayTestCouldNotRunNamesItOnTheRunCard) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  // Chromium as it is, except for the gameplay verifier's script, for which it does not start.
  const fs::path browser = work.path() / "chromium";
  std::ofstream(browser) << "#!/bin/sh\n"
                            "case \"$(tr '\\000' ' ' < /proc/$PPID/cmdline)\" in *sivo_web_game_verify*)\n"
                            "  echo 'no display for this browser' >&2; exit 3;;\nesac\n"
                            "exec /usr/bin/chromium \"$@\"\n";
  fs::permissions(browser, fs::perms::owner_all);
  ThreeJob job;
  run_failed_game_job({{"SIVO_CHROMIUM_PATH", browser.string()}}, work, job);
  if (HasFatalFailure()) return;
  EXPECT_EQ(job.done["job_status"], "partial") << job.done.dump() << job.output;
  EXPECT_NE(job.done.dump().find("play-test: could not run here - "), std::string::npos) << job.done.dump();
  const std::vector<json> cards = stored_operator_events(job.data, "op_run_card");
  ASSERT_EQ(cards.size(), 1u) << job.output;
  const json& card = cards.front();
  EXPECT_EQ(card["status"], "partial") << card;
  EXPECT_EQ(card["files"], json::array({"index.html"})) << card;
  EXPECT_NE(std::ranges::find(card["checks"], json{{"label", "play-test"}, {"outcome", "not_confirmed"}, {"detail", ""}}),
            card["checks"].end())
      << card;
  EXPECT_NE(card.value("card", "").find("\n  [?] play-test"), std::string::npos) << card;
}

// A lit plane and box on the global THREE of the UMD build, loaded from a public CDN; `color` tells
// the two first-step candidates apart.
std::string umd_page(const std::string& src, const std::string& color) {
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Crystal garden</title>\n"
         "<style>html,body{margin:0;height:100%}canvas{display:block;width:100vw;height:100vh}</style></head>\n"
         "<body><canvas id=\"view\"></canvas>\n<script src=\"" + src + "\"></script>\n<script>\n"
         "const THREE = window.THREE;\n"
         "const canvas = document.getElementById('view');\n"
         "const renderer = new THREE.WebGLRenderer({ canvas, preserveDrawingBuffer: true });\n"
         "renderer.setSize(window.innerWidth, window.innerHeight, false);\n"
         "const scene = new THREE.Scene();\nscene.background = new THREE.Color('#35577d');\n"
         "const camera = new THREE.PerspectiveCamera(60, window.innerWidth / window.innerHeight, 0.1, 100);\n"
         "camera.position.set(0, 3, 6);\ncamera.lookAt(0, 0, 0);\n"
         "scene.add(new THREE.HemisphereLight('#ffffff', '#445566', 1.2));\n"
         "const sun = new THREE.DirectionalLight('#ffffff', 1.5);\nsun.position.set(3, 6, 2);\nscene.add(sun);\n"
         "const ground = new THREE.Mesh(new THREE.PlaneGeometry(12, 12), new THREE.MeshStandardMaterial({ color: "
         "'#4caf50' }));\nground.rotation.x = -Math.PI / 2;\nscene.add(ground);\n"
         "const box = new THREE.Mesh(new THREE.BoxGeometry(2, 2, 2), new THREE.MeshStandardMaterial({ color: '" +
         color + "' }));\nbox.position.y = 1;\nscene.add(box);\n"
         "function frame() { box.rotation.y += 0.01; renderer.render(scene, camera); requestAnimationFrame(frame); }\n"
         "frame();\n</script>\n</body></html>\n";
}

// Step by step, a real-time 3D page's first step is the UMD base scene: its prompts name the pinned
// build's CDN address with the copy's integrity, the page the lane writes loads the UMD build from a
// CDN (cdnjs spells it differently) and renders from the copy, and a second first step is asked for
// and compared.
TEST(OperatorThree, AStepByStep3DPageStartsOnTheUmdCopyAndWritesItsFirstStepTwice) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  constexpr const char* kAlternativeMarker = "Return ONLY the exact, complete contents of";
  TempDir work;
  Lane lane(kModel, {}, read_of("web_page", true, "I built the garden."));
  lane.answer_prompts_containing(kPlanMarker, {json{{"steps", {"Plant the garden", "Polish it"}}}.dump()});
  lane.answer_prompts_containing(
      kStepMarker, {umd_page("https://cdnjs.cloudflare.com/ajax/libs/three.js/r128/three.min.js", "#ff7043")});
  lane.answer_prompts_containing(kAlternativeMarker,
                                 {umd_page("https://cdn.jsdelivr.net/npm/three@0.149.0/build/three.min.js", "#ab47bc")});
  ThreeJob job;
  run_three_job(existing_page_task(draft_folder(work.path()), "an interactive 3D crystal garden page"), lane,
                {{"SIVO_CLEAN_BUILD_LOOP", "0"}}, work,
                job);
  if (HasFatalFailure()) return;
  EXPECT_NE(job.labels.find("✓ step 1/2 done ("), std::string::npos) << "the UMD page rendered\n" << job.labels;
  EXPECT_TRUE(job.labels.find("✓ best-of-2: kept the stronger step-1 foundation") != std::string::npos ||
              job.labels.find("✓ best-of-2: original step-1 foundation was better") != std::string::npos)
      << job.labels;
  const auto alternatives = lane.completions_containing(kAlternativeMarker);
  ASSERT_EQ(alternatives.size(), 1u);
  const json& alternative = alternatives[0];
  EXPECT_EQ(alternative.contains("temperature") ? alternative["temperature"] : alternative["options"]["temperature"],
            0.7);
  const auto steps = lane.completions_containing(kStepMarker);
  ASSERT_FALSE(steps.empty());
  const std::string first = steps.front().dump();
  const std::string umd = "https://cdn.jsdelivr.net/npm/three@0.149.0/build/three.min.js\\\" integrity=\\\"sha384-";
  EXPECT_NE(first.find("STEP-1 3D BASE RULE"), std::string::npos);
  EXPECT_NE(first.find(umd), std::string::npos) << first.substr(0, 2000);
  EXPECT_NE(first.find("Create the complete page with the minimal known-good 3D base only"), std::string::npos)
      << "the first step is the 3D base step, whatever the plan said";
}

}  // namespace
}  // namespace sivo::e2e
