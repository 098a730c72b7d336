// The model-directed build loop through the built binary (SIVO_CLEAN_BUILD_LOOP=0): "make an
// interactive click counter in index.html" posted to /api/operator, the scripted lane answering
// the loop's turns. Its first turn is held to write_file; the page it writes throws at load and
// Chromium's render check answers FAIL; the lane's str_replace mends the line, run_and_verify
// passes and the run is done, its later requests carrying no earlier page body. With three turns
// and no verification the run ends incomplete with the turn limit's words, and a lane that refuses
// the loop's requests with 401 ends the build after one request, not one per attempt. A picture
// the loop's model asks for without a path comes from the node's image route (the sd-server
// stand-in) and is placed beside the page under a name of its own; the model is told that path and
// embeds it. A page whose request needs pictures has them made before the loop's first turn and
// listed in the asset block of its requests; with no image runtime it stops before the loop.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using operator_::testing::ScriptedOperatorLane;

constexpr const char* kLaneModel = "scripted-operator.gguf";
constexpr const char* kLoopMarker = "building one browser artifact through a tiny tool loop";
constexpr const char* kTask = "make an interactive click counter in index.html";
// A line of the first page that no later request may carry.
constexpr const char* kBodyMarker = "counter-page-body-7f3a";
constexpr const char* kThrowLine = "    document.getElementById('no-such-element').textContent = 'ready';\n";

std::string counter_page(bool throws) {
  std::string page =
      "<!doctype html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>Click counter</title>\n<style>\n"
      "  /* " +
      std::string(kBodyMarker) +
      " */\n"
      "  body { font-family: sans-serif; margin: 2rem; background: #f4f6fb; color: #1d2433; }\n"
      "  main { max-width: 32rem; margin: 0 auto; text-align: center; }\n"
      "  h1 { font-size: 2rem; margin-bottom: 1rem; }\n"
      "  button { font-size: 1.25rem; padding: 0.75rem 1.5rem; border-radius: 0.5rem; border: none; }\n"
      "  #count { display: block; font-size: 3rem; margin: 1.5rem 0; }\n"
      "</style>\n</head>\n<body>\n<main>\n<h1>Click counter</h1>\n"
      "<span id=\"count\">0</span>\n"
      "<button id=\"add\" type=\"button\">Add one</button>\n"
      "<p>Every click adds one to the number above.</p>\n"
      "</main>\n<script>\n"
      "  let clicks = 0;\n"
      "  const shown = document.getElementById('count');\n"
      "  function show() {\n    shown.textContent = String(clicks);\n  }\n"
      "  document.getElementById('add').addEventListener('click', () => {\n    clicks += 1;\n    show();\n  "
      "});\n"
      "  function start() {\n";
  if (throws) page += kThrowLine;
  page += "    show();\n  }\n  start();\n</script>\n</body>\n</html>\n";
  return page;
}

json counter_read() {
  return {{"makes", "web_page"},
          {"interactive", true},
          {"changes_files", true},
          {"needs_tools", true},
          {"how_much", "feature"},
          {"answerable_from_the_message_alone", false},
          {"say", "I built the click counter."}};
}

json call(const std::string& id, const std::string& name, const json& args) {
  return ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(id, name, args)});
}

struct LoopJob {
  json done;
  fs::path data;
  std::string output;
  std::vector<json> loop_requests;
};

