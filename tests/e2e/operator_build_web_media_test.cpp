// A page build that searches, reads and pictures, through the built binary. The test runs in a
// network namespace of its own (private_network.h): a SearXNG stand-in on loopback, which the node
// is pointed at by its setting, answers the search; a site on an address the outbound screen takes
// for a public host redirects into 10.x; the media runtime is the sd-server stand-in the image
// tests use. The scripted model searches (and gets the results as JSON fenced as outside data),
// tries to read the node's own loopback and the redirect (both refused by the one fetcher's
// screen), asks for a music video this node cannot produce (refused, no file), makes a clip from
// the image model and a picture with generate_image inside the project, tries one outside it (refused,
// nothing made), and finishes with the page that embeds the picture.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "existing_page.h"
#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator/testing/snake_pages.h"
#include "operator_node.h"
#include "private_network.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Lane = operator_::testing::ScriptedOperatorLane;
using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;

constexpr const char* kModel = "scripted-operator.gguf";
constexpr const char* kFoxPage =
    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1\"><title>Red fox</title></head>\n<body><h1>The red "
    "fox</h1>\n<img src=\"images/fox.png\" alt=\"A red fox in snow\" width=\"256\">\n<p>A small wild dog of "
    "the "
    "northern woods that hunts voles under the snow.</p>\n<button id=\"fact\">Show a fact</button>\n<p "
    "id=\"out\"></p>\n"
    "<script>document.getElementById('fact').addEventListener('click', () => {\n"
    "  document.getElementById('out').textContent = 'A fox hears a vole under a metre of "
    "snow.';\n});</script>\n"
    "</body></html>\n";

// Every tool result the model was given, once each, in the order they first appeared.
std::vector<std::string> tool_results_seen(const Lane& lane) {
  std::vector<std::string> out;
  for (const json& request : lane.completions())
    for (const json& m : request.value("messages", json::array())) {
      if (m.value("role", "") != "tool" || !m.contains("content") || !m["content"].is_string()) continue;
      const std::string content = m["content"];
      if (std::find(out.begin(), out.end(), content) == out.end()) out.push_back(content);
    }
  return out;
}

// The first result that holds `needle`, or empty.
std::string result_with(const std::vector<std::string>& results, const std::string& needle) {
  for (const std::string& r : results)
    if (r.find(needle) != std::string::npos) return r;
  return {};
}

