// The two vision checks against a stand-in vision lane on a real loopback socket: the
// director-frame check (art director, adversarial audit, OCR) and the clip semantic review (three
// real frames sampled by ffmpeg from a real clip), the repair of answers cut short, and the rules
// that turn the answers into a verdict. The prompts are checked by their quoted parts and schema.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sys/stat.h>

#include "core/http_client.h"
#include "core/json.h"
#include "core/testing/installed.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/stub_http_server.h"
#include "core/process.h"
#include "core/testing/temp_dir.h"
#include "media/music/gates/clip_semantics.h"
#include "media/music/gates/director_frame_check.h"
#include "media/music/plan/shot_direction.h"
#include "media/ops/media_tool.h"
#include "media/ops/video_gates.h"

namespace sivo::media::music {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sivo::testing::TempDir;

// A vision lane stand-in: answers each request with the next scripted content (the last one
// again when they run out) and keeps every request body.
struct VisionStandIn {
  std::mutex mutex;
  std::vector<json> bodies;
  std::deque<std::string> contents;
  sivo::testing::StubHttpServer server{[this](const sivo::testing::StubRequest& request,
                                              sivo::testing::StubConnection& c) {
    std::string content;
    {
      std::lock_guard lock(mutex);
      bodies.push_back(json::parse(request.body));
      content = contents.empty() ? std::string() : contents.front();
      if (contents.size() > 1) contents.pop_front();
    }
    if (content == "<not json>") {
      c.send_response(200, "application/json", "<html>busy</html>");
      return;
    }
    if (content == "<503>") {
      c.send_response(503, "application/json", R"({"error":{"code":503,"message":"Loading model"}})");
      return;
    }
    const json reply{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}};
    c.send_response(200, "application/json", reply.dump());
  }};
  void script(std::vector<std::string> answers) {
    std::lock_guard lock(mutex);
    contents.assign(answers.begin(), answers.end());
    bodies.clear();
  }
  std::vector<json> requests() {
    std::lock_guard lock(mutex);
    return bodies;
  }
};

const std::string kGoodScores =
    R"({"visual_match":0.9,"lyric_match":0.8,"composition_quality":0.85,"anatomy_quality":0.9,"text_free":true,)"
    R"("object_integrity":0.9,"required_elements_present":true,"passed":true,"reason":"A clear frame."})";
const std::string kGoodAudit =
    R"({"reason":"One scene.","single_continuous_scene":true,"counts_match":true,"colors_match":true,)"
    R"("no_duplicate_subjects":true,"passed":true})";

class VisionChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    lane.http = &http;
    lane.ensure = [this]() -> std::optional<uint16_t> { return port; };
    const char* path = std::getenv("PATH");
    env.set("PATH", path ? path : "/usr/bin:/bin");
    env.set("HOME", dir.path().string());
    frame = dir.path() / "frame.png";
    make({"-f", "lavfi", "-i", "color=c=navy:size=320x180", "-frames:v", "1", frame.string()});
  }
  void make(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-y", "-hide_banner", "-loglevel", "error"};
    all.insert(all.end(), args.begin(), args.end());
    auto run = run_command_with_timeout("ffmpeg", all, std::chrono::seconds(60), env);
    ASSERT_TRUE(run && run->ok) << (run ? run->err : run.error().message);
  }
  Result<json> check_frame() {
    return sivo::testing::run_awaitable(
        check_director_frame_visual(lane, {frame, "the river keeps its promise", "a wide river at dawn", false}, env));
  }

  TempDir dir;
  MapEnv env;
  HttpClient http;
  VisionStandIn stand_in;
  std::optional<uint16_t> port = stand_in.server.port();
  VisionLane lane;
  fs::path frame;
};