void run_loop_job(ScriptedOperatorLane& lane, const std::map<std::string, std::string>& extra_env,
                  TempDir& work, LoopJob& job) {
  job.data = work.path() / "data";
  // Room for the loop's whole conversation: a smaller context is trimmed by the node.
  lane.set_context_size(32768);
  const uint16_t port = free_port();
  auto env = operator_node_env(job.data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  env["SIVO_CLEAN_BUILD_LOOP"] = "0";
  for (const auto& [k, v] : extra_env) env[k] = v;
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  const auto queued =
      n.call("POST", "/api/operator", tokens.owner, json{{"task", kTask}, {"model", kLaneModel}}.dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = n.wait_job_end(queued.second, tokens.owner, 420s);
  job.output = node.output();
  ASSERT_TRUE(ended) << done << job.output;
  job.done = done;
  job.loop_requests = lane.completions_containing(kLoopMarker);
}

// The stored events of the run of the given type.
std::vector<json> stored_events(const LoopJob& job, const std::string& type) {
  std::vector<json> out;
  for (const auto& text :
       read_node_column(job.data / "sivora.db",
                        "SELECT payload FROM operator_events WHERE conversation_id = " +
                            std::to_string(job.done["conversation_id"].get<int64_t>()) + " ORDER BY id")) {
    const json e = json::parse(text, nullptr, false);
    if (e.is_object() && e.value("type", "") == type) out.push_back(e);
  }
  return out;
}

TEST(OperatorModelLoop,
     APageThatThrowsAtLoadFailsInChromiumAndItsFixPassesWithoutEarlierBodiesInLaterRequests) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  ScriptedOperatorLane lane(kLaneModel, {}, counter_read());
  lane.answer_turns_containing(
      kLoopMarker,
      {call("c1", "write_file", {{"path", "index.html"}, {"content", counter_page(true)}}),
       call("c2", "run_and_verify", json::object()),
       call("c3", "str_replace", {{"path", "index.html"}, {"old_string", kThrowLine}, {"new_string", ""}}),
       call("c4", "run_and_verify", json::object())});
  LoopJob job;
  run_loop_job(lane, {}, work, job);
  if (HasFatalFailure()) return;
  EXPECT_EQ(job.done["job_status"], "done") << job.done << job.output;
  const std::string summary = job.done.dump();
  EXPECT_NE(summary.find("Built index.html with the model-directed conversational build loop ("),
            std::string::npos)
      << summary;
  ASSERT_EQ(job.loop_requests.size(), 4u) << job.output;
  // Turn 1 may only write the page; later turns may call any tool.
  EXPECT_EQ(job.loop_requests[0]["tool_choice"].dump(),
            R"({"function":{"name":"write_file"},"type":"function"})");
  EXPECT_EQ(job.loop_requests[1]["tool_choice"], "required");
  // The first verification's answer, as the second and later requests carry it back.
  const std::string second = job.loop_requests[2].dump();
  EXPECT_NE(second.find("FAIL: run_and_verify criterion failed: browser render verification did not pass"),
            std::string::npos)
      << second;
  EXPECT_NE(job.loop_requests[3].dump().find("OK: str_replace applied to index.html"), std::string::npos);
  EXPECT_NE(job.loop_requests[0].dump().find(kTask), std::string::npos);
  for (size_t i = 1; i < job.loop_requests.size(); ++i) {
    const std::string sent = job.loop_requests[i].dump();
    const size_t at = sent.find(kBodyMarker);
    EXPECT_EQ(at, std::string::npos) << "request " << i << ": "
                                     << sent.substr(
                                            at == std::string::npos ? 0 : at - std::min<size_t>(at, 600),
                                            1200);
  }
  ASSERT_FALSE(job.done["files_changed"].empty()) << job.done;
  // The page on disk is the mended one: the line that threw is gone, the counter kept.
  const std::string built = read_file_bytes(job.done["files_changed"][0].get<std::string>());
  EXPECT_EQ(built.find("no-such-element"), std::string::npos) << built;
  EXPECT_NE(built.find("clicks += 1;"), std::string::npos) << built;
  std::vector<std::string> endings;
  for (const auto& e : stored_events(job, "op_run_finished"))
    if (e.value("scope", "") == "model_directed_build_loop") endings.push_back(e.value("status", ""));
  EXPECT_EQ(endings, (std::vector<std::string>{"done"}));
  // The page the first call wrote was previewed.
  EXPECT_FALSE(stored_events(job, "op_preview").empty()) << job.output;
  std::vector<std::string> verdicts;
  for (const auto& t : stored_events(job, "tool_result"))
    if (t.value("scope", "") == "model_directed_build_loop") verdicts.push_back(t.value("status", ""));
  EXPECT_EQ(verdicts, (std::vector<std::string>{"FAIL", "PASS"}));
}

TEST(OperatorModelLoop, ALoopThatNeverVerifiesEndsIncompleteAtItsTurnLimit) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  ScriptedOperatorLane lane(kLaneModel, {}, counter_read());
  lane.answer_turns_containing(
      kLoopMarker, {call("c1", "write_file", {{"path", "index.html"}, {"content", counter_page(false)}}),
                    call("c2", "read_file", {{"path", "index.html"}, {"first_line", 1}, {"last_line", 3}})});
  LoopJob job;
  run_loop_job(lane, {{"SIVO_BUILD_MAX_TURNS", "3"}, {"SIVO_BUILD_BEST_OF_N", "1"}}, work, job);
  if (HasFatalFailure()) return;
  EXPECT_EQ(job.done["status"], "incomplete") << job.done;
  const std::string summary = job.done.dump();
  EXPECT_NE(summary.find("MODEL_DIRECTED_BUILD_INCOMPLETE: did not converge after 3 turns"),
            std::string::npos)
      << summary;
  EXPECT_EQ(job.loop_requests.size(), 3u);
  // The read of a range shows those lines only.
  const std::string third = job.loop_requests[2].dump();
  EXPECT_NE(third.find("   3: <head>"), std::string::npos) << third;
  EXPECT_EQ(third.find("   4: "), std::string::npos) << third;
  std::vector<std::string> endings;
  for (const auto& e : stored_events(job, "op_run_finished"))
    if (e.value("scope", "") == "model_directed_build_loop") endings.push_back(e.value("status", ""));
  EXPECT_EQ(endings, (std::vector<std::string>{"incomplete"}));
}

