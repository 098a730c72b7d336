#include "operator/tools/media_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "operator/testing/tool_run_kit.h"
#include "operator/run/run_context.h"
#include "operator/tools/tool_executor.h"
#include "operator/tools/tool_node.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;
using sivo::testing::TempDir;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR picture bytes";
const std::string kMp4 = std::string("\0\0\0\x18", 4) + "ftypisom" + "rest of the clip";

void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(MediaToolBodies, TheImageRequestClampsSizesAndStepsAndCopiesOnlyGivenKeys) {
  struct Case {
    const char* what;
    json args;
    json expected;  // the keys checked
  };
  const Case cases[] = {
      {"too wide, too narrow",
       {{"prompt", "p"}, {"width", 2000}, {"height", 100}},
       {{"width", 1536}, {"height", 384}}},
      {"a size given as text", {{"prompt", "p"}, {"width", "512"}}, {{"width", 1024}, {"height", 1024}}},
      {"a negative size", {{"prompt", "p"}, {"width", -5}}, {{"width", 1024}}},
      {"no steps, no tier", {{"prompt", "p"}}, {{"steps", 8}, {"quality_tier", "quality"}}},
      {"steps 0, a tier",
       {{"prompt", "p"}, {"steps", 0}, {"quality_tier", "draft"}},
       {{"steps", 4}, {"quality_tier", "draft"}}},
      {"steps past the top", {{"prompt", "p"}, {"steps", 99}}, {{"steps", 40}}},
      {"the negative prompt is also sent as negative",
       {{"prompt", "p"}, {"negative_prompt", "blur"}},
       {{"negative_prompt", "blur"}, {"negative", "blur"}}},
      {"both kept as given",
       {{"prompt", "p"}, {"negative_prompt", "blur"}, {"negative", "text"}},
       {{"negative_prompt", "blur"}, {"negative", "text"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json body = image_request_body(c.args);
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(body[key], value) << key;
    EXPECT_EQ(body["wait_for_output"], true);
    EXPECT_EQ(body["restore_operator_after_media"], true);
    EXPECT_EQ(body["prompt"], "p");
  }
  // Keys of nobody's list and null values are not sent.
  const json body = image_request_body({{"prompt", "p"}, {"seed", nullptr}, {"style", "ink"}, {"evil", 1}});
  EXPECT_FALSE(body.contains("seed"));
  EXPECT_FALSE(body.contains("evil"));
  EXPECT_EQ(body["style"], "ink");
}

TEST(MediaToolBodies, TheVideoRequestClampsItsLengthSizeAndRate) {
  struct Case {
    const char* what;
    json args;
    double seconds;
    uint64_t whole;
  };
  const Case cases[] = {
      {"too short", {{"seconds", 0.2}}, 1.0, 1},
      {"too long", {{"seconds", 12.7}}, 10.0, 10},
      {"half rounds away from zero", {{"seconds", 2.5}}, 2.5, 3},
      {"an unusable seconds still wins", {{"seconds", "3"}, {"duration_seconds", 4}}, 5.0, 5},
      {"duration_seconds when seconds is absent", {{"duration_seconds", 4}}, 4.0, 4},
      {"nothing given", json::object(), 5.0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json args = c.args;
    args["prompt"] = "waves";
    const json body = video_request_body(args);
    EXPECT_DOUBLE_EQ(body["seconds"].get<double>(), c.seconds);
    EXPECT_EQ(body["duration_seconds"], c.whole);
  }
  const json sized = video_request_body({{"prompt", "w"}, {"width", 4000}, {"height", 100}, {"fps", 60}});
  EXPECT_EQ(sized["width"], 1280);
  EXPECT_EQ(sized["height"], 256);
  EXPECT_EQ(sized["fps"], 24);
  const json plain = video_request_body({{"prompt", "w"}, {"camera_motion", "dolly"}});
  EXPECT_EQ(plain["width"], 768);
  EXPECT_EQ(plain["height"], 448);
  EXPECT_EQ(plain["fps"], 12);
  EXPECT_EQ(plain["mode"], "keyframe_motion");
  EXPECT_EQ(plain["camera_motion"], "dolly");
}

TEST(MediaToolBodies, AMusicVideoIsAskedForByPurposeProjectTypeOrMode) {
  const std::pair<json, bool> cases[] = {
      {{{"mode", "Music-Video"}}, true},
      {{{"purpose", "music_project"}}, true},
      {{{"purpose", " MUSIC "}}, true},
      {{{"project_type", "music video"}}, false},
      {{{"purpose", 3}, {"mode", "music"}}, true},
      {{{"mode", "keyframe_motion"}}, false},
      {json::array(), false},
  };
  for (const auto& [args, music] : cases) EXPECT_EQ(is_music_video_request(args), music) << args;
  const json body = music_project_body({{"prompt", "a song"}, {"audio_path", "a.mp3"}, {"purpose", "music"}});
  EXPECT_EQ(body, (json{{"prompt", "a song"},
                        {"audio_path", "a.mp3"},
                        {"purpose", "music_project"},
                        {"creative_direction", "a song"},
                        {"wait_for_output", true},
                        {"restore_operator_after_media", true}}));
}

TEST(MediaToolBodies, TheVramNoteReadsTheSwapWithItsDefaults) {
  EXPECT_EQ(describe_vram_swap(json{{"path", "x"}}), "");
  EXPECT_EQ(describe_vram_swap(json{{"vram_swap", json::object()}}),
            "\nVRAM swap: action=unknown, total_ms=0, operator_evicted=false, operator_restored=false. ");
  EXPECT_EQ(describe_vram_swap(json{{"vram_swap",
                                     {{"action", "evict"},
                                      {"total_ms", 812},
                                      {"operator_evicted", true},
                                      {"operator_restored", true},
                                      {"fit_decision", std::string(200, 'f')}}}}),
            "\nVRAM swap: action=evict, total_ms=812, operator_evicted=true, operator_restored=true. " +
                std::string(180, 'f'));
}

TEST(MediaToolFiles, PngAndVideoChecksTellWhatIsWrong) {
  TempDir dir;
  const fs::path d = dir.path();
  put(d / "good.png", kPng);
  put(d / "seven.png", std::string("\x89PNG\r\n\x1a", 7));
  put(d / "jpeg.png", "\xff\xd8\xff\xe0 not a png at all");
  put(d / "clip.webm", std::string("\x1a\x45\xdf\xa3", 4) + std::string(16, 'w'));
  put(d / "clip.mp4", kMp4);
  put(d / "short.mp4", std::string("\0\0\0\x18", 4) + "ftypiso");
  put(d / "text.mp4", "just some words in a file");
  fs::create_directories(d / "folder.png");
  fs::create_symlink(d / "good.png", d / "link.png");
  struct Case {
    const char* file;
    bool video;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {"good.png", false, ""},
      {"seven.png", false, " is only 7 byte(s)"},
      {"jpeg.png", false, " does not have a PNG signature"},
      {"folder.png", false, " is not a file"},
      {"link.png", false, " is not a file"},
      {"missing.png", false, " is not accessible: No such file or directory"},
      {"clip.webm", true, ""},
      {"clip.mp4", true, ""},
      {"short.mp4", true, " is only 11 byte(s)"},
      {"text.mp4", true, " is not a recognized mp4/webm container"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto checked = c.video ? check_video_file(d / c.file) : check_png_file(d / c.file);
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << checked.error().message;
      EXPECT_EQ(*checked, fs::file_size(d / c.file));
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, (d / c.file).string() + c.error);
    }
  }
}

TEST(MediaToolFiles, AnOutputIsFoundOnlyByAPlainNameInTheOutputsFolder) {
  TempDir dir;
  const MediaFolderRoots roots{dir.path(), std::nullopt};
  put(media_outputs_dir(roots) / "sivo_img_1.png", kPng);
  put(dir.path() / "sivora" / "secret.png", kPng);
  EXPECT_EQ(resolve_media_output_file(roots, "sivo_img_1.png"), media_outputs_dir(roots) / "sivo_img_1.png");
  for (const char* name : {"", "  ", "../secret.png", "..", "sub/sivo_img_1.png", "a\\b.png", "absent.png"})
    EXPECT_EQ(resolve_media_output_file(roots, name), std::nullopt) << name;
}

// The node's media routes as a stand-in: every request kept, each answered by `answer`.
struct MediaRoutes : ::testing::Test {
  TempDir dir;
  MediaFolderRoots roots{dir.path(), std::nullopt};
  fs::path outputs = media_outputs_dir(roots);
  std::mutex mutex;
  std::vector<StubRequest> requests;
  std::function<void(const StubRequest&, StubConnection&)> answer;
  StubHttpServer node{[this](const StubRequest& r, StubConnection& c) {
    {
      std::lock_guard lock(mutex);
      requests.push_back(r);
    }
    answer(r, c);
  }};
  HttpClient http;
  ManualClock clock;
  MediaToolServices services{.http = &http,
                             .port = node.port(),
                             .authorization = "Bearer op-token",
                             .roots = roots,
                             .clock = &clock};

  void answer_json(const json& body, int status = 200) {
    answer = [body, status](const StubRequest&, StubConnection& c) {
      c.send_response(status, "application/json", body.dump());
    };
  }
  std::vector<StubRequest> seen() {
    std::lock_guard lock(mutex);
    return requests;
  }
};

TEST_F(MediaRoutes, AnImageIsAskedWithTheBearerAndDeliveredCheckedWhereTheCallerWantsIt) {
  put(outputs / "sivo_img_7.png", kPng);
  answer_json({{"path", (outputs / "sivo_img_7.png").string()},
               {"vram_swap", {{"action", "load_media_keep_operator"}, {"fit_decision", "fits"}}}});
  const fs::path target = dir.path() / "site" / "images" / "fox.png";
  const MediaToolResult made =
      run_generate_image_tool(services, {{"prompt", "a red fox"}, {"width", 3000}}, target.string());
  ASSERT_EQ(made.final_path, target.string()) << made.message;
  EXPECT_EQ(read(target), kPng);
  EXPECT_EQ(
      made.message,
      "OK generated image asset: fox.png\nfile: " + target.string() +
          "\nurl: /media/outputs/fox.png\nVRAM swap: action=load_media_keep_operator, total_ms=0, "
          "operator_evicted=false, operator_restored=false. fits\nUse this as a mockup/reference asset in "
          "the UI build, and screenshot the finished page after embedding it.");
  const auto sent = seen();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/api/generate/image");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer op-token");
  const json body = json::parse(sent[0].body);
  EXPECT_EQ(body["prompt"], "a red fox");
  EXPECT_EQ(body["width"], 1536);

  // Without an output path the route's own file is the delivery; nothing is copied.
  const MediaToolResult kept = run_generate_image_tool(services, {{"prompt", "a red fox"}}, "  ");
  EXPECT_EQ(kept.final_path, (outputs / "sivo_img_7.png").string()) << kept.message;
  EXPECT_TRUE(kept.message.starts_with("OK generated image asset: sivo_img_7.png\n")) << kept.message;
}

TEST_F(MediaRoutes, ADeliveredPictureIsReviewedAgainstItsPrompt) {
  struct Reviewer : ToolNode {
    std::vector<std::pair<std::string, std::string>> asked;
    std::optional<std::string> line;
    std::optional<std::string> review_generated_image(const fs::path& file,
                                                      const std::string& request) override {
      asked.emplace_back(file.string(), request);
      return line;
    }
  } reviewer;
  services.reviewer = &reviewer;
  put(outputs / "sivo_img_8.png", kPng);
  answer_json({{"path", (outputs / "sivo_img_8.png").string()}});
  const fs::path target = dir.path() / "pic.png";
  reviewer.line = "image check: it does not match the request";
  const MediaToolResult reviewed =
      run_generate_image_tool(services, {{"prompt", "a blue heron"}}, target.string());
  EXPECT_NE(
      reviewed.message.find("\nurl: /media/outputs/pic.png\nSELF-REVIEW: image check: it does not match "
                            "the request\nUse this as a mockup"),
      std::string::npos)
      << reviewed.message;
  ASSERT_EQ(reviewer.asked.size(), 1u);
  EXPECT_EQ(reviewer.asked[0], std::make_pair(target.string(), std::string("a blue heron")));
  reviewer.line.reset();
  const MediaToolResult quiet =
      run_generate_image_tool(services, {{"prompt", "a blue heron"}}, target.string());
  EXPECT_EQ(quiet.message.find("SELF-REVIEW"), std::string::npos) << quiet.message;
  // A failed delivery is not reviewed.
  answer_json({{"error", "busy"}});
  run_generate_image_tool(services, {{"prompt", "a blue heron"}}, target.string());
  EXPECT_EQ(reviewer.asked.size(), 2u);
}

// The tool's own line keeps no count: the same picture again, and pictures past the run's three
// vision looks, are each reviewed, and the tool never tells of a used-up budget (that note is the
// executor's).
TEST_F(MediaRoutes, EveryDeliveryIsReviewedHoweverOftenThePictureWasMade) {
  struct Reviewer : ToolNode {
    std::vector<std::string> asked;
    std::optional<std::string> review_generated_image(const fs::path& file, const std::string&) override {
      asked.push_back(file.string());
      return std::string("image check: it does not match the request");
    }
  } reviewer;
  services.reviewer = &reviewer;
  put(outputs / "sivo_img_9.png", kPng);
  answer_json({{"path", (outputs / "sivo_img_9.png").string()}});
  const fs::path a = dir.path() / "a.png", b = dir.path() / "b.png", c = dir.path() / "c.png",
                 d = dir.path() / "d.png";
  const std::vector<fs::path> targets = {a, b, dir.path() / "." / "a.png", c, d, d};
  for (const fs::path& target : targets) {
    SCOPED_TRACE(target.string());
    const std::string message =
        run_generate_image_tool(services, {{"prompt", "a poster"}}, target.string()).message;
    EXPECT_NE(message.find("\nSELF-REVIEW: image check: it does not match the request\nUse this"),
              std::string::npos)
        << message;
    EXPECT_EQ(message.find("[image_self_review]"), std::string::npos) << message;
  }
  std::vector<std::string> expected;
  for (const fs::path& target : targets) expected.push_back(target.string());
  EXPECT_EQ(reviewer.asked, expected);
}

TEST_F(MediaRoutes, EveryFailureOfTheImageRouteIsAMessageWithoutAFile) {
  put(outputs / "by-url.png", kPng);
  put(outputs / "not-png.png", "GIF89a pretending");
  const fs::path target = dir.path() / "out" / "pic.png";
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string message;  // the whole message, or its start when `starts` is set
    bool starts = false;
    bool delivered = false;
  };
  const Case cases[] = {
      {"the route's error", json{{"error", "no media model"}, {"vram_swap", {{"action", "none"}}}}.dump(),
       500,
       "Image generation failed: no media model\nVRAM swap: action=none, total_ms=0, operator_evicted=false, "
       "operator_restored=false. "},
      {"not JSON", "<html>oops</html>", 502, "Image generation response parse failed: ", true},
      {"no file anywhere", json{{"status", "completed"}, {"filename", "../etc.png"}}.dump(), 200,
       "Image generation returned no local output path. Response:\n{\n  \"filename\": \"../etc.png\",\n  "
       "\"status\": \"completed\"\n}"},
      {"a file that is no PNG", json{{"filename", "not-png.png"}}.dump(), 200,
       "Image generation returned a local output path, but the file was not a valid PNG: " +
           (outputs / "not-png.png").string() + " does not have a PNG signature"},
      {"found by the last piece of its url", json{{"url", "/media/outputs/by-url.png"}}.dump(), 200,
       "OK generated image asset: pic.png\n", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(target);
    answer = [&c](const StubRequest&, StubConnection& conn) {
      conn.send_response(c.status, "application/json", c.body);
    };
    const MediaToolResult made = run_generate_image_tool(services, {{"prompt", "p"}}, target.string());
    if (c.starts)
      EXPECT_TRUE(made.message.starts_with(c.message)) << made.message;
    else
      EXPECT_EQ(made.message, c.message);
    EXPECT_EQ(made.final_path.has_value(), c.delivered);
    EXPECT_EQ(fs::exists(target), c.delivered);
  }

  // A blank prompt asks nothing; a node that does not answer is told as such.
  const size_t asked = seen().size();
  EXPECT_EQ(run_generate_image_tool(services, {{"prompt", "   "}}, "").message,
            "Error: prompt is required for generate_image");
  EXPECT_EQ(seen().size(), asked);
  MediaToolServices gone = services;
  node.stop();
  const MediaToolResult failed = run_generate_image_tool(gone, {{"prompt", "p"}}, "");
  EXPECT_TRUE(failed.message.starts_with("Image generation request failed: ")) << failed.message;
}

TEST_F(MediaRoutes, AClipIsDeliveredAsACheckedMp4) {
  put(outputs / "sivo_vid_1.mp4", kMp4);
  answer_json(
      {{"path", (outputs / "missing.mp4").string()}, {"filename", "sivo_vid_1.mp4"}, {"engine", "wan"}});
  const fs::path target = dir.path() / "site" / "videos" / "waves.mp4";
  const MediaToolResult made =
      run_generate_video_tool(services, {{"prompt", "waves"}, {"seconds", 3}}, target.string());
  ASSERT_EQ(made.final_path, target.string()) << made.message;
  EXPECT_EQ(made.message,
            "OK generated video asset: waves.mp4\nfile: " + target.string() +
                "\nurl: /media/outputs/waves.mp4\nengine: wan\nbytes: " + std::to_string(kMp4.size()) +
                "\nUse this MP4 as a real generated video asset; do not describe it as complete "
                "unless this file path is present.");
  const auto sent = seen();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/api/generate/video");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer op-token");
  EXPECT_EQ(json::parse(sent[0].body)["duration_seconds"], 3);

  put(outputs / "still.png", kPng);
  answer_json({{"path", (outputs / "still.png").string()}});
  const MediaToolResult wrong = run_generate_video_tool(services, {{"prompt", "waves"}}, "");
  EXPECT_EQ(wrong.message, "Video generation did not create a valid mp4/webm at the requested output path: " +
                               (outputs / "still.png").string() + " is not a recognized mp4/webm container");
  EXPECT_FALSE(wrong.final_path);
}

TEST_F(MediaRoutes, AMusicVideoIsPolledWithTheRunsBearerUntilItEnds) {
  put(outputs / "master.mp4", kMp4);
  int polls = 0;
  std::string final_status = "completed";
  answer = [&](const StubRequest& r, StubConnection& c) {
    if (r.method == "POST") {
      c.send_response(200, "application/json", json{{"job_id", "mv-1"}}.dump());
      return;
    }
    ++polls;
    if (polls == 1) {
      c.send_response(503, "text/plain", "busy");  // a busy server is polled again
    } else if (polls < 3) {
      c.send_response(200, "application/json", json{{"project", {{"status", "rendering"}}}}.dump());
    } else {
      c.send_response(
          200, "application/json",
          json{{"project",
                {{"status", final_status}, {"final", {{"path", (outputs / "master.mp4").string()}}}}}}
              .dump());
    }
  };
  const json args = {
      {"prompt", "a song about rivers"}, {"purpose", "music_project"}, {"audio_path", "s.mp3"}};
  const MediaToolResult made = run_generate_video_tool(services, args, "");
  ASSERT_EQ(made.final_path, (outputs / "master.mp4").string()) << made.message;
  EXPECT_NE(made.message.find("\nengine: autonomous_music_video_project\n"), std::string::npos)
      << made.message;
  const auto sent = seen();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].target, "/api/generate/video/music-project");
  EXPECT_EQ(json::parse(sent[0].body)["creative_direction"], "a song about rivers");
  for (const auto& r : sent) EXPECT_EQ(r.header("authorization"), "Bearer op-token") << r.target;
  EXPECT_EQ(sent[3].target, "/api/generate/video/music-project/mv-1");
  EXPECT_EQ(clock.sleeps().size(), 3u) << "one pause before each poll";

  // A failed project with no phase or job error is the quality gates'.
  polls = 2;
  final_status = "failed";
  EXPECT_EQ(run_generate_video_tool(services, args, "").message,
            "Music-video production mv-1 failed: quality gates rejected the project");
  // A production that never ends stops at the limit.
  polls = -1000000;
  services.music_limit = std::chrono::seconds(12);
  EXPECT_EQ(run_generate_video_tool(services, args, "").message,
            "Music-video production mv-1 exceeded the 24-hour safety limit.");
  // No bearer for the run: nothing is started.
  const size_t asked = seen().size();
  services.authorization.clear();
  EXPECT_EQ(run_generate_video_tool(services, args, "").message,
            "Music-video production could not obtain Sivo' local operator authorization.");
  EXPECT_EQ(seen().size(), asked);
}