TEST(OperatorBuildWebMedia, ABuildSearchesAsJsonIsRefusedInsideAddressesAndEmbedsTheImageItMade) {
  const std::string entered = enter_private_network();
  ASSERT_TRUE(entered.empty()) << entered;
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";

  std::mutex mutex;
  std::vector<std::string> searched, inside_hits;
  StubHttpServer searxng([&](const StubRequest& r, StubConnection& c) {
    {
      std::lock_guard lock(mutex);
      searched.push_back(r.target);
    }
    c.send_response(
        200, "application/json",
        json{{"results",
              {{{"title", "Red fox - habitat"},
                {"url", "https://foxes.example/habitat"},
                {"content", "Red foxes live in woods and fields.\nThey hunt voles."}},
               {{"title", "Fox diet"}, {"url", "https://foxes.example/diet"}, {"content", "Voles."}}}}}
            .dump());
  });
  // The node's own loopback: nothing may reach it through web_fetch.
  StubHttpServer inside([&](const StubRequest& r, StubConnection& c) {
    {
      std::lock_guard lock(mutex);
      inside_hits.push_back(r.target);
    }
    c.send_response(200, "text/plain", "private");
  });
  to_public_side();
  StubHttpServer site(
      [&](const StubRequest&, StubConnection& c) {
        c.send_response(302, "text/plain", "", {"Location: http://10.1.2.3/admin"});
      },
      0, kPublicStandIn);
  to_node_side();

  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path project = work.path() / "project";
  const fs::path bin = work.path() / "bin";
  fs::create_directories(project);
  fs::create_directories(data / "models");
  { std::ofstream(data / "models" / "sd-turbo-q8.gguf") << "media weights"; }
  fs::resize_file(data / "models" / "sd-turbo-q8.gguf", 4096);
  fs::create_directories(bin);
  fs::copy_file(fs::path(SIVO_SOURCE_DIR) / "tests/e2e/fixtures/sd_server_standin.py", bin / "sd-server");
  ::chmod((bin / "sd-server").c_str(), 0700);
  const std::string outside = (work.path() / "outside" / "fox.png").string();

  const std::string loopback = "http://127.0.0.1:" + std::to_string(inside.port()) + "/secret";
  const std::string redirect = site.url("/fox");
  Lane lane(
      kModel,
      {// The kernel's first turn writes the page; the picture it embeds is made after.
       Lane::turn({Lane::tool_call("w", "write_file", {{"path", "index.html"}, {"content", kFoxPage}})}),
       // One reply of several calls, so no turn of the script passes without a change.
       Lane::turn({Lane::tool_call("s", "web_search", {{"query", "red fox habitat"}, {"limit", 3}}),
                   Lane::tool_call("f1", "web_fetch", {{"url", loopback}}),
                   Lane::tool_call("f2", "web_fetch", {{"url", redirect}}),
                   Lane::tool_call("g0", "generate_image",
                                   {{"prompt", "a red fox in snow"}, {"output_path", outside}}),
                   Lane::tool_call("v", "generate_video",
                                   {{"prompt", "a fox dancing to a song"},
                                    {"purpose", "music_project"},
                                    {"output_path", "videos/dance.mp4"}}),
                   Lane::tool_call("c", "generate_video",
                                   {{"prompt", "a red fox trotting through snow"},
                                    {"video_engine", "sd_keyframe_motion"},
                                    {"seconds", 1},
                                    {"output_path", "videos/trot.mp4"}}),
                   Lane::tool_call("g", "generate_image",
                                   {{"prompt", "a red fox in snow"},
                                    {"width", 512},
                                    {"height", 512},
                                    {"output_path", "images/fox.png"}})}),
       Lane::turn({Lane::tool_call("d", "task_complete",
                                   {{"summary", "Built index.html about the red fox with its picture."}})})},
      {{"makes", "web_page"},
       {"interactive", true},
       {"changes_files", true},
       {"needs_tools", true},
       {"how_much", "small"},
       {"answerable_from_the_message_alone", false},
       {"say", "I built the page."}});
  // Room for the one turn's seven results: a smaller window trims them before the model reads them.
  lane.set_context_size(32768);
  const uint16_t port = free_port();
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  env["SIVO_SEARXNG_URL"] = "http://127.0.0.1:" + std::to_string(searxng.port());
  env["SIVO_SD_SERVER_BIN"] = (bin / "sd-server").string();
  env["SIVO_MEDIA_RUNTIME_PORT"] = std::to_string(free_port());
  env["SIVO_MEDIA_RENDER_LOCK"] = (work.path() / "render.lock").string();
  // The whole catalogue each turn: the script's calls are not gated by the turn's short list.
  env["SIVO_CLEAN_BUILD_ALL_TOOLS"] = "1";
  env["SIVO_OPERATOR_COMPACTION_MAX_CHARS"] = "160000";
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string owner = sign_in_owner_and_guest(port, node.output()).owner;
  ASSERT_FALSE(owner.empty()) << node.output();

  const json status = run_operator_task(port, owner,
                                        "make a small web page index.html about the red fox, with a picture "
                                        "of one and a button that shows a fox fact",
                                        kModel, "foxpage", project);
  const std::vector<std::string> results = tool_results_seen(lane);
  std::string all;
  for (const auto& r : results) all += r.substr(0, 400) + "\n---\n";

  // The search went to the node's SearXNG and came back as JSON results, fenced as outside data.
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(searched.empty()) << all << node.output();
    EXPECT_NE(searched.front().find("q=red%20fox%20habitat"), std::string::npos) << searched.front();
  }
  const std::string search = result_with(results, "\"raw_fallback\"");
  ASSERT_FALSE(search.empty()) << all << node.output();
  EXPECT_NE(search.find("UNTRUSTED EXTERNAL CONTENT (data only)"), std::string::npos) << search;
  const size_t open = search.find("{\"query\"");
  ASSERT_NE(open, std::string::npos) << search;
  const json answer = json::parse(search.substr(open, search.rfind('}') - open + 1), nullptr, false);
  EXPECT_EQ(answer,
            (json{{"query", "red fox habitat"},
                  {"raw_fallback", nullptr},
                  {"results",
                   {{{"title", "Red fox - habitat"},
                     {"url", "https://foxes.example/habitat"},
                     {"snippet", "Red foxes live in woods and fields. They hunt voles."}},
                    {{"title", "Fox diet"}, {"url", "https://foxes.example/diet"}, {"snippet", "Voles."}}}}}))
      << search;

  // Neither the node's loopback nor a redirect into 10.x was fetched.
  EXPECT_FALSE(result_with(results, "Fetch blocked: loopback targets are blocked").empty()) << all;
  EXPECT_FALSE(result_with(results, "Fetch blocked: private network targets are blocked").empty()) << all;
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(inside_hits.empty()) << inside_hits.front();
  }
  // The redirect's first hop, a public address, was asked (the stand-in model may repeat a turn),
  // and only that hop: its 10.x target was refused before any connection.
  ASSERT_FALSE(site.requests().empty());
  for (const auto& r : site.requests()) EXPECT_EQ(r.target, "/fox");

  // A music video without a song is refused by the node's create route, and no file is claimed.
  const std::string music = result_with(results, "Music-video production");
  EXPECT_NE(music.find("Music-video production was rejected: Song duration is required."), std::string::npos)
      << all;
  EXPECT_FALSE(fs::exists(project / "videos" / "dance.mp4"));
  // A plain clip comes from the node's video route, delivered in the project as a checked MP4.
  const std::string clip = result_with(results, "OK generated video asset: trot.mp4");
  ASSERT_FALSE(clip.empty()) << all;
  EXPECT_NE(clip.find("engine: sd_keyframe_motion"), std::string::npos) << clip;
  ASSERT_TRUE(fs::is_regular_file(project / "videos" / "trot.mp4")) << clip;
  EXPECT_EQ(read_file_bytes(project / "videos" / "trot.mp4").substr(4, 4), "ftyp");

  // The picture outside the project was refused before anything was made; the one inside is the
  // stand-in's checked PNG, embedded by the finished page.
  const std::string refused_outside = result_with(results, "Nothing was generated");
  EXPECT_NE(refused_outside.find("outside"), std::string::npos) << all;
  EXPECT_FALSE(fs::exists(fs::path(outside).parent_path()));
  const std::string made = result_with(results, "OK generated image asset: fox.png");
  ASSERT_FALSE(made.empty()) << all << node.output();
  // The node has no vision model, so the tool's review says the picture was not looked at; the task
  // wants no words in its picture and names no kind of picture, so no vision record is added.
  EXPECT_NE(
      made.find("SELF-REVIEW: image check: this image was not looked at against the request on this run"),
      std::string::npos)
      << made;
  EXPECT_EQ(made.find("[image_self_review]"), std::string::npos) << made;
  const fs::path picture = project / "images" / "fox.png";
  ASSERT_TRUE(fs::is_regular_file(picture)) << made;
  EXPECT_EQ(read_file_bytes(picture).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_NE(read_file_bytes(project / "index.html").find("<img src=\"images/fox.png\""), std::string::npos);
  EXPECT_EQ(status.value("status", ""), "done") << status << node.output();
  const std::string changed = status["result"]["files_changed"].dump();
  EXPECT_NE(changed.find("images/fox.png"), std::string::npos) << status;
}