TEST(VisionPrompts, TheAuthoredPromptsHoldTheirQuotedPartsAndSchemas) {
  const std::string art = director_frame_prompt("LYRIC", "DIRECTION", false);
  EXPECT_TRUE(art.starts_with(
      "You are the strict independent art director for a professional music video. Judge only the attached image. "
      "Lyric context: LYRIC. Required visual direction: DIRECTION. Do not require the performer in this story-only "
      "shot. This is one storyboard keyframe for a later moving clip, not the completed clip: accept one clear, "
      "visually strong moment from the direction."))
      << art;
  EXPECT_TRUE(art.ends_with(
      R"(Return JSON only: {"visual_match":0.0,"lyric_match":0.0,"composition_quality":0.0,"anatomy_quality":0.0,)"
      R"("text_free":false,"object_integrity":0.0,"required_elements_present":false,"passed":false,)"
      R"("reason":"short factual reason"}. Pass only a polished cinematic frame with no visible text and no )"
      "structural defect."));
  // 2,066 characters besides the lyric, the direction and the performer sentence.
  const std::string performer = "Do not require the performer in this story-only shot.";
  EXPECT_EQ(art.size() - 5 - 9 - performer.size(), 2066u);
  EXPECT_NE(director_frame_prompt("L", "D", true)
                .find("The requested performer must be the one clear adult male subject, with a natural undistorted "
                      "face."),
            std::string::npos);

  const std::string audit = director_frame_audit_prompt("DIRECTION");
  EXPECT_TRUE(audit.starts_with("Audit the attached storyboard still against this exact direction: DIRECTION. "
                                "Inspect pixels, not intent. A normal single photograph IS a single continuous "
                                "scene."));
  EXPECT_NE(audit.find(R"({"reason":"<one short pixel-based sentence>","single_continuous_scene":<true_or_false>,)"
                       R"("counts_match":<true_or_false>,"colors_match":<true_or_false>,)"
                       R"("no_duplicate_subjects":<true_or_false>,"passed":<true_or_false>})"),
            std::string::npos);
  EXPECT_TRUE(audit.ends_with(
      "Use no analysis outside JSON and no more than 25 words in reason. Pass only when all four booleans are true."));
  EXPECT_EQ(director_frame_audit_retry_prompt("D"),
            "Inspect the attached pixels against this exact direction: D. Return JSON only and emit these five "
            "booleans first, replacing every angle-bracket placeholder with the observed value: "
            R"({"single_continuous_scene":<true_or_false>,"counts_match":<true_or_false>,"colors_match":<true_or_false>,)"
            R"("no_duplicate_subjects":<true_or_false>,"passed":<true_or_false>,"reason":"<maximum twelve words>"}. )"
            "A normal photograph with architectural layers is one scene. Pass only if all four checks are true. Do "
            "not explain outside JSON.");

  const std::string semantic = clip_semantics_prompt("LYRIC", "DIRECTION", false);
  EXPECT_TRUE(semantic.starts_with(
      "You are the independent quality controller for a music-video shot. The three attached images are "
      "chronological frames from the same generated clip. Judge only what is visibly present. The lyric at this "
      "moment is: LYRIC. The required visual direction is: DIRECTION. The lyric is thematic context, NOT text that "
      "should appear inside the image: reward a clear visual performance, narrative action, atmosphere, or metaphor "
      "supporting its meaning. NO PEOPLE OR HUMAN FIGURES ARE ALLOWED IN THIS SHOT."))
      << semantic;
  EXPECT_NE(semantic.find(R"({"visual_match":0.0,"lyric_match":0.0,"composition_quality":0.0,"anatomy_quality":0.0,)"
                          R"("temporal_stability":0.0,"required_elements_present":false,)"
                          R"("unexpected_person_present":false,"passed":false,"reason":"short factual reason"}. )"
                          "Scores are from 0 to 1."),
            std::string::npos);
  EXPECT_TRUE(semantic.ends_with("Black, empty, unrelated, badly distorted, flickering, or identity-drifting shots "
                                 "must fail."));
  EXPECT_NE(clip_semantics_prompt("L", "D", true)
                .find("People are allowed only when they are explicitly part of the direction."),
            std::string::npos);
  // Between the schema and the closing sentence the prompt asks exactly these four things.
  EXPECT_NE(semantic.find("Scores are from 0 to 1. Set passed=true only when all three frames clearly match the "
                          "requested visual. Set required_elements_present=false when any concrete requested "
                          "subject, object, count, spatial relationship, action or lighting cue is absent from the "
                          "frames. Score temporal_stability from how the three frames hold together: natural "
                          "changes of pose, gaze, expression, position, lighting or camera between the frames are "
                          "the desired motion of the shot, not instability. Black, empty,"),
            std::string::npos)
      << semantic;
}