// A poll answer that is JSON of another shape (a list, a status that is no text) says nothing
// of the project: the production is polled again until it ends.
TEST_F(MediaRoutes, APollAnswerOfAnotherShapeIsPolledAgain) {
  put(outputs / "master.mp4", kMp4);
  const std::vector<std::string> polled = {
      json::array({"rendering"}).dump(),
      json{{"project", {{"status", 3}}}}.dump(),
      json{{"project", "rendering"}}.dump(),
  };
  const std::string failed =
      json{{"project", {{"status", "failed"}, {"phase", 7}}}, {"job", {{"error", false}}}}.dump();
  size_t polls = 0;
  answer = [&](const StubRequest& r, StubConnection& c) {
    if (r.method == "POST") {
      c.send_response(200, "application/json", json{{"job_id", "mv-2"}}.dump());
      return;
    }
    const size_t at = polls++;
    if (at < polled.size()) {
      c.send_response(200, "application/json", polled[at]);
      return;
    }
    c.send_response(200, "application/json",
                    json{{"project", {{"status", "completed"}, {"final", {{"path", (outputs / "master.mp4").string()}}}}}}
                        .dump());
  };
  const json args = {{"prompt", "a song about rivers"}, {"mode", "music"}};
  const MediaToolResult made = run_generate_video_tool(services, args, "");
  EXPECT_EQ(made.final_path, (outputs / "master.mp4").string()) << made.message;
  EXPECT_EQ(polls, polled.size() + 1);

  // A failed project whose phase and job error are no text is the quality gates'.
  answer = [&](const StubRequest& r, StubConnection& c) {
    c.send_response(200, "application/json",
                    r.method == "POST" ? json{{"job_id", "mv-3"}}.dump() : failed);
  };
  EXPECT_EQ(run_generate_video_tool(services, args, "").message,
            "Music-video production mv-3 failed: quality gates rejected the project");
}