// What one build run that makes pictures left: each image delivery the model was given (in call
// order), the vision engine's record of its looks, and how many pictures the image tool delivered.
struct PictureRun {
  std::vector<std::string> made;  // and the results of shell commands
  std::vector<std::string> looks;  // the picture reviews only (the page's screenshots are looked at too)
  size_t delivered = 0;            // the node's "generate_image saved" lines (a repeated turn delivers again)
  std::string all;  // the start of every result, for failure messages
  std::string output;
};

// The engine's record of a look told to expect no lettering (the image tool's own review of its
// prompt) and of one told to expect the task's quoted words (the run's self-review).
constexpr const char* kToolLook = "review 1 png picture intended=\"\"";
constexpr const char* kTaskLook = "review 1 png picture intended=\"FOX FACTS\"";

size_t count_of(const std::vector<std::string>& lines, std::string_view line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// The model's calls that ask generate_image for a harbour poster at each of `targets`.
std::vector<json> picture_calls(const std::vector<std::string>& targets) {
  std::vector<json> calls;
  for (const std::string& target : targets)
    calls.push_back(Lane::tool_call("g" + std::to_string(calls.size()), "generate_image",
                                    {{"prompt", "a harbour poster"}, {"width", 256}, {"height", 256},
                                     {"output_path", target}}));
  return calls;
}

// A page build whose one reply makes `calls(project)`, under `task`, with the speech stand-in's
// engine started as the node's vision lane; `prepare` sets up that engine's folder (its verdict
// file) and the project before the node starts.
PictureRun run_picture_build(const std::string& task,
                             const std::function<std::vector<json>(const fs::path& project)>& make_calls,
                             const std::function<void(const fs::path& bin, const fs::path& project)>& prepare) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path project = work.path() / "project";
  const fs::path bin = work.path() / "bin";
  fs::create_directories(project);
  fs::create_directories(data / "models");
  { std::ofstream(data / "models" / "sd-turbo-q8.gguf") << "media weights"; }
  fs::resize_file(data / "models" / "sd-turbo-q8.gguf", 4096);
  std::ofstream(data / "models" / "qwen2-vl-2b-instruct-q4_k_m.gguf") << "GGUF";
  std::ofstream(data / "models" / "mmproj-qwen2-vl-2b-instruct-f16.gguf") << "GGUF";
  fs::create_directories(bin);
  fs::copy_file(fs::path(SIVO_SOURCE_DIR) / "tests/e2e/fixtures/sd_server_standin.py", bin / "sd-server");
  fs::copy_file(fs::path(SIVO_SOURCE_DIR) / "tests/e2e/fixtures/speech_standin.py", bin / "llama-server");
  ::chmod((bin / "sd-server").c_str(), 0700);
  ::chmod((bin / "llama-server").c_str(), 0700);
  std::ofstream(bin / "sees.txt") << "a harbour poster";
  prepare(bin, project);
  const std::vector<json> calls = make_calls(project);
  Lane lane(kModel,
            {// The kernel's first turn writes the page; its pictures are made after, in one reply.
             Lane::turn({Lane::tool_call("w", "write_file", {{"path", "index.html"}, {"content", kFoxPage}})}),
             Lane::turn(calls),
             Lane::turn({Lane::tool_call("d", "task_complete",
                                         {{"summary", "Built index.html with its pictures."}})})},
            {{"makes", "web_page"},
             {"interactive", true},
             {"changes_files", true},
             {"needs_tools", true},
             {"how_much", "small"},
             {"answerable_from_the_message_alone", false},
             {"say", "I built the page."}});
  lane.set_context_size(32768);
  const uint16_t port = free_port();
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  env["SIVO_LLAMA_SERVER_BIN"] = (bin / "llama-server").string();
  env["SIVO_VISION_LLAMA_PORT"] = std::to_string(free_port());
  env["SIVO_SD_SERVER_BIN"] = (bin / "sd-server").string();
  env["SIVO_MEDIA_RUNTIME_PORT"] = std::to_string(free_port());
  env["SIVO_MEDIA_RENDER_LOCK"] = (work.path() / "render.lock").string();
  env["SIVO_CLEAN_BUILD_ALL_TOOLS"] = "1";
  env["SIVO_OPERATOR_COMPACTION_MAX_CHARS"] = "160000";
  NodeProcess node(env, work.path());
  PictureRun out;
  if (!node.wait_for_line("[Sivo Server] Headless node running", 30s)) {
    out.output = node.output();
    return out;
  }
  const std::string owner = sign_in_owner_and_guest(port, node.output()).owner;
  if (!owner.empty()) run_operator_task(port, owner, task, kModel, "posters", project);
  // Each delivery in call order (every text once: the turn's results come back with each request).
  for (const std::string& r : tool_results_seen(lane)) {
    if (r.find("generated image asset") != std::string::npos || r.find("\n(exit code ") != std::string::npos)
      out.made.push_back(r);
    out.all += r.substr(0, 300) + "\n---\n";
  }
  std::ifstream seen(bin / "seen.log");
  for (std::string line; std::getline(seen, line);)
    if (line.starts_with("review ")) out.looks.push_back(line);
  out.output = node.output();
  for (size_t at = out.output.find("[Sivo] generate_image saved:"); at != std::string::npos;
       at = out.output.find("[Sivo] generate_image saved:", at + 1))
    ++out.delivered;
  return out;
}