TEST(VisionAnswers, BracesAreTakenAndACutReasonIsRepairedOnlyWhenTheFieldsCameFirst) {
  const std::vector<RequiredField> fields{{"a", FieldKind::number}, {"ok", FieldKind::boolean}};
  const std::string closing = repair_closing("cut short.");
  auto prose = extract_vision_answer("Here you go: {\"a\": 1, \"ok\": true} hope it helps", closing, fields);
  ASSERT_TRUE(prose);
  EXPECT_FALSE(prose->repaired);
  EXPECT_EQ(prose->answer["a"], 1);
  auto cut = extract_vision_answer("{\"a\": 0.5, \"ok\": false, \"reason\": \"the frame sho", closing, fields);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->repaired);
  EXPECT_EQ(cut->answer["reason"], "cut short.");
  // Cut before a required field, a field of the wrong kind, or no reason key at all: no answer.
  EXPECT_FALSE(extract_vision_answer("{\"a\": 0.5, \"reason\": \"x", closing, fields));
  EXPECT_FALSE(extract_vision_answer("{\"a\": \"high\", \"ok\": true, \"reason\": \"x", closing, fields));
  EXPECT_FALSE(extract_vision_answer("{\"a\": 0.5, \"ok\": true", closing, fields));
  EXPECT_FALSE(extract_vision_answer("no json", closing, fields));
  EXPECT_EQ(json_score(json{{"a", "0.9"}}, "a"), 0);
  EXPECT_EQ(json_score(json{{"a", 0.9}}, "a"), 0.9);
}

TEST(DirectorFrameVerdict, TheRulesOfCreditLetteringAuditAndMissingElements) {
  const json good = json::parse(kGoodScores);
  const json audit = json::parse(kGoodAudit);
  const auto verdict = [&](json answer, json audit_answer, std::string ocr) {
    return director_frame_verdict({std::move(answer), std::move(audit_answer), std::move(ocr)});
  };
  auto accepted = verdict(good, audit, "");
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ((*accepted)["ocr_text"], "");
  EXPECT_EQ((*accepted)["adversarial_audit"], audit);

  // Metaphor credit: 0.5 becomes 0.75 and counts as passed, unless the reason also denies the lyric.
  json metaphor = good;
  metaphor["lyric_match"] = 0.5;
  metaphor["passed"] = false;
  metaphor["reason"] = "The wilted rose is a metaphor for grief.";
  auto credited = verdict(metaphor, audit, "");
  ASSERT_TRUE(credited) << credited.error().message;
  EXPECT_EQ((*credited)["lyric_match"], 0.75);
  metaphor["reason"] = "A metaphor for grief, but the lyric is not conveyed.";
  auto denied = verdict(metaphor, audit, "");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message,
            "Director frame rejected: visual=0.900, lyric=0.500, composition=0.850, anatomy=0.900, "
            "object_integrity=0.900, text_free=true. A metaphor for grief, but the lyric is not conveyed.");

  // Lettering: two letters pass, three fail, digits never count, letters of any script count.
  for (const auto& [ocr, passes] : std::vector<std::pair<std::string, bool>>{
           {"ab", true}, {"a 1", true}, {"abc", false}, {"2024 12:30 !!", true}, {"\u00e9\u00e8\u00ea", false}}) {
    auto checked = verdict(good, audit, ocr);
    EXPECT_EQ(checked.has_value(), passes) << ocr;
    if (!checked) {
      EXPECT_TRUE(checked.error().message.ends_with(". Deterministic OCR found unwanted visible lettering."))
          << checked.error().message;
    }
  }
  EXPECT_EQ(alphabetic_count("\u0416\u0436 9!"), 2u);

  // The audit: a room's layers are not panels, unless a divider is named too.
  json layers = audit;
  layers["single_continuous_scene"] = false;
  layers["passed"] = false;
  layers["reason"] = "Rows of seats face a stage wall.";
  EXPECT_TRUE(director_frame_audit_passed(layers));
  EXPECT_TRUE(verdict(good, layers, ""));
  layers["reason"] = "Rows of seats face a stage wall in a split screen.";
  EXPECT_FALSE(director_frame_audit_passed(layers));
  auto split = verdict(good, layers, "abc");
  ASSERT_FALSE(split);
  EXPECT_TRUE(split.error().message.ends_with(". Rows of seats face a stage wall in a split screen."));
  json silent = audit;
  silent.erase("reason");
  silent["counts_match"] = false;
  EXPECT_TRUE(verdict(good, silent, "")
                  .error()
                  .message.ends_with(". Adversarial count, colour, or scene-continuity audit failed."));

  // A subject that is only implied fails even with high scores; so does a score under its floor.
  json implied = good;
  implied["reason"] = "The singer is implied by the microphone.";
  EXPECT_FALSE(verdict(implied, audit, ""));
  json weak = good;
  weak["anatomy_quality"] = 0.77;
  weak.erase("reason");
  EXPECT_TRUE(verdict(weak, audit, "").error().message.ends_with("text_free=true. Visual QC failed."));
}

