// A take's gates in their order against real files: the real movement gate and polish script, the
// stand-in interpreter for the occupancy, identity and editor gates (which no model here can run)
// told to misbehave, and a stand-in vision lane for the semantic review. Each misbehaving gate
// rejects the take naming itself; a passing take is archived, scored and, when asked, polished and
// checked again.
#include "media/music/gates/clip_gates.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/http_client.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "media/music/gates/take_record.h"
#include "media/ops/media_tool.h"
#include "media/ops/video_gates.h"

namespace sivo::media::music {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sivo::testing::TempDir;

const std::string kPassingReview =
    R"({"visual_match":0.9,"lyric_match":0.8,"composition_quality":0.7,"anatomy_quality":0.9,)"
    R"("temporal_stability":0.8,"required_elements_present":true,"unexpected_person_present":false,)"
    R"("passed":true,"reason":"A steady pan over the card."})";

class ClipGates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_ = new TempDir();
    const fs::path card = suite_->path() / "card.png";
    const MapEnv tools = tool_env();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-f", "lavfi", "-i", "testsrc=size=640x360", "-frames:v", "1", card.string()},
             {"-loop", "1", "-i", card.string(), "-vf", "crop=320:180:'t*80':90,format=yuv420p", "-t", "2", "-r",
              "16", (suite_->path() / "pan.mp4").string()}}) {
      std::vector<std::string> all{"-y", "-hide_banner", "-loglevel", "error"};
      all.insert(all.end(), args.begin(), args.end());
      auto run = run_command_with_timeout("ffmpeg", all, std::chrono::seconds(60), tools);
      ASSERT_TRUE(run && run->ok) << (run ? run->err : run.error().message);
    }
  }
  static void TearDownTestSuite() { delete suite_; }
  static MapEnv tool_env() {
    const char* path = std::getenv("PATH");
    return MapEnv{{"PATH", path ? path : "/usr/bin:/bin"}};
  }

  void SetUp() override {
    roots.base = dir.path() / "user";
    fs::create_directories(uploads_dir(roots));
    std::ofstream(uploads_dir(roots) / "face.png") << "png";
    clip = dir.path() / "take.mp4";
    fs::copy_file(suite_->path() / "pan.mp4", clip);
    // The gates' interpreter: the stand-in, which runs the movement gate for real under the
    // set-up's Python with numpy.
    python = dir.path() / "python";
    fs::copy_file(media_scripts_dir().parent_path() / "tests/e2e/fixtures/video_gate_python_standin.py", python);
    ::chmod(python.c_str(), 0755);
    const char* home = std::getenv("HOME");
    std::ofstream(python.string() + ".real") << (home ? home : "") << "/.cache/sivora/llama-3.22.1/venv/bin/python";
    mode("editor", "pass");
    env = tool_env();
    env.set("HOME", dir.path().string());
    env.set("SIVO_VIDEO_QC_PYTHON", python.string());
    env.set("SIVO_FACE_QC_PYTHON", python.string());
    env.set("SIVO_VIDEO_GATE_MAX_SECS", "120");

    kit.vision.http = &http;
    kit.vision.ensure = [this]() -> std::optional<uint16_t> { return lane.port(); };
    kit.env = &env;
    kit.roots = roots;
    kit.archive = [this](fs::path source, std::string section,
                         std::string stem) -> boost::asio::awaitable<Result<fs::path>> {
      const fs::path target = dir.path() / "project" / section / (stem + source.extension().string());
      fs::create_directories(target.parent_path());
      fs::copy_file(source, target, fs::copy_options::overwrite_existing);
      co_return target;
    };
    shot.shot_id = "shot_002";
    shot.lyric = "";
    shot.visual_direction = "a test card drifting past";
    shot.camera_execution = "slow lateral pan";
    shot.take_number = 3;
  }
  void mode(const std::string& gate, const std::string& how) {
    std::ofstream(python.string() + "." + gate + ".mode", std::ios::trunc) << how;
  }
  // The scripts the stand-in interpreter was asked to run, in order.
  std::vector<std::string> scripts_run() {
    std::vector<std::string> scripts;
    std::ifstream in(python.string() + ".argv.jsonl");
    for (std::string line; std::getline(in, line);)
      scripts.push_back(fs::path(json::parse(line)["argv"][0].get<std::string>()).filename().string());
    return scripts;
  }
  TakeGateOutcome gate(json& attempt) { return sivo::testing::run_awaitable(run_take_gates(kit, shot, clip, attempt)); }

  static inline TempDir* suite_ = nullptr;
  TempDir dir;
  MediaFolderRoots roots;
  fs::path clip, python;
  MapEnv env;
  HttpClient http;
  std::mutex mutex;
  std::vector<json> reviews;
  sivo::testing::StubHttpServer lane{[this](const sivo::testing::StubRequest& request,
                                            sivo::testing::StubConnection& c) {
    {
      std::lock_guard lock(mutex);
      reviews.push_back(json::parse(request.body));
    }
    const json reply{{"choices", {{{"message", {{"content", kPassingReview}}}}}}};
    c.send_response(200, "application/json", reply.dump());
  }};
  TakeGateKit kit;
  TakeGateShot shot;
};