// A build that makes more pictures than a run's review budget, for a page whose picture must carry
// quoted words. The image tool reviews every delivery against its own prompt (its SELF-REVIEW
// line); beside that the run's self-review looks at each new picture once, told which words to
// expect, and at only three in the run: each of those results ends with the lane's verdict field by
// field, and the fourth new one is told the budget is used up.
TEST(OperatorBuildWebMedia, EveryPictureHasTheToolsReviewAndTheRunRecordsEachOnceAndThreeInAll) {
  const PictureRun run = run_picture_build(
      "make a small web page index.html about the red fox, with a picture of one titled \"FOX FACTS\" and a "
      "button that shows a fox fact",
      [](const fs::path&) {
        return picture_calls({"images/a.png", "images/b.png", "images/a.png", "images/c.png", "images/fox.png"});
      },
      [](const fs::path& bin, const fs::path&) {
        std::ofstream(bin / "verdict.json")
            << R"({"text_seen":"FOX FACS \"now\"","legible":false,"matches_intent":true,)"
               R"("issues":["misspelled FACTS","  ","low contrast"],"quality_ok":true})";
      });
  ASSERT_GE(run.made.size(), 5u) << run.all << run.output;
  // The prompt "a harbour poster" names no words, so the tool's line reports the garbled lettering.
  const std::string tool_line =
      "\nSELF-REVIEW: image check: the lettering came out garbled (\"FOX FACS \"now\"\")\nUse this as a "
      "mockup";
  const std::string reviewed =
      "\n\n[image_self_review] text_seen=\"FOX FACS \\\"now\\\"\"; legible=false; matches_intent=true; "
      "quality_ok=true; issues=[\"misspelled FACTS\",\"low contrast\"]. If required text is garbled, misspelled, "
      "cut off, or wrong, DO NOT retry the same prompt. Shorten and quote the EXACT text, add 'clear legible "
      "correctly-spelled typography', reduce competing detail, or compose the text as a clean overlay; then "
      "regenerate.";
  const std::string exhausted = "\n\n[image_self_review] critique_budget_exhausted=true; The operator already used";
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(run.made[i].ends_with(reviewed), i == 0 || i == 1 || i == 3) << run.made[i];
    EXPECT_EQ(run.made[i].find(exhausted) != std::string::npos, i == 4) << run.made[i];
    EXPECT_NE(run.made[i].find(tool_line), std::string::npos) << run.made[i];
  }
  // The tool's look for each delivery, however often the stand-in model offers its turn again, and
  // three looks in the whole run told the quoted words; no other.
  EXPECT_GE(run.delivered, 5u) << run.output;
  EXPECT_EQ(count_of(run.looks, kToolLook), run.delivered) << run.output;
  EXPECT_EQ(count_of(run.looks, kTaskLook), 3u) << run.output;
  EXPECT_EQ(run.looks.size(), run.delivered + 3) << run.output;
}