TEST_F(VisionChecks, TheDirectorFrameIsAskedScoredAuditedAndRepaired) {
  // Prose before the JSON, then a good audit: accepted, after two requests.
  stand_in.script({"Sure. " + kGoodScores, kGoodAudit});
  auto accepted = check_frame();
  ASSERT_TRUE(accepted) << accepted.error().message;
  auto requests = stand_in.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["model"], "vl");
  EXPECT_EQ(requests[0]["temperature"], 0);
  EXPECT_EQ(requests[0]["max_tokens"], 512);
  EXPECT_EQ(requests[1]["max_tokens"], 768);
  const json& content = requests[0]["messages"][0]["content"];
  ASSERT_EQ(content.size(), 2u);
  EXPECT_TRUE(content[0]["text"].get<std::string>().find("Lyric context: the river keeps its promise.") !=
              std::string::npos);
  EXPECT_TRUE(content[1]["image_url"]["url"].get<std::string>().starts_with("data:image/png;base64,iVBOR"));
  // The navy frame has no lettering for the OCR pass.
  EXPECT_EQ((*accepted)["ocr_text"], "");

  // Cut off before object_integrity: not repairable, asked again with 768 tokens; cut inside the
  // reason of the second: repaired.
  const std::string cut_early = R"({"visual_match":0.9,"lyric_match":0.8,"composition_quality":0.85,"anat)";
  const std::string cut_in_reason = kGoodScores.substr(0, kGoodScores.find("\"reason\"")) + "\"reason\":\"A cle";
  // The audit is cut in its reason too: kept, and asked once more with 2048 tokens.
  const std::string audit_cut = R"({"single_continuous_scene":true,"counts_match":true,"colors_match":true,)"
                                R"("no_duplicate_subjects":true,"passed":true,"reason":"One sce)";
  stand_in.script({cut_early, cut_in_reason, audit_cut, audit_cut});
  auto repaired = check_frame();
  ASSERT_TRUE(repaired) << repaired.error().message;
  EXPECT_EQ((*repaired)["reason"], "Vision response ended after complete structured scores.");
  EXPECT_EQ((*repaired)["adversarial_audit"]["reason"], "Audit response ended after complete boolean verdict.");
  requests = stand_in.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["max_tokens"], 512);
  EXPECT_EQ(requests[1]["max_tokens"], 768);
  EXPECT_EQ(requests[2]["max_tokens"], 768);
  EXPECT_EQ(requests[3]["max_tokens"], 2048);
  EXPECT_TRUE(requests[3]["messages"][0]["content"][0]["text"].get<std::string>().starts_with(
      "Inspect the attached pixels against this exact direction: a wide river at dawn."));

  // Two unusable answers, a reply that is no JSON, no lane: each its own failure, never a pass.
  stand_in.script({cut_early});
  EXPECT_EQ(check_frame().error().message,
            "Director-frame QC returned incomplete JSON after retry: " + cut_early.substr(0, 240));
  stand_in.script({kGoodScores, "nothing useful"});
  EXPECT_EQ(check_frame().error().message,
            "Director-frame adversarial audit returned incomplete JSON after retry: nothing useful");
  stand_in.script({"<not json>"});
  EXPECT_TRUE(check_frame().error().message.starts_with("Director-frame vision QC returned invalid data: "));
  // A lane that answers with an error status still answered: its JSON holds no content, so the
  // larger request follows and the check ends without an answer.
  stand_in.script({"<503>"});
  EXPECT_EQ(check_frame().error().message, "Director-frame QC returned incomplete JSON after retry: ");
  EXPECT_EQ(stand_in.requests().size(), 2u);
  port.reset();
  EXPECT_EQ(check_frame().error().message,
            "Director-frame QC needs Sivo' local vision model, but the vision lane is unavailable.");
  fs::remove(frame);
  EXPECT_EQ(check_frame().error().message,
            std::string("Could not read the director frame for visual QC: ") + std::strerror(ENOENT));
}