TEST(OperatorModelLoop, ALaneRefusingWith401EndsTheAttemptsAtOnce) {
  TempDir work;
  ScriptedOperatorLane lane(kLaneModel, {}, counter_read());
  lane.refuse_prompts_containing(kLoopMarker, 401);
  LoopJob job;
  run_loop_job(lane, {{"SIVO_BUILD_BEST_OF_N", "3"}}, work, job);
  if (HasFatalFailure()) return;
  EXPECT_NE(job.done["job_status"], "done") << job.done;
  EXPECT_EQ(job.loop_requests.size(), 1u) << job.output;
  EXPECT_NE(job.done.dump().find("model-directed build tool-loop call failed"), std::string::npos)
      << job.done;
}

// The path the latest placed-asset answer in the request told the model, or empty.
std::string told_relative_path(const json& request) {
  std::string told;
  for (const json& m : request.value("messages", json::array())) {
    if (m.value("role", "") != "tool" || !m.contains("content") || !m["content"].is_string()) continue;
    const std::string content = m["content"];
    const size_t at = content.find("relative_path: ");
    if (at == std::string::npos) continue;
    const size_t start = at + std::string("relative_path: ").size();
    told = content.substr(start, content.find('\n', start) - start);
  }
  return told;
}

TEST(OperatorModelLoop, APictureAskedForWithoutAPathIsPlacedBesideThePageAndTheModelToldWhere) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  const fs::path bin = work.path() / "bin";
  const fs::path models = work.path() / "data" / "models";
  fs::create_directories(models);
  { std::ofstream(models / "sd-turbo-q8.gguf") << "media weights"; }
  fs::resize_file(models / "sd-turbo-q8.gguf", 4096);
  fs::create_directories(bin);
  fs::copy_file(fs::path(SIVO_SOURCE_DIR) / "tests/e2e/fixtures/sd_server_standin.py", bin / "sd-server");
  ::chmod((bin / "sd-server").c_str(), 0700);

  ScriptedOperatorLane lane(kLaneModel, {}, counter_read());
  // The model writes the page, asks for a picture with no output_path, then embeds the path the
  // picture's answer gave it and verifies.
  std::vector<std::string> told;
  lane.answer_turns_containing_with(kLoopMarker, [&told](const json& request, size_t index) {
    if (index == 0)
      return call("c1", "write_file", {{"path", "index.html"}, {"content", counter_page(false)}});
    if (index == 1)
      return call("c2", "generate_image", {{"prompt", "Harbour lights at dusk"}, {"width", 256}, {"height", 256}});
    if (index == 2) {
      const std::string rel = told_relative_path(request);
      told.push_back(rel);
      std::string page = counter_page(false);
      page.replace(page.find("<h1>"), 4, "<img src=\"" + rel + "\" alt=\"Harbour lights\" width=\"128\">\n<h1>");
      return call("c3", "write_file", {{"path", "index.html"}, {"content", page}});
    }
    return call("c" + std::to_string(index + 1), "run_and_verify", json::object());
  });
  LoopJob job;
  run_loop_job(lane,
               {{"SIVO_SD_SERVER_BIN", (bin / "sd-server").string()},
                {"SIVO_MEDIA_RUNTIME_PORT", std::to_string(free_port())},
                {"SIVO_MEDIA_RENDER_LOCK", (work.path() / "render.lock").string()},
                {"SIVO_BUILD_BEST_OF_N", "1"}},
               work, job);
  if (HasFatalFailure()) return;
  EXPECT_EQ(job.done["job_status"], "done") << job.done << job.output;
  ASSERT_EQ(told.size(), 1u) << job.output;
  const std::string rel = told.front();
  EXPECT_TRUE(std::regex_match(rel, std::regex("images/harbour-lights-at-dusk-[0-9a-f]{8}\\.png"))) << rel;

  fs::path page;
  for (const json& f : job.done["files_changed"])
    if (f.get<std::string>().ends_with("index.html")) page = f.get<std::string>();
  ASSERT_FALSE(page.empty()) << job.done;
  // The picture is the stand-in's PNG, beside the page, where the page references it.
  const fs::path picture = page.parent_path() / rel;
  ASSERT_TRUE(fs::is_regular_file(picture)) << picture << " " << job.done << job.output;
  EXPECT_EQ(read_file_bytes(picture).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_NE(read_file_bytes(page).find("<img src=\"" + rel + "\""), std::string::npos);
  EXPECT_NE(job.done["files_changed"].dump().find(picture.string()), std::string::npos) << job.done;
  // The prompt reached the image route, and the model's answer told it the file and how to use it.
  std::ifstream asked(bin / "sd-server.requests.jsonl");
  std::string first;
  std::getline(asked, first);
  EXPECT_NE(first.find("Harbour lights at dusk"), std::string::npos) << first;
  ASSERT_GE(job.loop_requests.size(), 3u);
  const std::string third = job.loop_requests[2].dump();
  EXPECT_NE(third.find("OK: generated real image asset."), std::string::npos) << third.substr(0, 3000);
  EXPECT_NE(third.find("Use exactly this relative path from " + page.string() + ": <img src=\\\"" + rel),
            std::string::npos)
      << third.substr(0, 3000);
  std::vector<std::string> verdicts;
  for (const auto& t : stored_events(job, "tool_result"))
    if (t.value("scope", "") == "model_directed_build_loop") verdicts.push_back(t.value("status", ""));
  EXPECT_EQ(verdicts, (std::vector<std::string>{"PASS"}));
}