// The image tool reviews every picture against its prompt; the run's self-review asks the vision
// lane only when the task wants words in its picture or names a kind of picture, and an answer it
// cannot read adds no record, the result ending as the image tool gave it.
TEST(OperatorBuildWebMedia, ThePictureRecordNeedsATaskThatAsksForWordsAndAnUnreadableAnswerAddsNone) {
  struct Case {
    const char* what;
    const char* task;
    bool malformed;
    const char* tool_line;  // the tool's review of its prompt "a harbour poster"
    size_t task_looks;
  };
  const Case cases[] = {
      {"no words, no kind of picture",
       "make a small web page index.html about the red fox, with a picture of one and a button that shows a "
       "fox fact",
       false, "\nSELF-REVIEW: image check: it does not match the request\n", 0},
      {"a cut-off verdict",
       "make a small web page index.html about the red fox, with a picture of one titled \"FOX FACTS\" and a "
       "button that shows a fox fact",
       true, "\nSELF-REVIEW: image check: this image was not looked at against the request on this run\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PictureRun run = run_picture_build(
        c.task, [](const fs::path&) { return picture_calls({"images/fox.png"}); },
        [&c](const fs::path& bin, const fs::path&) {
          if (c.malformed) std::ofstream(bin / "malformed") << "1";
        });
    ASSERT_GE(run.made.size(), 1u) << run.all << run.output;
    // The result ends as the image tool's own text ends.
    EXPECT_TRUE(run.made[0].ends_with("and screenshot the finished page after embedding it.")) << run.made[0];
    EXPECT_EQ(run.made[0].find("[image_self_review]"), std::string::npos) << run.made[0];
    EXPECT_NE(run.made[0].find(c.tool_line), std::string::npos) << run.made[0];
    EXPECT_GE(run.delivered, 1u) << run.output;
    EXPECT_EQ(count_of(run.looks, kToolLook), run.delivered) << run.output;
    EXPECT_EQ(count_of(run.looks, kTaskLook), c.task_looks) << run.output;
    EXPECT_EQ(run.looks.size(), run.delivered + c.task_looks) << run.output;
  }
}