TEST_F(VisionChecks, LetteringTheOcrReadsRejectsAFrameTheArtDirectorPassed) {
  SIVO_SKIP_UNLESS_INSTALLED(find_program("tesseract", env)) << "tesseract is not installed";
  const fs::path text_card = dir.path() / "card.png";
  std::ofstream(dir.path() / "words.txt") << "SUMMER SALE";
  make({"-f", "lavfi", "-i", "color=c=white:size=640x200", "-vf",
        "drawtext=textfile=" + (dir.path() / "words.txt").string() + ":fontsize=96:fontcolor=black:x=40:y=50",
        "-frames:v", "1", text_card.string()});
  frame = text_card;
  stand_in.script({kGoodScores, kGoodAudit});
  auto rejected = check_frame();
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().message.ends_with("Deterministic OCR found unwanted visible lettering."))
      << rejected.error().message;
}

// What the OCR program printed, trimmed; a run that fails reads as no text. The program here prints
// fixed words with the page-break and blank lines a real OCR run ends with.
TEST(DirectorFrameOcr, PrintedTextIsTrimmedAndAFailedRunReadsAsNone) {
  TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  const struct {
    const char* script;
    const char* text;
  } rows[] = {
      {"printf '  AB \\n\\f'; exit 0", "AB"},
      {"printf 'XYZ'; exit 1", ""},
  };
  for (const auto& row : rows) {
    std::ofstream(bin / "tesseract", std::ios::trunc) << "#!/bin/sh\n" << row.script << "\n";
    ::chmod((bin / "tesseract").c_str(), 0755);
    const MapEnv env{{"PATH", bin.string()}, {"HOME", dir.path().string()}};
    EXPECT_EQ(ocr_text_of(dir.path() / "frame.png", env), row.text) << row.script;
  }
}