TEST_F(ClipGates, APassingPeopleFreeTakeIsArchivedAndScored) {
  json attempt = attempt_record(2, 77, json{{"engine", "standin"}});
  const TakeGateOutcome outcome = gate(attempt);
  ASSERT_EQ(outcome.kind, TakeGateOutcome::Kind::passed) << outcome.message << attempt.dump();
  ASSERT_TRUE(outcome.take);
  EXPECT_EQ(outcome.take->clip, clip);
  EXPECT_TRUE(attempt["error"].is_null());
  EXPECT_EQ(attempt["human_presence_quality"]["ok"], true);
  EXPECT_EQ(attempt["motion_quality"]["ok"], true);
  EXPECT_EQ(attempt["identity_quality"], (json{{"ok", true}, {"required", false}}));
  EXPECT_EQ(attempt["lyric_relevance"]["ok"], true);
  EXPECT_EQ(attempt["take_project_path"], (dir.path() / "project/takes/shot_002_take_03.mp4").string());
  EXPECT_TRUE(fs::exists(dir.path() / "project/takes/shot_002_take_03.mp4"));
  EXPECT_FALSE(attempt.contains("post_polish_quality"));
  // 0.25 * 0.9 + 0.15 * 0.8 + 0.2 * 0.7 + 0.22 * 0.9 + 0.18 * 0.8
  EXPECT_NEAR(attempt["candidate_score"].get<double>(), 0.827, 1e-9);
  EXPECT_EQ(outcome.take->score, attempt["candidate_score"].get<double>());
  // The occupancy gate ran with its fixed arguments; the lyric of an instrumental shot is named so.
  EXPECT_EQ(scripts_run(), (std::vector<std::string>{"video_human_presence_quality.py", "video_motion_quality.py",
                                                      "sivora_clip_critic.py"}));
  std::ifstream in(python.string() + ".argv.jsonl");
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(json::parse(first)["argv"],
            (json{(media_scripts_dir() / "video_human_presence_quality.py").string(), "--video", clip.string(),
                  "--sample-fps", "4"}));
  ASSERT_EQ(reviews.size(), 1u);
  const std::string prompt = reviews[0]["messages"][0]["content"][0]["text"];
  EXPECT_NE(prompt.find("The lyric at this moment is: instrumental."), std::string::npos);
  EXPECT_NE(prompt.find("a test card drifting past. Required camera execution: slow lateral pan. Occupancy "
                        "contract: NO people, human figures, faces, bodies, limbs, silhouettes, actors or ghost "
                        "figures may appear"),
            std::string::npos);
}