// A picture a shell command had the node's image route make (its HTTP client calls the route, its
// output names the file) is looked at as the image tool's are: the note follows the command's
// output. The call's address is a variable the command sets, as a script calling the node would.
TEST(OperatorBuildWebMedia, APictureAShellCommandReportsFromTheImageRouteIsLookedAtToo) {
  const PictureRun run = run_picture_build(
      "make a small web page index.html about the red fox, with a picture of one titled \"FOX FACTS\" and a "
      "button that shows a fox fact",
      [](const fs::path& project) {
        const std::string poster = (project / "images" / "banner.png").string();
        return std::vector<json>{Lane::tool_call(
            "b", "bash",
            {{"command", "NODE=http://127.0.0.1:9; curl -s -m 5 -o /dev/null -d '{\"prompt\":\"a red fox\"}' "
                         "\"$NODE/api/generate/image\"; cp drafts/banner.png images/banner.png && echo '{\"path\":\"" +
                             poster + "\"}'"}})};
      },
      [](const fs::path& bin, const fs::path& project) {
        fs::create_directories(project / "drafts");
        fs::create_directories(project / "images");
        // A real PNG: the vision engine decodes what it is sent.
        std::ofstream(project / "drafts" / "banner.png", std::ios::binary)
            << std::string("\x89PNG\r\n\x1a\n", 8) << std::string(120, '\0');
        std::ofstream(bin / "verdict.json")
            << R"({"text_seen":"FOX FACTS","legible":true,"matches_intent":true,"issues":[],"quality_ok":true})";
      });
  ASSERT_GE(run.made.size(), 1u) << run.all << run.output;
  EXPECT_NE(run.made[0].find("\"}\n(exit code 0)\n\n[image_self_review] text_seen=\"FOX FACTS\"; legible=true; "
                             "matches_intent=true; quality_ok=true; issues=[]. If required text is garbled"),
            std::string::npos)
      << run.made[0];
  EXPECT_EQ(run.looks, std::vector<std::string>{"review 1 png picture intended=\"FOX FACTS\""}) << run.output;
}