TEST(ClipSemanticVerdict, SampleTimesFloorsOverridesAndTheOccupancyContract) {
  const auto near = [](const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9);
  };
  near(semantic_sample_times(4), {0.2, 2.0, 3.68});
  near(semantic_sample_times(0.01), {0.01, 0.01, 0.01});
  near(semantic_sample_times(0), {0.01, 0.01, 0.01});
  // A 1 s clip at 12 frames a second: its 92 % (0.92 s) lies after its last frame (0.9167 s).
  near(semantic_sample_times(1, 12), {0.05, 0.5, 1 - 1.0 / 12});
  near(semantic_sample_times(4, 12), {0.2, 2.0, 3.68});

  const std::string repaired = "Vision response ended after complete structured scores.";
  const json strong{{"visual_match", 0.9},         {"lyric_match", 0.8},
                    {"composition_quality", 0.85}, {"anatomy_quality", 0.9},
                    {"temporal_stability", 0.85},  {"required_elements_present", true},
                    {"unexpected_person_present", false}, {"passed", false},
                    {"reason", repaired}};
  const auto verdict = [](json answer, json confirmation, bool people, bool verified) {
    return clip_semantic_verdict({std::move(answer), people, verified, json{{"keep", true}}, {0.1, 0.5, 0.9},
                                  std::move(confirmation)});
  };
  // Strong repaired scores pass by the override, whatever the confirmation said (or without one).
  EXPECT_TRUE(semantic_confirmation_due(strong, true, true));
  for (const json& confirmation : {json(nullptr), json{{"passed", false}}}) {
    auto passed = verdict(strong, confirmation, true, true);
    ASSERT_TRUE(passed) << passed.error().message;
    EXPECT_EQ((*passed)["truncated_score_override"], true);
    EXPECT_EQ((*passed)["effective_model_passed"], true);
    EXPECT_EQ((*passed)["engine"], "native_vlm");
    EXPECT_EQ((*passed)["editor_quality"], (json{{"keep", true}}));
    EXPECT_EQ((*passed)["verdict_confirmation"], confirmation);
  }
  // Above the floor but below the strong score: only a confirmation that passed lets it through.
  json middling = strong;
  middling["anatomy_quality"] = 0.8;
  EXPECT_FALSE(verdict(middling, nullptr, true, true));
  EXPECT_FALSE(verdict(middling, json{{"passed", false}}, true, true));
  auto confirmed = verdict(middling, json{{"passed", true}, {"reason", "fine"}}, true, true);
  ASSERT_TRUE(confirmed) << confirmed.error().message;
  EXPECT_EQ((*confirmed)["model_passed"], true);
  EXPECT_EQ((*confirmed)["truncated_score_override"], false);

  // A person the lane saw does not fail a take whose occupancy gate already ran, but is reported.
  json person = strong;
  person["unexpected_person_present"] = true;
  person["passed"] = true;
  person["reason"] = "fine";
  auto verified = verdict(person, nullptr, false, true);
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ((*verified)["vlm_unexpected_person_present"], true);
  EXPECT_EQ((*verified)["unexpected_person_present"], false);
  auto unverified = verdict(person, nullptr, false, false);
  ASSERT_FALSE(unverified);
  EXPECT_NE(unverified.error().message.find("unexpected_person_present=true. fine"), std::string::npos);
  // In a people-free shot a reason naming a person counts as one; a missing flag does too.
  json phrase = person;
  phrase["unexpected_person_present"] = false;
  phrase["reason"] = "The frame shows a person on the bridge.";
  EXPECT_FALSE(verdict(phrase, nullptr, false, false));
  EXPECT_TRUE(verdict(phrase, nullptr, true, false));
  phrase.erase("unexpected_person_present");
  EXPECT_FALSE(verdict(phrase, nullptr, false, false));

  // A complete passing answer under the lyric floor fails on it.
  json low_lyric = strong;
  low_lyric["lyric_match"] = 0.5;
  low_lyric["passed"] = true;
  low_lyric["reason"] = "Pretty.";
  EXPECT_EQ(verdict(low_lyric, nullptr, true, true).error().message,
            "Generated clip failed the independent semantic/anatomy gate. visual_match=0.900, lyric_match=0.500, "
            "composition_quality=0.850, anatomy_quality=0.900, temporal_stability=0.850, "
            "required_elements_present=true, unexpected_person_present=false. Pretty.");
  EXPECT_FALSE(semantic_confirmation_due(low_lyric, true, true));

  // The people rule of a scene's text.
  for (const auto& [text, people] : std::vector<std::pair<std::string, bool>>{
           {"an empty theatre where a singer once stood", false},
           {"hands on a railing", true},
           {"a quiet lake at dusk", false},
           {"Only the people explicitly directed may appear", true},
           {"NO people, human figures, faces, bodies may appear", false}})
    EXPECT_EQ(scene_shows_people(text), people) << text;
}