TEST_F(ClipGates, EachMisbehavingGateRejectsTheTakeNamingItself) {
  struct Case {
    const char* gate;
    const char* how;
    bool people;  // the shot allows people and needs the performer
    const char* key;
    TakeGateOutcome::Kind kind;
    const char* message_start;
  };
  using K = TakeGateOutcome::Kind;
  const Case cases[] = {
      {"presence", "reject", false, "human_presence_quality", K::rejected_early,
       "Generated people-free clip contains a detected face or human figure in 3/8 sampled frames; the take is "
       "rejected"},
      {"presence", "keep_exit1", false, "human_presence_quality", K::rejected_early,
       "Generated people-free clip contains a detected face or human figure in 0/0 sampled frames"},
      {"presence", "empty", false, "human_presence_quality", K::rejected_early,
       "Zero-human-presence gate returned invalid JSON: "},
      {"presence", "slow", false, "human_presence_quality", K::rejected_early,
       "Could not launch zero-human-presence gate with '"},
      // Our own occupancy script, where no face detector is installed, never passes a clip.
      {"presence", "real", false, "human_presence_quality", K::rejected_early,
       "Generated people-free clip contains a detected face or human figure in 0/0 sampled frames"},
      {"face", "reject", true, "identity_quality", K::rejected_reviewed,
       "Generated clip failed the independent face/identity quality gate."},
      {"face", "keep_exit1", true, "identity_quality", K::rejected_reviewed,
       "Generated clip failed the independent face/identity quality gate."},
      {"face", "empty", true, "identity_quality", K::rejected_reviewed, "Identity quality gate returned invalid JSON: "},
      {"face", "slow", true, "identity_quality", K::rejected_reviewed, "Could not launch identity quality gate with '"},
      {"editor", "reject", true, "lyric_relevance", K::rejected_reviewed,
       "Sivo' independent editor rejected the generated clip"},
      {"editor", "keep_exit1", true, "lyric_relevance", K::rejected_reviewed,
       "Sivo' independent editor rejected the generated clip"},
      {"editor", "empty", true, "lyric_relevance", K::rejected_reviewed,
       "Human-style video editor gate returned invalid JSON: "},
      {"editor", "slow", true, "lyric_relevance", K::rejected_reviewed,
       "Could not launch the human-style video editor gate with '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.gate) + " " + c.how);
    for (const char* gate : {"presence", "face", "editor"}) mode(gate, "pass");
    mode(c.gate, c.how);
    // A slow gate is stopped at a short limit; the real movement gate, which runs first, is then
    // answered at once so the limit cannot catch it on a loaded machine.
    const bool slow = std::string(c.how) == "slow";
    env.set("SIVO_VIDEO_GATE_MAX_SECS", slow ? "2" : "120");
    mode("motion", slow ? "pass" : "real");
    fs::remove(python.string() + ".pid");
    shot.people_allowed = c.people;
    shot.identity_required = c.people;
    shot.identity_references = {"/api/uploads/face.png"};
    json attempt = attempt_record(0, 1, json::object());
    const TakeGateOutcome outcome = gate(attempt);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_TRUE(outcome.message.starts_with(c.message_start)) << outcome.message;
    EXPECT_EQ(attempt["error"], outcome.message);
    EXPECT_EQ(attempt[c.key], (json{{"ok", false}, {"error", outcome.message}}));
    EXPECT_FALSE(attempt.contains("candidate_score"));
    EXPECT_FALSE(attempt.contains("take_project_path"));
    if (slow) {
      EXPECT_NE(outcome.message.find("it ran past 2 seconds and was stopped"), std::string::npos);
      std::ifstream pid_file(python.string() + ".pid");
      pid_t pid = 0;
      pid_file >> pid;
      ASSERT_GT(pid, 0);
      EXPECT_NE(::kill(pid, 0), 0) << "the slow gate is still running";
    }
    // The rejected clip stays for diagnosis.
    EXPECT_TRUE(fs::exists(clip));
  }
}

TEST_F(ClipGates, APeopleShotWithoutThePerformerRunsNeitherOccupancyNorIdentity) {
  shot.people_allowed = true;
  shot.identity_required = false;
  json attempt = attempt_record(0, 1, json::object());
  const TakeGateOutcome outcome = gate(attempt);
  ASSERT_EQ(outcome.kind, TakeGateOutcome::Kind::passed) << outcome.message;
  EXPECT_FALSE(attempt.contains("human_presence_quality"));
  EXPECT_EQ(attempt["identity_quality"], (json{{"ok", true}, {"required", false}}));
  EXPECT_EQ(scripts_run(), (std::vector<std::string>{"video_motion_quality.py", "sivora_clip_critic.py"}));
}

TEST_F(ClipGates, PolishReplacesTheClipAndItsChecksRunAgain) {
  shot.enhance_clips = true;
  json attempt = attempt_record(0, 1, json::object());
  const TakeGateOutcome outcome = gate(attempt);
  ASSERT_EQ(outcome.kind, TakeGateOutcome::Kind::passed) << outcome.message;
  const fs::path polished = dir.path() / "enh_take.mp4";
  EXPECT_EQ(outcome.take->clip, polished);
  auto geometry = probe_media_with_ffprobe(polished, env);
  ASSERT_TRUE(geometry) << geometry.error().message;
  EXPECT_EQ(geometry->width, 1920u);
  EXPECT_EQ(geometry->height, 1080u);
  EXPECT_EQ(attempt["post_polish_quality"]["ok"], true);
  EXPECT_EQ(attempt["post_polish_quality"]["human_presence"]["ok"], true);
  // Occupancy, movement and semantic review ran before and after the polish.
  EXPECT_EQ(reviews.size(), 2u);
  EXPECT_EQ(scripts_run().size(), 6u);

  // A polished clip that shows a person in a people-free shot: occupancy fails, the semantic review
  // is skipped, and the take is rejected naming both.
  mode("presence", "pass_once");
  fs::remove(python.string() + ".presence.calls");
  reviews.clear();
  json second = attempt_record(1, 2, json::object());
  const TakeGateOutcome refused = gate(second);
  EXPECT_EQ(refused.kind, TakeGateOutcome::Kind::rejected_reviewed);
  EXPECT_TRUE(refused.message.starts_with("Mandatory post-polish QC failed. motion=pass; identity=pass; "
                                          "semantic=Semantic review skipped because deterministic occupancy QC "
                                          "failed; human_presence=Generated people-free clip contains a detected "
                                          "face or human figure in 3/8"))
      << refused.message;
  EXPECT_EQ(second["post_polish_quality"]["ok"], false);
  EXPECT_EQ(reviews.size(), 1u);
  // The take had been archived before its polish failed.
  EXPECT_TRUE(second.contains("take_project_path"));

  // A polish script that cannot produce its file.
  auto missing = run_max_quality_polish(dir.path() / "no-such-clip.mp4", nullptr, env);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Required max-quality polish did not produce an artifact");
}

TEST(CandidateScore, WeightsAndClamps) {
  EXPECT_NEAR(candidate_score(json{{"visual_match", 1}, {"lyric_match", 1}, {"composition_quality", 1},
                                   {"anatomy_quality", 1}}),
              0.82, 1e-12);
  EXPECT_NEAR(candidate_score(json{{"visual_match", 3}, {"lyric_match", -1}, {"temporal_stability", "high"}}), 0.25,
              1e-12);
  EXPECT_EQ(candidate_score(json::array()), 0);
  EXPECT_EQ(polished_clip_path("/p/takes/a.mp4"), fs::path("/p/takes/enh_a.mp4"));
}

}  // namespace
}  // namespace sivo::media::music