// The start answer is read whatever its status: one that is no JSON ends the call with why.
TEST_F(MediaRoutes, AStartAnswerThatIsNoJsonEndsTheCallAndMakesNoFile) {
  answer = [](const StubRequest&, StubConnection& c) { c.send_response(404, "text/plain", "not found"); };
  const fs::path target = dir.path() / "v" / "song.mp4";
  const MediaToolResult made =
      run_generate_video_tool(services, {{"prompt", "song"}, {"mode", "music-video"}}, target.string());
  EXPECT_TRUE(made.message.starts_with("Music-video start response could not be parsed: ")) << made.message;
  EXPECT_FALSE(made.final_path);
  EXPECT_FALSE(fs::exists(target.parent_path()));
}

TEST(BuildLoopMediaPath, OnlyTheFirstFolderAndTheFileNameOfASuggestionSurviveAsSlugs) {
  struct Case {
    bool video;
    json args;
    std::string rel;
  };
  const Case cases[] = {
      {false, {{"output_path", "assets/Sunrise Hero.PNG"}}, "assets/sunrise-hero.png"},
      {false, {{"output_path", "hero.jpg"}}, "images/hero.png"},
      {false, {{"output_path", "a/b/c.png"}}, "a/c.png"},
      {false, {{"output_path", "./pics\\Team.webp"}}, "pics/team.png"},
      {true, {{"output_path", "clips/intro.mov"}}, "clips/intro.mp4"},
      {false, {{"output_path", "C:/art/x.png"}, {"prompt", "Red Fox!"}}, "images/red-fox-abcd1234.png"},
      {false, {{"output_path", "../x.png"}, {"prompt", "Red Fox!"}}, "images/red-fox-abcd1234.png"},
      {false, {{"output_path", "https://cdn.test/x.png"}, {"prompt", "fox"}}, "images/fox-abcd1234.png"},
      {false, {{"output_path", "a//x.png"}, {"prompt", "fox"}}, "images/fox-abcd1234.png"},
      {false, {{"output_path", "/tmp/x.png"}, {"prompt", "fox"}}, "images/fox-abcd1234.png"},
      {false, {{"prompt", "!!!"}}, "images/asset-abcd1234.png"},
      {true, {{"prompt", "Ocean waves"}}, "videos/ocean-waves-abcd1234.mp4"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(build_loop_media_relative_path(c.video, c.args, "abcd1234"), c.rel) << c.args;
  EXPECT_EQ(media_file_stem("x/.png"), ".png") << "a name no longer than its ending keeps it";
}

TEST_F(MediaRoutes, TheBuildLoopPlacesTheAssetInTheArtifactFolderAndNamesItsPath) {
  put(outputs / "sivo_img_2.png", kPng);
  answer_json({{"path", (outputs / "sivo_img_2.png").string()}});
  const fs::path site = dir.path() / "site";
  const BuildLoopMedia media{services, site / "index.html"};
  std::vector<std::string> written;
  const std::string made =
      run_build_loop_media_tool(media, "generate_image", {{"prompt", "Harbour at dawn"}}, written);
  const std::string first_line = "OK: generated real image asset.\nrelative_path: images/harbour-at-dawn-";
  ASSERT_TRUE(made.starts_with(first_line)) << made;
  const std::string rel =
      made.substr(made.find("images/"), std::string("images/harbour-at-dawn-12345678.png").size());
  const fs::path full = site / rel;
  EXPECT_EQ(read(full), kPng);
  EXPECT_NE(
      made.find("Use exactly this relative path from " + (site / "index.html").string() + ": <img src=\"" +
                rel + "\">, CSS url('" + rel + "'), or TextureLoader.load('" + rel + "')."),
      std::string::npos)
      << made;
  EXPECT_NE(made.find("\n\nUnderlying generate_image result:\nOK generated image asset: "),
            std::string::npos);
  EXPECT_EQ(written, std::vector<std::string>{full.string()});

  answer_json({{"error", "the media runtime is not installed"}});
  written.clear();
  const std::string failed = run_build_loop_media_tool(
      media, "generate_video", {{"prompt", "waves"}, {"output_path", "clips/w.mp4"}}, written);
  EXPECT_EQ(failed, "ERROR: generate_video did not create the expected artifact asset at clips/w.mp4 (" +
                        (site / "clips" / "w.mp4").string() +
                        "). Underlying result:\nVideo generation failed: the media runtime is not installed");
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(run_build_loop_media_tool(media, "generate_image", {{"prompt", " "}}, written),
            "ERROR: prompt is required for generate_image.");
}

// The executor's arms: an output path is settled inside the run's folder before anything is asked.
struct MediaToolsThroughTheExecutor : MediaRoutes, operator_::testing::ToolRunKit {
  MediaToolsThroughTheExecutor() : ToolRunKit("make a poster") {}
  struct Bearer : ToolNode {
    std::string operator_authorization(int64_t) override { return "Bearer run-token"; }
  };
  TempDir project;
  void SetUp() override {
    ToolRunKit::services.http = &http;
    ToolRunKit::services.server_port = node.port();
    ToolRunKit::services.node = std::make_shared<Bearer>();
    env.set("XDG_DATA_HOME", dir.path().string());
    run->project_folder = project.path();
  }
};

TEST_F(MediaToolsThroughTheExecutor, AnOutputPathLeavingTheRunsFolderIsRefusedBeforeAnythingIsMade) {
  put(outputs / "sivo_img_3.png", kPng);
  answer_json({{"path", (outputs / "sivo_img_3.png").string()}});
  const std::string outside = (dir.path() / "elsewhere" / "x.png").string();
  for (const std::string& path : {std::string("../escape/x.png"), std::string("art/../../x.png"), outside}) {
    SCOPED_TRACE(path);
    const std::string refused = exec("generate_image", {{"prompt", "poster"}, {"output_path", path}});
    EXPECT_TRUE(refused.starts_with("Error: ")) << refused;
    EXPECT_NE(refused.find("Nothing was generated"), std::string::npos) << refused;
  }
  EXPECT_TRUE(seen().empty()) << "a refused path asked the media route";
  EXPECT_FALSE(fs::exists(project.path().parent_path() / "escape"));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));

  const std::string made = exec("generate_image", {{"prompt", "poster"}, {"output_path", "art/poster.png"}});
  EXPECT_TRUE(made.starts_with("OK generated image asset: poster.png\n")) << made;
  const fs::path delivered = fs::canonical(project.path()) / "art" / "poster.png";
  EXPECT_EQ(read(delivered), kPng);
  EXPECT_EQ(run->written_files.snapshot(), std::vector<std::string>{delivered.string()});
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].header("authorization"), "Bearer run-token");
}

}  // namespace
}  // namespace sivo::operator_