class ClipSemantics : public VisionChecks {
 protected:
  void SetUp() override {
    VisionChecks::SetUp();
    clip = dir.path() / "clip.mp4";
    make({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=12", "-t", "2", "-pix_fmt", "yuv420p", clip.string()});
    // The editor gate's interpreter: the stand-in, told how to answer.
    python = dir.path() / "python";
    fs::copy_file(media_scripts_dir().parent_path() / "tests/e2e/fixtures/video_gate_python_standin.py", python);
    ::chmod(python.c_str(), 0755);
    std::ofstream(python.string() + ".editor.mode") << "pass";
    env.set("SIVO_VIDEO_QC_PYTHON", python.string());
    // The frames are written to the temporary folder: this test's own.
    temp = dir.path() / "tmp";
    fs::create_directories(temp);
    const char* before = std::getenv("TMPDIR");
    tmpdir_before = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("TMPDIR", temp.c_str(), 1);
  }
  void TearDown() override {
    if (tmpdir_before)
      ::setenv("TMPDIR", tmpdir_before->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  Result<json> review(bool verified = true) {
    return sivo::testing::run_awaitable(review_clip_semantics(
        lane,
        {clip, "we ride the storm", "a lighthouse in a storm. Required camera execution: slow push. Occupancy contract: "
                                    "NO people may appear",
         false, verified},
        nullptr, env));
  }
  fs::path clip, python, temp;
  std::optional<std::string> tmpdir_before;
};

TEST_F(ClipSemantics, ThreeRealFramesAreJudgedAndTheEditorGateComesFirst) {
  const std::string answer =
      R"({"visual_match":0.9,"lyric_match":0.8,"composition_quality":0.85,"anatomy_quality":0.9,)"
      R"("temporal_stability":0.85,"required_elements_present":true,"unexpected_person_present":false,)"
      R"("passed":true,"reason":"A lighthouse in rain."})";
  stand_in.script({answer});
  auto passed = review();
  ASSERT_TRUE(passed) << passed.error().message;
  EXPECT_EQ((*passed)["reason"], "A lighthouse in rain.");
  EXPECT_EQ((*passed)["editor_quality"]["keep"], true);
  const json times = (*passed)["sample_times"];
  ASSERT_EQ(times.size(), 3u);
  EXPECT_NEAR(times[0].get<double>(), 0.1, 0.02);
  EXPECT_NEAR(times[2].get<double>(), 1.84, 0.02);
  auto requests = stand_in.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["max_tokens"], 768);
  const json& content = requests[0]["messages"][0]["content"];
  ASSERT_EQ(content.size(), 4u);
  // The direction forbids people, so the prompt says so; three distinct PNG frames follow it.
  EXPECT_NE(content[0]["text"].get<std::string>().find("NO PEOPLE OR HUMAN FIGURES ARE ALLOWED IN THIS SHOT."),
            std::string::npos);
  std::set<std::string> frames;
  for (size_t i = 1; i < 4; ++i) frames.insert(content[i]["image_url"]["url"].get<std::string>());
  EXPECT_EQ(frames.size(), 3u);
  for (const std::string& url : frames) EXPECT_TRUE(url.starts_with("data:image/png;base64,iVBOR"));
  // The frame files are gone from the temporary folder.
  EXPECT_TRUE(fs::is_empty(temp));

  // A repaired middling answer asks for the confirmation (256 tokens, same frames).
  const std::string middling =
      R"({"visual_match":0.9,"lyric_match":0.8,"composition_quality":0.85,"anatomy_quality":0.8,)"
      R"("temporal_stability":0.85,"required_elements_present":true,"unexpected_person_present":false,)"
      R"("passed":false,"reason":"The lighthouse beam cro)";
  stand_in.script({middling, R"(Answer: {"passed":true,"reason":"The beam sweeps the sea."})"});
  auto confirmed = review();
  ASSERT_TRUE(confirmed) << confirmed.error().message;
  EXPECT_EQ((*confirmed)["verdict_confirmation"]["reason"], "The beam sweeps the sea.");
  requests = stand_in.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["max_tokens"], 256);
  EXPECT_TRUE(requests[1]["messages"][0]["content"][0]["text"].get<std::string>().starts_with(
      "Recheck these same three chronological clip frames. The prior review's explanation was truncated after it "
      "reported visual_match=0.900, lyric_match=0.800, composition_quality=0.850, anatomy_quality=0.800,"));
  EXPECT_EQ(requests[1]["messages"][0]["content"].size(), 4u);

  stand_in.script({"I cannot tell."});
  EXPECT_EQ(review().error().message, "Lyric-relevance gate returned incomplete JSON: I cannot tell.");
  port.reset();
  EXPECT_EQ(review().error().message,
            "The independent lyric-relevance gate needs Sivo' local vision model, but the vision lane is unavailable.");
}

TEST_F(ClipSemantics, AnEditorRejectionEndsTheReviewBeforeAnyFrameOrRequest) {
  std::ofstream(python.string() + ".editor.mode", std::ios::trunc) << "reject";
  stand_in.script({"{}"});
  auto rejected = review();
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().message.starts_with("Sivo' independent editor rejected the generated clip"))
      << rejected.error().message;
  EXPECT_TRUE(stand_in.requests().empty());
}

}  // namespace
}  // namespace sivo::media::music