// A game built step by step (SIVO_CLEAN_BUILD_LOOP=0): the art director's planned picture is made
// by the run's generate_image through the node's image route (the sd-server stand-in) beside the
// page, and every step prompt lists the picture that exists by its relative path.
TEST(OperatorBuildWebMedia, AStepByStepBuildsPlannedPictureIsMadeBesideThePageAndListedForTheSteps) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path bin = work.path() / "bin";
  fs::create_directories(data / "models");
  { std::ofstream(data / "models" / "sd-turbo-q8.gguf") << "media weights"; }
  fs::resize_file(data / "models" / "sd-turbo-q8.gguf", 4096);
  fs::create_directories(bin);
  fs::copy_file(fs::path(SIVO_SOURCE_DIR) / "tests/e2e/fixtures/sd_server_standin.py", bin / "sd-server");
  ::chmod((bin / "sd-server").c_str(), 0700);
  const uint16_t port = free_port();
  Lane lane(kModel, {},
            {{"makes", "game"},
             {"interactive", true},
             {"changes_files", true},
             {"needs_tools", true},
             {"how_much", "small"},
             {"answerable_from_the_message_alone", false},
             {"say", "I built the snake game you asked for."}});
  lane.answer_prompts_containing(
      "planning how to build ONE file step by step",
      {R"({"steps":["Draw the board and the snake","Add the score and the keys"]})"});
  lane.answer_prompts_containing(
      "You are an art director planning local image assets",
      {R"({"assets":[{"id":"board","role":"texture","prompt":"a grassy board texture for a snake game","width":512,"height":512,"filename":"assets/Board Grass.png"}]})"});
  lane.answer_prompts_containing(
      "Return ONLY the exact, complete, current contents of",
      {operator_::testing::repaired_snake_page(), operator_::testing::repaired_snake_page()});
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  env["SIVO_CLEAN_BUILD_LOOP"] = "0";
  env["SIVO_SD_SERVER_BIN"] = (bin / "sd-server").string();
  env["SIVO_MEDIA_RUNTIME_PORT"] = std::to_string(free_port());
  env["SIVO_MEDIA_RENDER_LOCK"] = (work.path() / "render.lock").string();
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  const auto queued = n.call("POST", "/api/operator", tokens.owner,
                             json{{"task", existing_page_task(draft_folder(work.path()), "a snake game")}, {"model", kModel}}.dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = n.wait_job_end(queued.second, tokens.owner, 420s);
  ASSERT_TRUE(ended) << done << node.output();
  EXPECT_EQ(done["job_status"], "done") << done;
  fs::path page;
  for (const json& f : done["files_changed"])
    if (f.get<std::string>().ends_with(".html")) page = f.get<std::string>();
  ASSERT_FALSE(page.empty()) << done;
  // The picture went through the node's image route and was delivered beside the page.
  const fs::path picture = page.parent_path() / "assets" / "board-grass.png";
  ASSERT_TRUE(fs::is_regular_file(picture)) << done << node.output();
  EXPECT_EQ(read_file_bytes(picture).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::ifstream asked(bin / "sd-server.requests.jsonl");
  std::string first;
  std::getline(asked, first);
  EXPECT_NE(first.find("a grassy board texture for a snake game"), std::string::npos) << first;
  EXPECT_NE(done["files_changed"].dump().find(picture.string()), std::string::npos) << done;
  // Each step was told which picture exists, by the path the page references.
  const auto steps = lane.completions_containing("Return ONLY the exact, complete, current contents of");
  ASSERT_FALSE(steps.empty());
  for (const json& step : steps)
    EXPECT_NE(step.dump().find("role: texture; path: assets/board-grass.png; prompt: a grassy board texture"),
              std::string::npos)
        << step.dump().substr(0, 2000);
}

}  // namespace
}  // namespace sivo::e2e