// A page written whole whose request read says it needs generated pictures: before the loop's
// first turn, the art director's planned picture and the hero background are made by the run's
// generate_image (the node's image route, the sd-server stand-in) beside the page, listed among the
// build's files and in the asset block of every loop request. Without an image runtime the build
// stops before the loop, with each picture's skip line.
TEST(OperatorModelLoop, APageThatNeedsPicturesHasThemMadeBesideItAndListedBeforeItsFirstTurn) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  constexpr const char* kArtDirector = "You are an art director planning local image assets";
  const std::string plan =
      R"({"assets":[{"id":"badge","role":"icon","prompt":"a round badge with a star for a click counter",)"
      R"("width":512,"height":512,"filename":"assets/Star Badge.png"}]})";
  json read = counter_read();
  read["needs_generated_pictures"] = true;
  std::string page = counter_page(false);
  page.replace(page.find("<h1>"), 4, "<img src=\"assets/star-badge.png\" alt=\"A star badge\" width=\"96\">\n<h1>");

  {
    SCOPED_TRACE("the image runtime makes both pictures");
    TempDir work;
    const fs::path bin = work.path() / "bin";
    const fs::path models = work.path() / "data" / "models";
    fs::create_directories(models);
    { std::ofstream(models / "sd-turbo-q8.gguf") << "media weights"; }
    fs::resize_file(models / "sd-turbo-q8.gguf", 4096);
    fs::create_directories(bin);
    fs::copy_file(fs::path(SIVO_SOURCE_DIR) / "tests/e2e/fixtures/sd_server_standin.py", bin / "sd-server");
    ::chmod((bin / "sd-server").c_str(), 0700);
    ScriptedOperatorLane lane(kLaneModel, {}, read);
    lane.answer_prompts_containing(kArtDirector, {plan});
    lane.answer_turns_containing(kLoopMarker, {call("c1", "write_file", {{"path", "index.html"}, {"content", page}}),
                                               call("c2", "run_and_verify", json::object())});
    LoopJob job;
    run_loop_job(lane,
                 {{"SIVO_SD_SERVER_BIN", (bin / "sd-server").string()},
                  {"SIVO_MEDIA_RUNTIME_PORT", std::to_string(free_port())},
                  {"SIVO_MEDIA_RENDER_LOCK", (work.path() / "render.lock").string()},
                  {"SIVO_BUILD_BEST_OF_N", "1"}},
                 work, job);
    if (HasFatalFailure()) return;
    EXPECT_EQ(job.done["job_status"], "done") << job.done << job.output;
    fs::path built;
    for (const json& f : job.done["files_changed"])
      if (f.get<std::string>().ends_with("index.html")) built = f.get<std::string>();
    ASSERT_FALSE(built.empty()) << job.done;
    // Both pictures are the stand-in's PNGs beside the page, and the build lists them.
    for (const char* rel : {"images/hero-background.png", "assets/star-badge.png"}) {
      const fs::path picture = built.parent_path() / rel;
      ASSERT_TRUE(fs::is_regular_file(picture)) << picture << "\n" << job.output;
      EXPECT_EQ(read_file_bytes(picture).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
      EXPECT_NE(job.done["files_changed"].dump().find(picture.string()), std::string::npos) << job.done;
    }
    // The hero first, then the art director's picture, each asked of the image route by its prompt.
    std::ifstream asked(bin / "sd-server.requests.jsonl");
    std::string hero, badge;
    std::getline(asked, hero);
    std::getline(asked, badge);
    EXPECT_NE(hero.find("wide cinematic website hero background, "), std::string::npos) << hero;
    EXPECT_NE(badge.find("a round badge with a star for a click counter"), std::string::npos) << badge;
    EXPECT_EQ(lane.completions_containing(kArtDirector).size(), 1u);
    // Every loop request carries the asset block with both pictures' exact paths.
    ASSERT_EQ(job.loop_requests.size(), 2u) << job.output;
    for (const json& request : job.loop_requests) {
      const std::string sent = request.dump();
      EXPECT_NE(sent.find("Generated local image assets are available."), std::string::npos) << sent.substr(0, 3000);
      EXPECT_NE(sent.find("- role: hero; path: images/hero-background.png; prompt: wide cinematic"),
                std::string::npos);
      EXPECT_NE(sent.find("- role: icon; path: assets/star-badge.png; prompt: a round badge with a star"),
                std::string::npos);
    }
    std::vector<std::string> labels;
    for (const auto& e : stored_events(job, "op_thinking")) labels.push_back(e.value("label", ""));
    for (const char* label : {"Planning generated visual assets before full-file authoring...",
                              "Using deterministic generated hero image asset request for this page.",
                              "Generating 2 local image asset(s)...", "✓ generated 2 asset(s) for full-file authoring"})
      EXPECT_NE(std::find(labels.begin(), labels.end(), label), labels.end()) << label << "\n" << json(labels).dump(1);
  }
  {
    SCOPED_TRACE("no image runtime: the required pictures stop the build");
    TempDir work;
    ScriptedOperatorLane lane(kLaneModel, {}, read);
    lane.answer_prompts_containing(kArtDirector, {plan});
    lane.answer_turns_containing(kLoopMarker, {call("c1", "write_file", {{"path", "index.html"}, {"content", page}}),
                                               call("c2", "run_and_verify", json::object())});
    LoopJob job;
    run_loop_job(lane,
                 {{"SIVO_SD_SERVER_BIN", (work.path() / "no-sd-server").string()},
                  {"SIVO_MEDIA_RUNTIME_PORT", std::to_string(free_port())},
                  {"SIVO_MEDIA_RENDER_LOCK", (work.path() / "render.lock").string()},
                  {"SIVO_BUILD_BEST_OF_N", "1"}},
                 work, job);
    if (HasFatalFailure()) return;
    EXPECT_NE(job.done["job_status"], "done") << job.done;
    const std::string ended = job.done.dump();
    EXPECT_NE(ended.find("required generated image asset was not produced: hero-background (hero) skipped: "),
              std::string::npos)
        << ended << job.output;
    EXPECT_NE(ended.find("; badge (icon) skipped: "), std::string::npos) << ended;
    EXPECT_TRUE(job.loop_requests.empty()) << "no page is written without its required pictures";
    for (const json& f : job.done["files_changed"]) EXPECT_FALSE(f.get<std::string>().ends_with(".html")) << f;
  }
}

}  // namespace
}  // namespace sivo::e2e
