// The video request's readers and plans (engine families, timing, the native plan and its body,
// the model ranking), the container header and the blank-frame verdict, the camera move's request
// and command line, and the real ffmpeg runs of the blank-frame check, the delivery encode and the
// camera move on small files made here.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "core/base64.h"
#include "core/process.h"
#include "core/testing/closed_port.h"
#include "core/testing/installed.h"
#include "core/testing/local_probes.h"
#include "core/testing/temp_dir.h"
#include "media/video/camera_move.h"
#include "media/video/video_engines.h"
#include "media/image/image_status.h"
#include "media/video/device_pack_policy.h"
#include "media/video/external_video.h"
#include "media/video/identity_video.h"
#include "media/ops/media_tool.h"
#include "media/ops/video_gates.h"
#include "media/ops/video_tools.h"
#include "media/video/native_video_plan.h"
#include "media/video/video_catalog.h"
#include "media/video/video_job.h"
#include "media/video/video_request.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(VideoRequest, EngineNamesSelectTheirFamily) {
  struct Case {
    json body;
    std::string engine;
    std::optional<VideoFamily> family;
  };
  const std::vector<Case> cases{
      {json{{"video_engine", "  SD_Keyframe_Motion "}}, "sd_keyframe_motion", VideoFamily::keyframe_motion},
      {json{{"engine", "stand-in"}}, "stand-in", VideoFamily::standin},
      {json{{"video_engine", 7}, {"engine", "mini_sd"}}, "native_neural", VideoFamily::native_neural},
      {json{{"engine", "mini_sd_video"}}, "mini_sd_video", VideoFamily::mini_sd},
      {json{{"engine", "wan-2.2"}}, "wan-2.2", std::nullopt},
      {json::object(), "native_neural", VideoFamily::native_neural},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(requested_video_engine(c.body), c.engine) << c.body.dump();
    EXPECT_EQ(video_engine_family(requested_video_engine(c.body)), c.family) << c.body.dump();
  }
}

TEST(VideoRequest, NumbersAndFramesAreReadByTheirKeys) {
  EXPECT_EQ(request_number(json{{"seconds", " 1.5 "}}, {"seconds"}), 1.5);
  EXPECT_EQ(
      request_number(json{{"seconds", "five"}, {"duration_seconds", 3}}, {"seconds", "duration_seconds"}), 3);
  EXPECT_FALSE(request_number(json{{"seconds", "1.5s"}}, {"seconds"}));
  // A blank first key gives way to the next group; a non-text key is passed over.
  EXPECT_EQ(requested_first_frame(json{{"first_frame", 3}, {"start_image", " a.png "}}), "a.png");
  EXPECT_EQ(requested_first_frame(json{{"first_frame", " "}, {"identity_reference", "id.png"}}), "id.png");
  EXPECT_EQ(requested_last_frame(json{{"end_frame", "z.png"}}), "z.png");
  EXPECT_FALSE(requested_last_frame(json{{"first_frame", "a.png"}}));
}

TEST(VideoRequest, KeyframeTimingClampsAndSizes) {
  struct Case {
    json body;
    uint32_t plan_w, plan_h;
    double seconds;
    uint32_t fps, frames, width, height;
    double zoom;
  };
  const std::vector<Case> cases{
      {json::object(), 512, 512, 5, 12, 60, 512, 512, 0.12},
      {json{{"seconds", "3"}, {"duration_seconds", 2}}, 512, 512, 5, 12, 60, 512, 512, 0.12},
      {json{{"seconds", 0.5}, {"fps", 60}}, 1024, 1024, 1, 24, 24, 768, 768, 0.085},
      {json{{"seconds", 30}, {"fps", 7.5}}, 100, 40, 10, 12, 120, 100, 64, 0.12},
      {json{{"seconds", 1.6}, {"fps", 8}}, 320, 180, 1.6, 8, 13, 320, 180, 0.12},
  };
  for (const Case& c : cases) {
    const KeyframeTiming t = keyframe_motion_timing(c.body, c.plan_w, c.plan_h);
    EXPECT_EQ(t.seconds, c.seconds) << c.body.dump();
    EXPECT_EQ(t.fps, c.fps) << c.body.dump();
    EXPECT_EQ(t.frames, c.frames) << c.body.dump();
    EXPECT_EQ(t.width, c.width) << c.body.dump();
    EXPECT_EQ(t.height, c.height) << c.body.dump();
    EXPECT_EQ(t.zoom_step, c.zoom) << c.body.dump();
  }
  EXPECT_EQ(shortest_decimal(5.0), "5");
  EXPECT_EQ(shortest_decimal(1.5), "1.5");
  const auto [fade, offset] = keyframe_crossfade(5, 12);
  EXPECT_DOUBLE_EQ(fade, 0.25);
  EXPECT_DOUBLE_EQ(offset, 2.5);
  const auto [fade1, offset1] = keyframe_crossfade(1, 8);
  EXPECT_DOUBLE_EQ(fade1, 0.25);
  EXPECT_DOUBLE_EQ(offset1, 0.5);
}

TEST(NativeVideoPlan, FamiliesSizesStepsAndBody) {
  const ModelDirs none;
  const NativeVideoPlan ti2v = native_video_plan(json::object(), "Wan2.2-TI2V-5B-Q8_0.gguf", none);
  EXPECT_EQ(ti2v.model_profile, "base_wan_ti2v");
  EXPECT_EQ(ti2v.width, 832u);
  EXPECT_EQ(ti2v.height, 480u);
  EXPECT_EQ(ti2v.frames, 33u);
  EXPECT_EQ(ti2v.steps, 28u);
  EXPECT_EQ(ti2v.cfg, 6);
  EXPECT_TRUE(ti2v.flow_shift_used);
  const NativeVideoPlan portrait = native_video_plan(
      json{{"quality_tier", "cinematic"}, {"native_720p", true}, {"width", 480}, {"height", 832}},
      "Wan2.2-TI2V-5B-Q8_0.gguf", none);
  EXPECT_EQ(portrait.width, 704u);
  EXPECT_EQ(portrait.height, 1280u);
  EXPECT_EQ(portrait.steps, 36u);
  const NativeVideoPlan dual = native_video_plan(json::object(), "wan2.2-i2v-a14b-low_noise-q8_0.gguf", none);
  EXPECT_EQ(dual.steps, 18u);
  EXPECT_EQ(dual.high_noise_steps, 8u);
  EXPECT_EQ(dual.low_noise_steps, 10u);
  EXPECT_EQ(dual.cfg, 3.5);
  const json body = native_video_request_body(dual, "waves", std::nullopt, std::nullopt, "blur");
  EXPECT_EQ(body["sample_params"]["sample_steps"], 10);
  EXPECT_EQ(body["high_noise_sample_params"]["sample_steps"], 8);
  EXPECT_EQ(body["output_format"], "avi");
  EXPECT_TRUE(body["init_image"].is_null());
  const NativeVideoPlan ltx =
      native_video_plan(json{{"quality_tier", "fast"}, {"frames", 45}}, "ltx-2.3-q8.gguf", none);
  EXPECT_EQ(ltx.width, 640u);
  EXPECT_EQ(ltx.height, 384u);
  EXPECT_EQ(ltx.frames, 33u);  // 45 is past the fast cap of 33, which is already 8k+1
  const NativeVideoPlan other = native_video_plan(json{{"quality_tier", "fast"}}, "other.gguf", none);
  EXPECT_EQ(other.width, 640u);
  EXPECT_EQ(other.height, 368u);
  const NativeVideoPlan ltx45 = native_video_plan(json{{"frames", 45}}, "ltx-2.3-q8.gguf", none);
  EXPECT_EQ(ltx45.frames, 41u);
  const NativeVideoPlan names = native_video_plan(
      json{{"scheduler", "Karras "}, {"sampler", "DPM++ 2M Karras"}, {"seed", "42"}}, "", none);
  EXPECT_EQ(names.scheduler, "karras");
  EXPECT_EQ(names.sampler, "dpm++2m");
  EXPECT_EQ(names.seed, 42);
  EXPECT_EQ(native_video_frame_count(193, "quality"), 49u);
}

// The family read from the model's name, and the frame count snapped under the quality word's cap.
TEST(NativeVideoPlan, TheFamilyFromTheNameAndTheFramesUnderTheQualityCap) {
  const ModelDirs none;
  struct Family {
    const char* name;
    bool ti2v_5b, dual_expert, ltx23;
  };
  const Family families[] = {
      {"Wan2.2-TI2V-5B", true, false, false},
      {"wan2.2_ti2v_5b_bf16", true, false, false},
      {"wan2.2-ti2v-5b-fastwan", false, false, false},
      {"Wan2.2-TI2V-5B-Turbo", false, false, false},
      {"wan2.2_i2v_A14B_low_noise_fp8", false, true, false},
      {"wan2.2-i2v-a14b-high-noise", false, false, false},
      {"LTX2.3-dev", false, false, true},
      {"ltx-2.3-22b", false, false, true},
  };
  for (const Family& f : families) {
    const NativeVideoPlan plan = native_video_plan(json::object(), f.name, none);
    EXPECT_EQ(plan.ti2v_5b, f.ti2v_5b) << f.name;
    EXPECT_EQ(plan.dual_expert, f.dual_expert) << f.name;
    EXPECT_EQ(plan.ltx23, f.ltx23) << f.name;
  }
  struct Frames {
    uint32_t asked;
    const char* quality;
    uint32_t frames;
  };
  const Frames frames[] = {{200, "ultra", 81}, {200, "Max", 49}, {200, "preview", 33}, {10, "max", 17},
                           {50, "quality", 49}, {20, "cinematic", 17}, {80, "max", 77}};
  for (const Frames& f : frames)
    EXPECT_EQ(native_video_frame_count(f.asked, f.quality), f.frames) << f.asked << " " << f.quality;
}

// Models other than the Wan experts keep the longer side within the budget (640 for the quick
// tiers, 832 else) and snap each scaled side to their grid: LTX to the nearest 32 from 192 up,
// the others down to 16 from 256 up. The asked sides are rounded before they are scaled.
TEST(NativeVideoPlan, ScaledSidesSnapToTheModelsGrid) {
  const ModelDirs none;
  struct Case {
    const char* model;
    json request;
    uint32_t width, height;
  };
  const Case cases[] = {
      {"ltx-2.3-q8.gguf", {{"width", 1280}, {"height", 720}}, 832, 480},
      {"ltx-2.3-q8.gguf", {{"quality_tier", "fast"}, {"width", 2048}, {"height", 320}}, 640, 192},  // 100
      {"ltx-2.3-q8.gguf", {{"quality_tier", "fast"}, {"width", 2048}, {"height", 640}}, 640, 192},  // 200
      {"ltx-2.3-q8.gguf", {{"quality_tier", "fast"}, {"width", 2048}, {"height", 666}}, 640, 224},  // 208
      {"other.gguf", {{"quality_tier", "fast"}, {"width", 832}, {"height", 480}}, 640, 368},
      {"other.gguf", {{"quality_tier", "fast"}, {"width", 2048}, {"height", 320}}, 640, 256},  // 100
      {"other.gguf", {{"width", 1000}, {"height", 480.2}}, 832, 384},  // 480 x 0.832 = 399.36, not 399.53
  };
  for (const Case& c : cases) {
    const NativeVideoPlan plan = native_video_plan(c.request, c.model, none);
    EXPECT_EQ(plan.width, c.width) << c.model << " " << c.request.dump();
    EXPECT_EQ(plan.height, c.height) << c.model << " " << c.request.dump();
  }
}

// A failing runtime's log is summed up by its own error lines, not its progress bars.
// The distilled LoRA counts only when its whole file is there: a partial download keeps the plain
// LTX settings.
TEST(NativeVideoPlan, OnlyAWholeDistilledLoraSwitchesToItsSettings) {
  sivo::testing::TempDir dir;
  const ModelDirs dirs{dir.path()};
  const fs::path lora = dir.path() / "ltx-2.3-22b-distilled-lora-384.safetensors";
  std::ofstream(lora) << "partial";
  EXPECT_FALSE(native_video_plan(json::object(), "ltx-2.3-q8.gguf", dirs).distilled_lora);
  fs::resize_file(lora, 7'605'000'000ULL);  // sparse: no disk is used for the hole
  EXPECT_TRUE(native_video_plan(json::object(), "ltx-2.3-q8.gguf", dirs).distilled_lora);
  EXPECT_FALSE(native_video_plan(json::object(), "other.gguf", dirs).distilled_lora);
  // A partial copy in an earlier model folder does not hide a whole one in a later folder.
  sivo::testing::TempDir other;
  std::ofstream(other.path() / "ltx-2.3-22b-distilled-lora-384.safetensors") << "partial";
  EXPECT_TRUE(ltx_distilled_lora_present({other.path(), dir.path()}));
  EXPECT_FALSE(ltx_distilled_lora_present({other.path()}));
}

TEST(NativeVideoPlan, RuntimeLogExcerptKeepsTheErrorLines) {
  sivo::testing::TempDir dir;
  const auto excerpt_of = [&](const std::string& text) {
    const auto log = dir.path() / "runtime.log";
    std::ofstream(log, std::ios::binary) << text;
    return runtime_log_excerpt(log);
  };
  const std::string head = "Runtime log: " + (dir.path() / "runtime.log").string();
  EXPECT_EQ(excerpt_of("loading model\nCUDAMALLOC failed for 4 GiB\n|####   | 10%\r|#######| 20%\n"),
            head + "\nCUDAMALLOC failed for 4 GiB");
  std::string warnings;
  for (int i = 1; i <= 12; ++i) warnings += "[WARN] w" + std::to_string(i) + "\n";
  EXPECT_EQ(excerpt_of(warnings), head + "\n[WARN] w5\n[WARN] w6\n[WARN] w7\n[WARN] w8\n[WARN] w9\n[WARN] w10\n[WARN] "
                                         "w11\n[WARN] w12");
  EXPECT_EQ(excerpt_of("|###  |\r|#### |\n"), head);
  EXPECT_EQ(excerpt_of("[error] " + std::string(1000, 'x')), head + "\n[error] " + std::string(232, 'x'));
  EXPECT_EQ(runtime_log_excerpt(dir.path() / "none.log"), "Runtime log: " + (dir.path() / "none.log").string());
}

TEST(NativeVideoPlan, ModelFilesAreRankedAndRefused) {
  EXPECT_FALSE(classify_native_video_model_file("wan2.2-vae.safetensors"));
  EXPECT_FALSE(classify_native_video_model_file("model.safetensors"));
  // A folder of this run's own: a fixed name under the shared temporary folder is another
  // checkout's too when two run side by side.
  const sivo::testing::TempDir temp;
  const fs::path dir = temp.path() / "video-models";
  fs::create_directories(dir);
  for (const char* name :
       {"Wan2.2-TI2V-5B-Q4_0.gguf", "Wan2.2-TI2V-5B-Q8_0.gguf", "ltx-2.3-q8.gguf", "notes.txt"})
    std::ofstream(dir / name) << "w";
  EXPECT_EQ(find_native_video_model_file({dir}), "Wan2.2-TI2V-5B-Q8_0.gguf");
  EXPECT_FALSE(find_native_video_model_file({dir / "missing"}));
}

TEST(VideoChecks, HeadersAndLumaVerdicts) {
  EXPECT_TRUE(is_video_container_header(std::string("\x1a\x45\xdf\xa3", 4) + std::string(8, '\0')));
  EXPECT_TRUE(
      is_video_container_header(std::string("\0\0\0\x18"
                                            "ftypisom",
                                            12)));
  EXPECT_FALSE(is_video_container_header("\x89PNG\r\n\x1a\n\0\0\0\0"));
  EXPECT_EQ(judge_luma_samples(std::string(1024, '\0')),
            "decoded frames are blank or effectively monochrome");
  EXPECT_EQ(judge_luma_samples(std::string(2048, char(128))),
            "decoded frames are blank or effectively monochrome");
  EXPECT_EQ(judge_luma_samples(std::string(1000, char(100))),
            "decoder returned only 1000 luma samples (no complete video frame)");
  std::string varied;
  for (int i = 0; i < 2048; ++i) varied.push_back(static_cast<char>(i % 200));
  EXPECT_FALSE(judge_luma_samples(varied));
}

// Real ffmpeg: a moving test pattern passes the frame check and re-encodes to an MP4 of its size;
// a black clip fails it.
TEST(VideoChecks, FfmpegFrameCheckAndEncode) {
  SIVO_SKIP_UNLESS_INSTALLED(find_program("ffmpeg")) << "ffmpeg is not installed";
  // A folder of this run's own: a fixed name under the shared temporary folder is another
  // checkout's too when two run side by side.
  const sivo::testing::TempDir temp;
  const fs::path dir = temp.path() / "video-checks";
  fs::create_directories(dir);
  auto make = [&](const std::string& source, const fs::path& out) {
    auto run = run_ffmpeg({"-y", "-f", "lavfi", "-i", source, "-t", "1", "-c:v", "mjpeg", out.string()},
                          std::chrono::seconds(60));
    ASSERT_TRUE(run && run->success) << (run ? run->err : run.error().message);
  };
  make("testsrc=size=160x96:rate=8", dir / "pattern.avi");
  make("color=c=black:size=160x96:rate=8", dir / "black.avi");
  EXPECT_EQ(validate_video_frames(dir / "pattern.avi"), std::nullopt);
  EXPECT_EQ(validate_video_frames(dir / "black.avi"), "decoded frames are blank or effectively monochrome");
  EXPECT_TRUE(validate_video_frames(dir / "missing.avi")->starts_with("could not decode video frames: "));
  ASSERT_TRUE(encode_video_mp4_normalized(dir / "pattern.avi", dir / "pattern.mp4", std::nullopt));
  auto probe = probe_media_with_ffprobe(dir / "pattern.mp4");
  ASSERT_TRUE(probe) << probe.error().message;
  EXPECT_EQ(probe->width, 160u);
  EXPECT_EQ(probe->height, 96u);
  EXPECT_DOUBLE_EQ(probe->fps, 8.0);
  // A file with sound alone has no frame to show: it is no video, whatever its audio.
  const fs::path tone = dir / "tone.m4a";
  auto sound = run_ffmpeg({"-y", "-f", "lavfi", "-i", "sine=frequency=220:duration=1", tone.string()},
                          std::chrono::seconds(60));
  ASSERT_TRUE(sound && sound->success) << (sound ? sound->err : sound.error().message);
  auto audio_only = probe_media_with_ffprobe(tone);
  ASSERT_FALSE(audio_only);
  EXPECT_EQ(audio_only.error().message, "no video stream found in '" + tone.string() + "'");
  std::ofstream(dir / "words.mp4") << "plain text";
  auto words = probe_media_with_ffprobe(dir / "words.mp4");
  ASSERT_FALSE(words);
  EXPECT_TRUE(words.error().message.starts_with("ffprobe failed for '" + (dir / "words.mp4").string() + "': "))
      << words.error().message;
  // A concat list is no video: its files are not read through the whitelist.
  std::ofstream(dir / "list.ffconcat") << "ffconcat version 1.0\nfile 'http://192.0.2.10/x.mp4'\n";
  EXPECT_TRUE(validate_video_frames(dir / "list.ffconcat").has_value());
}

TEST(CameraMove, RequestFromTheBodyAndTheScriptsArguments) {
  sivo::testing::TempDir dir;
  const MediaFolderRoots roots{dir.path(), dir.path()};
  fs::create_directories(media_outputs_dir(roots));
  const fs::path still = media_outputs_dir(roots) / "still.png";
  std::ofstream(still) << "picture";
  std::ofstream(dir.path() / "outside.png") << "picture";
  const std::string url = "/media/outputs/still.png";

  struct Case {
    json body;
    int frames, fps, width;
    std::vector<std::pair<std::string, std::string>> motion;
  };
  const std::vector<Case> cases{
      {{{"source", url}, {"frames", 1}, {"fps", 120}}, 2, 60, 0, {}},
      {{{"source", url}, {"frames", 5000}, {"fps", 0}, {"width", -5}}, 900, 6, 0, {}},
      // A number that is not an integer takes the default; motion passes only as text.
      {{{"source_path", url}, {"frames", 24.5}, {"zoom", 1.2}, {"angle", " 5 "}, {"width", 320}},
       96, 24, 320, {{"--angle", "5"}}},
      {{{"source", 7}, {"image_path", url}, {"zoom", "1.2"}, {"translation_x", ""}}, 96, 24, 0, {{"--zoom", "1.2"}}},
  };
  for (const Case& c : cases) {
    auto move = read_camera_move_request(c.body, roots);
    ASSERT_TRUE(move) << c.body.dump() << move.error().message;
    EXPECT_EQ(move->frames, c.frames) << c.body.dump();
    EXPECT_EQ(move->fps, c.fps) << c.body.dump();
    EXPECT_EQ(move->width, c.width) << c.body.dump();
    EXPECT_EQ(move->motion, c.motion) << c.body.dump();
  }
  for (const auto& [body, error] : std::vector<std::pair<json, std::string>>{
           {json::object(), "source (a media image or video path) required"},
           {{{"source", "   "}}, "source (a media image or video path) required"},
           {{{"source", (dir.path() / "outside.png").string()}},
            "source must be an existing file inside the Sivo media output/upload folder"},
           {{{"source", "/media/outputs/missing.png"}},
            "source must be an existing file inside the Sivo media output/upload folder"}})
    EXPECT_EQ(read_camera_move_request(body, roots).error().message, error) << body.dump();

  CameraMoveRequest move;
  move.source = "/m/a.png";
  move.frames = 10;
  move.fps = 12;
  move.height = 180;
  move.motion = {{"--zoom", "1.2"}};
  EXPECT_EQ(camera_move_arguments(move, "/o/b.mp4"),
            (std::vector<std::string>{"--source", "/m/a.png", "--out", "/o/b.mp4", "--frames", "10", "--fps", "12",
                                      "--height", "180", "--zoom", "1.2"}));
}

// The move over a real picture: an H.264 clip of the asked size and frame count whose frames
// change; a text file named as a picture is refused before any tool reads it.
TEST(CameraMove, ThePictureMovesAndANonPictureIsRefused) {
  sivo::testing::TempDir dir;
  CameraMoveRequest move;
  move.source = dir.path() / "still.png";
  ASSERT_TRUE(run_ffmpeg({"-y", "-f", "lavfi", "-i", "testsrc=size=640x360", "-frames:v", "1", move.source.string()},
                         std::chrono::seconds(30)));
  move.frames = 12;
  move.fps = 12;
  move.width = 320;
  move.height = 180;
  move.motion = {{"--zoom", "1.4"}, {"--translation_x", "0.2"}};
  const fs::path out = dir.path() / "move.mp4";
  ASSERT_TRUE(run_camera_move(move, out));
  auto probed = run_command_with_timeout(
      "ffprobe",
      {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
       "stream=codec_name,width,height,nb_read_frames", "-of", "json", out.string()},
      std::chrono::seconds(30));
  ASSERT_TRUE(probed && probed->ok);
  const json probe = json::parse(probed->out);
  const json& stream = probe["streams"][0];
  EXPECT_EQ(stream["codec_name"], "h264");
  EXPECT_EQ(stream["width"], 320);
  EXPECT_EQ(stream["height"], 180);
  EXPECT_EQ(stream["nb_read_frames"], "12");
  // One digest a frame: the first and the last frame differ.
  auto hashed = run_ffmpeg({"-loglevel", "error", "-i", out.string(), "-f", "framemd5", "-"}, std::chrono::seconds(30));
  ASSERT_TRUE(hashed && hashed->success);
  std::vector<std::string> digests;
  std::istringstream lines(hashed->out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') digests.push_back(line.substr(line.rfind(',') + 1));
  ASSERT_EQ(digests.size(), 12u) << hashed->out;
  EXPECT_NE(digests.front(), digests.back());

  CameraMoveRequest fake = move;
  fake.source = dir.path() / "notes.png";
  std::ofstream(fake.source) << "not a picture at all";
  auto refused = run_camera_move(fake, dir.path() / "fake.mp4");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "the source is neither a picture nor a plain video file (MP4, Matroska/WebM or AVI)");
}

TEST(ExternalVideo, GpuSelectionSeedsAndDirectiveValues) {
  struct Gpu {
    std::map<std::string, std::string> set;
    std::optional<std::string> visible;
  };
  const Gpu gpus[] = {
      {{{"SIVO_MOBILEWAN_CUDA_VISIBLE_DEVICES", "0,1"}}, "0,1"},
      {{{"SIVO_MOBILEWAN_CUDA_VISIBLE_DEVICES", " 2 "}}, "2"},
      {{{"SIVO_MOBILEWAN_CUDA_VISIBLE_DEVICES", "0, 1"}}, std::nullopt},
      {{{"SIVO_MOBILEWAN_CUDA_VISIBLE_DEVICES", "0,,1"}}, std::nullopt},
      {{{"SIVO_MOBILEWAN_CUDA_VISIBLE_DEVICES", "GPU0"}}, std::nullopt},
      {{{"SIVO_MOBILEWAN_CUDA_VISIBLE_DEVICES", "-1"}}, std::nullopt},
      // The first variable that is set decides, even when its value is refused.
      {{{"SIVO_MOBILEWAN_CUDA_VISIBLE_DEVICES", "x"}, {"SIVO_VIDEO_CUDA_VISIBLE_DEVICES", "3"}}, std::nullopt},
      {{{"SIVO_VIDEO_CUDA_VISIBLE_DEVICES", "3"}, {"SIVO_QWEN_GPU", "4"}}, "3"},
      {{{"SIVO_QWEN_GPU", "4"}}, "4"},
      {{}, std::nullopt},
  };
  for (const Gpu& g : gpus) {
    MapEnv env;
    for (const auto& [k, v] : g.set) env.set(k, v);
    const auto vars = cuda_device_env(
        {"SIVO_MOBILEWAN_CUDA_VISIBLE_DEVICES", "SIVO_VIDEO_CUDA_VISIBLE_DEVICES", "SIVO_QWEN_GPU"}, env);
    SCOPED_TRACE(g.set.empty() ? "none" : g.set.begin()->second);
    if (!g.visible) {
      EXPECT_TRUE(vars.empty());
      continue;
    }
    ASSERT_EQ(vars.size(), 2u);
    EXPECT_EQ(vars.at("CUDA_VISIBLE_DEVICES"), g.visible);
    EXPECT_EQ(vars.at("CUDA_DEVICE_ORDER"), "PCI_BUS_ID");
  }
  // A fallback stands in when no variable is set.
  EXPECT_EQ(cuda_device_env({"SIVO_VIDEO_CUDA_VISIBLE_DEVICES"}, MapEnv{}, "1").at("CUDA_VISIBLE_DEVICES"), "1");

  const std::pair<json, int64_t> seeds[] = {
      {json{{"seed", "42.6"}}, 43},   {json{{"seed", 7}}, 7},   {json{{"seed", -2.5}}, -3},
      {json{{"seed", 1e30}}, INT64_MAX}, {json{{"seed", -1e30}}, INT64_MIN}, {json{{"seed", "nan"}}, 0},
  };
  for (const auto& [request, seed] : seeds) EXPECT_EQ(request_seed(request, 1), seed) << request.dump();
  // Without a readable seed the clock's second is the seed.
  EXPECT_EQ(request_seed(json{{"seed", "soon"}}, 1767000000), 1767000000);
  EXPECT_EQ(request_seed(json::object(), 1767000000), 1767000000);

  EXPECT_EQ(mobilewan_directive_value(json{{"camera_motion", " Locked "}}, "camera_motion"), "Locked");
  for (const json& none : {json{{"camera_motion", "AUTO"}}, json{{"camera_motion", "  "}},
                           json{{"camera_motion", 3}}, json{{"camera_motion", "Default"}}, json::object()})
    EXPECT_EQ(mobilewan_directive_value(none, "camera_motion"), std::nullopt) << none.dump();
}

TEST(ExternalVideo, MobileWanPromptKeepsOrBoundsTheSceneDirective) {
  const std::string exact(480, 's');
  const std::string prompt = mobilewan_prompt(json{{"scene_directive", exact}}, " p ");
  EXPECT_TRUE(prompt.starts_with("p Scene continuity: " + exact + ". Sustained")) << prompt;
  const std::string bounded = mobilewan_prompt(json{{"scene_directive", exact + "s"}}, "p");
  EXPECT_TRUE(bounded.starts_with("p Scene continuity: preserve the requested setting, subject count, props, "
                                  "time of day and weather exactly; do not substitute another location or add "
                                  "unrequested people. Sustained"))
      << bounded;
  EXPECT_EQ(mobilewan_prompt(json{{"motion_preset", "dynamic"}, {"look_preset", "film_noir"}}, ""),
            " Motion and look: continuous energetic subject motion throughout the entire shot, film noir. Sustained intentional action across the full shot, "
            "coherent temporal geometry, stable non-shaking cinematography, physically plausible movement, no "
            "frozen tableau.");
}

TEST(ExternalVideo, MobileWanIsReadyOnlyWithEveryFileNonEmpty) {
  sivo::testing::TempDir dir;
  MapEnv env{{"SIVO_MOBILEWAN_ROOT", (dir.path() / "root").string()},
             {"SIVO_MOBILEWAN_SOURCE", (dir.path() / "src").string()}};
  EXPECT_FALSE(mobilewan_runtime_ready(env));
  std::vector<fs::path> files{"src/scripts/sample.py", "src/mobilewan/pruning_plan.json", "src/LICENSE.txt",
                              "root/transformer/diffusion_pytorch_model.safetensors.index.json",
                              "root/venv/bin/python"};
  for (int i = 1; i <= 5; ++i) {
    files.push_back(fmt::format("root/transformer/diffusion_pytorch_model-{:05}-of-00005.safetensors", i));
    files.push_back(
        fmt::format("root/base-wan22-ti2v-5b-diffusers/transformer/diffusion_pytorch_model-{:05}-of-00005.safetensors", i));
  }
  for (int i = 1; i <= 3; ++i)
    files.push_back(fmt::format("root/base-wan22-ti2v-5b-diffusers/text_encoder/model-{:05}-of-00003.safetensors", i));
  for (const char* f : {"model_index.json", "text_encoder/config.json", "text_encoder/model.safetensors.index.json",
                        "transformer/config.json", "transformer/diffusion_pytorch_model.safetensors.index.json",
                        "vae/config.json", "vae/diffusion_pytorch_model.safetensors", "tokenizer/tokenizer.json"})
    files.push_back(fs::path("root/base-wan22-ti2v-5b-diffusers") / f);
  ASSERT_EQ(files.size(), 26u);
  for (const auto& f : files) {
    fs::create_directories((dir.path() / f).parent_path());
    std::ofstream(dir.path() / f) << "x";
  }
  EXPECT_TRUE(mobilewan_runtime_ready(env));
  // The catalogue asks on every call: its MobileWan row follows the files without a restart.
  EXPECT_EQ(builtin_video_engine_catalog(env)[3]["runtime_ready"], true);
  // An empty file, or a folder in a file's place, is not installed.
  const fs::path vae = dir.path() / "root/base-wan22-ti2v-5b-diffusers/vae/diffusion_pytorch_model.safetensors";
  std::ofstream(vae, std::ios::trunc).close();
  EXPECT_FALSE(mobilewan_runtime_ready(env));
  EXPECT_EQ(builtin_video_engine_catalog(env)[3]["runtime_ready"], false);
  fs::remove(vae);
  fs::create_directories(vae);
  EXPECT_FALSE(mobilewan_runtime_ready(env));
  // The interpreter is the root's unless one is set.
  EXPECT_EQ(mobilewan_python(env), dir.path() / "root/venv/bin/python");
  env.set("SIVO_MOBILEWAN_PYTHON", "/opt/py");
  EXPECT_EQ(mobilewan_python(env), "/opt/py");
}

// The delivery master: asked for, or the top tiers; never for "native"; its size by the aspect.
TEST(NativeVideoPlan, DeliverySizeByAskAndAspect) {
  using Size = std::optional<std::pair<uint32_t, uint32_t>>;
  struct Case {
    json request;
    const char* tier;
    uint32_t width, height;
    Size size;
  };
  const Case cases[] = {
      {json{{"delivery_polish", true}, {"delivery_resolution", "native"}}, "quality", 1280, 720, std::nullopt},
      {json::object(), "max", 1280, 720, std::pair<uint32_t, uint32_t>{1920, 1080}},
      {json::object(), "quality", 1280, 720, std::nullopt},
      {json{{"master_delivery", true}}, "quality", 768, 1024, std::pair<uint32_t, uint32_t>{1080, 1440}},
      {json{{"delivery_polish", "yes"}}, "ultra", 1000, 1000, std::pair<uint32_t, uint32_t>{1080, 1080}},
      {json{{"delivery_polish", false}}, "max", 1280, 720, std::nullopt},
      {json{{"delivery_polish", true}}, "", 0, 0, std::pair<uint32_t, uint32_t>{1080, 1080}},
      {json{{"delivery_polish", true}}, "", 1040, 1000, std::pair<uint32_t, uint32_t>{1080, 1080}},
      {json{{"delivery_polish", true}}, "", 1000, 720, std::pair<uint32_t, uint32_t>{1440, 1080}},
      {json{{"delivery_polish", true}}, "", 480, 832, std::pair<uint32_t, uint32_t>{1080, 1920}},
      {json{{"delivery_polish", true}}, "", 832, 480, std::pair<uint32_t, uint32_t>{1920, 1080}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(standin_delivery_plan(c.request, c.tier, c.width, c.height), c.size)
        << c.request.dump() << " " << c.tier << " " << c.width << "x" << c.height;
}

// The short camera vocabulary: rows by kind, a lens always "<value> cinema lens", anything else the
// value with underscores as blanks.
TEST(ExternalVideo, CameraVocabularyByKind) {
  const std::tuple<const char*, const char*, const char*> rows[] = {
      {"shot_size", "Extreme_Wide", "extreme-wide establishing shot"},
      {"shot_size", "wide", "wide establishing shot"},
      {"camera_motion", " Push_In ", "smooth dolly forward with steadily increasing subject scale"},
      {"camera_motion", "whip_pan", "whip pan"},
      {"camera_lens", "35mm", "35mm cinema lens"},
      {"camera_lens", "wide", "wide cinema lens"},
      {"camera_stabilization", "tripod", "tripod-stable camera"},
      {"physics_preset", "human_contact", "balanced anatomy, planted feet and believable human contact"},
      {"look_preset", "Anime", "polished anime visual finish"},
      {"colour_grade", "teal_orange", "teal orange"},
  };
  for (const auto& [kind, value, phrase] : rows) EXPECT_EQ(camera_vocabulary_phrase(kind, value), phrase) << value;
}

// Stand-In is installed with a 14B base (both compact experts, or both official first shards)
// and eight files of at least their sizes; its interpreter is MobileWan's unless set.
TEST(ExternalVideo, StandInReadinessBySizeAndBase) {
  sivo::testing::TempDir dir;
  const fs::path root = dir.path() / "si", models = dir.path() / "comfy";
  MapEnv env{{"SIVO_STANDIN_ROOT", root.string()}, {"SIVO_COMFYUI_MODELS_DIR", models.string()},
             {"SIVO_MOBILEWAN_PYTHON", (dir.path() / "mw-python").string()}};
  EXPECT_EQ(standin_python(env), dir.path() / "mw-python");
  auto put = [](const fs::path& f, uintmax_t size) {
    fs::create_directories(f.parent_path());
    std::ofstream(f) << "x";
    fs::resize_file(f, size);
  };
  put(root / "source/infer.py", 1000);
  put(root / "checkpoints/Stand-In/Stand-In_wan2.2_T2V_A14B_high.ckpt", 500000000);
  put(root / "checkpoints/Stand-In/Stand-In_wan2.2_T2V_A14B_low.ckpt", 499999999);
  put(root / "checkpoints/antelopev2/models/antelopev2/glintr100.onnx", 100000000);
  put(root / "checkpoints/common/models_t5_umt5-xxl-enc-bf16.pth", 1000000000);
  put(models / "vae/wan_2.1_vae.safetensors", 100000000);
  put(dir.path() / "mw-python", 1000000);
  const std::string shard = "diffusion_pytorch_model-00001-of-00006.safetensors";
  put(root / "checkpoints/Wan2.2/t2v/high_noise_model" / shard, 1);
  // One official shard is no base; one byte short of a branch's size is not installed.
  EXPECT_FALSE(standin_runtime_ready(env));
  put(root / "checkpoints/Wan2.2/t2v/low_noise_model" / shard, 1);
  EXPECT_FALSE(standin_runtime_ready(env));
  fs::resize_file(root / "checkpoints/Stand-In/Stand-In_wan2.2_T2V_A14B_low.ckpt", 500000000);
  EXPECT_TRUE(standin_runtime_ready(env));
  // The compact experts alone are a base as well.
  fs::remove_all(root / "checkpoints/Wan2.2");
  EXPECT_FALSE(standin_runtime_ready(env));
  put(models / "diffusion_models/wan2.2_t2v_high_noise_14B_fp8_scaled.safetensors", 1);
  put(models / "diffusion_models/wan2.2_t2v_low_noise_14B_fp8_scaled.safetensors", 1);
  EXPECT_TRUE(standin_runtime_ready(env));
  // A folder in the interpreter's place is not one.
  fs::remove(dir.path() / "mw-python");
  fs::create_directories(dir.path() / "mw-python");
  EXPECT_FALSE(standin_runtime_ready(env));

  // GPUs: its own variable, else the video one, else the second GPU.
  EXPECT_EQ(standin_cuda_devices(MapEnv{}).at("CUDA_VISIBLE_DEVICES"), "1");
  EXPECT_EQ(standin_cuda_devices(MapEnv{{"SIVO_VIDEO_CUDA_VISIBLE_DEVICES", "3"}}).at("CUDA_VISIBLE_DEVICES"), "3");
  EXPECT_EQ(standin_cuda_devices(MapEnv{{"SIVO_STANDIN_CUDA_VISIBLE_DEVICES", " 2 "}}).at("CUDA_VISIBLE_DEVICES"),
            "2");
  EXPECT_TRUE(standin_cuda_devices(MapEnv{{"SIVO_STANDIN_CUDA_VISIBLE_DEVICES", "0, 1"}}).empty());
}

TEST(ExternalVideo, StandInFramesStepsGuidanceAndBase) {
  for (const auto& [seconds, frames] : std::initializer_list<std::pair<double, uint32_t>>{
           {3, 49}, {1, 17}, {5, 81}, {2.1, 37}, {0.2, 17}, {9, 81}})
    EXPECT_EQ(standin_frame_count_for(seconds), frames) << seconds;
  sivo::testing::TempDir dir;
  MapEnv env{{"SIVO_STANDIN_ROOT", dir.path().string()}};
  StandInSettings s = standin_settings(json::object(), env);
  EXPECT_EQ(s.frames, 49u);
  EXPECT_EQ(s.steps, 8u);
  EXPECT_EQ(s.cfg, 1.0);
  EXPECT_EQ(s.base_format, "compact_fp8");
  EXPECT_EQ(s.official_base_path, dir.path() / "checkpoints/Wan2.2/t2v");
  EXPECT_EQ(s.vram_limit_gib, "14.5");
  EXPECT_EQ(standin_settings(json{{"steps", 2}, {"cfg", 9}}, env).steps, 4u);
  EXPECT_EQ(standin_settings(json{{"steps", 50}}, env).steps, 30u);
  EXPECT_EQ(standin_settings(json{{"cfg", 9}}, env).cfg, 7.0);
  EXPECT_EQ(standin_settings(json{{"guidance_scale", "2.5"}}, env).cfg, 2.5);
  env.set("SIVO_STANDIN_CFG", "abc");
  env.set("SIVO_STANDIN_STEPS", "12");
  env.set("SIVO_STANDIN_BASE_FORMAT", "bf16");
  s = standin_settings(json{{"seconds", "2.1"}}, env);
  EXPECT_EQ(s.cfg, 1.0);
  EXPECT_EQ(s.steps, 12u);
  EXPECT_EQ(s.frames, 37u);
  EXPECT_EQ(s.base_format, "compact_fp8");
  env.set("SIVO_STANDIN_BASE_FORMAT", " official_bf16 ");
  EXPECT_EQ(standin_settings(json::object(), env).base_format, "official_bf16");
  // The distilled base: four steps, its own path, shift and boundary.
  fs::create_directories(dir.path() / "checkpoints/Wan2.2/t2v-bf16-distill/high_noise_model");
  env.set("SIVO_STANDIN_STEPS", "x");
  s = standin_settings(json::object(), env);
  EXPECT_TRUE(s.distilled);
  EXPECT_EQ(s.steps, 4u);
  EXPECT_EQ(s.official_base_path, dir.path() / "checkpoints/Wan2.2/t2v-bf16-distill");
  EXPECT_EQ(s.sigma_shift, 1.0);
  EXPECT_EQ(s.switch_boundary, 0.75);

  // No camera directive is a locked camera; a move asks for travel.
  EXPECT_FALSE(standin_camera_travel(json::object()));
  EXPECT_FALSE(standin_camera_travel(json{{"camera_motion", "locked"}}));
  EXPECT_TRUE(standin_camera_travel(json{{"camera_motion", "pan_left"}}));
  EXPECT_EQ(standin_prompt(json{{"motion", "Cinematic"}, {"subject_name", "Bo"}}, " Bo runs "),
            "the man runs. Motion: natural cinematic subject motion with believable weight, inertia and secondary "
            "movement. The main subject is a man. Preserve his exact facial identity while he performs continuous "
            "intentional action. Stable non-shaking cinematic camera, coherent anatomy, no frozen tableau.");
}

TEST(ExternalVideo, WanAnimateSettingsReadinessAndReceipt) {
  const auto default_settings = wan_animate_settings(json::object());
  EXPECT_EQ(default_settings.resolution, "640*360");
  EXPECT_EQ(default_settings.frames, 49u);
  EXPECT_EQ(default_settings.steps, 20u);
  EXPECT_TRUE(default_settings.replace);
  EXPECT_TRUE(default_settings.negative_prompt.starts_with("shaky camera"));
  EXPECT_EQ(wan_animate_settings(json{{"width", 720}, {"height", 1280}}).resolution, "360*640");
  EXPECT_EQ(wan_animate_settings(json{{"width", 500}, {"height", 500}}).resolution, "640*360");
  for (const auto& [seconds, frames] :
       std::initializer_list<std::pair<double, uint32_t>>{{1, 29}, {0.5, 29}, {4.75, 49}, {1.6, 49}})
    EXPECT_EQ(wan_animate_frame_count_for(seconds), frames) << seconds;
  EXPECT_EQ(wan_animate_settings(json{{"steps", 8}}).steps, 16u);
  EXPECT_EQ(wan_animate_settings(json{{"steps", "40"}}).steps, 30u);
  EXPECT_TRUE(wan_animate_settings(json{{"character_replacement", "no"}}).replace);
  EXPECT_FALSE(wan_animate_settings(json{{"character_replacement", false}, {"replacement_mode", true}}).replace);
  EXPECT_FALSE(wan_animate_settings(json{{"replacement_mode", false}}).replace);
  EXPECT_EQ(wan_animate_settings(json{{"negative_prompt", ""}}).negative_prompt, "");

  const std::pair<json, std::optional<std::string>> receipts[] = {
      {json{{"driver_qualification", {{"usable", true}, {"returncode", 0}}}}, std::nullopt},
      {json{{"driver_qualification", {{"usable", true}, {"returncode", 1}, {"reasons", {"no pose", 3, "dark"}}}}},
       "Wan2.2-Animate driving-video qualification failed: no pose; dark"},
      {json{{"driver_qualification", {{"usable", false}, {"returncode", 0}, {"reasons", "bad"}}}},
       "Wan2.2-Animate driving-video qualification failed: the driving-video qualification did not pass"},
      {json{{"driver_qualification", {{"usable", true}, {"returncode", 0}}}, {"driver_qualification_bypassed", true}},
       "Wan2.2-Animate used an unqualified driving-video override; Sivo will not admit that output to a project"},
      {json::object(), "Wan2.2-Animate receipt has no driving-video qualification evidence"},
  };
  for (const auto& [receipt, refusal] : receipts) EXPECT_EQ(wan_animate_driver_refusal(receipt), refusal) << receipt;

  sivo::testing::TempDir dir;
  MapEnv env{{"SIVO_WAN_ANIMATE_ROOT", dir.path().string()}};
  EXPECT_EQ(wan_animate_python(env), dir.path() / "venv/bin/python");
  std::vector<std::string> files{"source/generate.py", "source/wan/modules/animate/preprocess/preprocess_data.py",
                                 "venv/bin/python"};
  for (const char* f : {"config.json", "Wan2.1_VAE.pth", "diffusion_pytorch_model.safetensors.index.json",
                        "models_clip_open-clip-xlm-roberta-large-vit-huge-14.pth", "models_t5_umt5-xxl-enc-bf16.pth",
                        "process_checkpoint/pose2d/vitpose_h_wholebody.onnx/end2end.onnx",
                        "process_checkpoint/det/yolov10m.onnx", "process_checkpoint/sam2/sam2_hiera_large.pt",
                        "relighting_lora/adapter_model.safetensors"})
    files.push_back(std::string("checkpoint/") + f);
  for (int i = 1; i <= 4; ++i)
    files.push_back(fmt::format("checkpoint/diffusion_pytorch_model-{:05}-of-00004.safetensors", i));
  ASSERT_EQ(files.size(), 16u);  // and the adapter script of the source tree
  for (const auto& f : files) {
    fs::create_directories((dir.path() / f).parent_path());
    std::ofstream(dir.path() / f) << "x";
  }
  EXPECT_TRUE(wan_animate_runtime_ready(env));
  std::ofstream(dir.path() / "checkpoint/relighting_lora/adapter_model.safetensors", std::ios::trunc).close();
  EXPECT_FALSE(wan_animate_runtime_ready(env));
}

// The Stand-In adapter refuses inputs it cannot render from before it needs the GPU, naming the
// cause on the last line of standard error, which the node reports.
TEST(ExternalVideo, TheStandInAdapterNamesWhatItCannotRenderFrom) {
  const auto python = find_program("python3");
  SIVO_SKIP_UNLESS_INSTALLED(python) << "python3 is not installed";
  sivo::testing::TempDir dir;
  std::ofstream(dir.path() / "face.png") << "png";
  auto args_with = [&](std::map<std::string, std::string> changed) {
    std::map<std::string, std::string> given{
        {"--reference-image", (dir.path() / "face.png").string()}, {"--prompt", "p"}, {"--negative-prompt", "n"},
        {"--output", (dir.path() / "o.mp4").string()}, {"--receipt", (dir.path() / "o.json").string()},
        {"--seed", "1"}, {"--width", "832"}, {"--height", "480"}, {"--frames", "17"}, {"--fps", "16"},
        {"--steps", "8"}, {"--cfg", "1"}, {"--base-format", "official_bf16"},
        {"--official-base-path", (dir.path() / "base").string()}, {"--sigma-shift", "5"},
        {"--switch-boundary", "0.875"}, {"--vram-limit-gib", "14.5"}};
    for (auto& [k, v] : changed) given[k] = v;
    std::vector<std::string> args{(media_scripts_dir() / "sivora_standin_generate.py").string()};
    for (const auto& [k, v] : given) {
      args.push_back(k);
      args.push_back(v);
    }
    return args;
  };
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"--reference-image", "/no/face.png"}}, "reference image /no/face.png does not exist"},
      {{{"--width", "830"}}, "size 830x480 is not a multiple of 16"},
      {{{"--frames", "18"}}, "frame count 18 is not of the form 4k+1 from 17"},
      {{{"--denoising-strength", "1.5"}}, "denoising strength 1.5 is outside (0, 1]"},
      {{}, "official base expert high_noise_model is missing under " + (dir.path() / "base").string()},
  };
  for (const auto& [changed, cause] : cases) {
    ProcessSpec spec;
    spec.program = *python;
    spec.args = args_with(changed);
    spec.env["PYTHONDONTWRITEBYTECODE"] = "1";
    spec.time_limit = std::chrono::seconds(60);
    auto run = run_process(spec);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit_code, 1) << cause;
    EXPECT_EQ(last_non_blank_line(run->err), cause);
    EXPECT_FALSE(fs::exists(dir.path() / "o.json"));
  }
}

// The video catalogue: nine rows in their order, the keys each row leaves out absent, numbers
// with a fraction kept as such, guidance always text, and the two dual-expert rows alike but for
// what sets them apart.
TEST(VideoCatalog, RowsKeysAndNumbers) {
  sivo::testing::TempDir dir;
  MapEnv env{{"SIVO_MOBILEWAN_ROOT", (dir.path() / "none").string()},
             {"SIVO_MOBILEWAN_SOURCE", (dir.path() / "none-src").string()},
             {"SIVO_IMAGE_PACK_OWNER", "my-packs"}};
  const json rows = builtin_video_engine_catalog(env);
  ASSERT_EQ(rows.size(), 9u);
  const std::vector<std::string> ids{"phone-mini-sd-video",         "wan21-t2v-1.3b-phone-plus",
                                     "wan22-ti2v-5b-ada-cinema",    "mobilewan-5b-research-t2v",
                                     "wan22-standin-a14b-identity", "wan22-animate-14b-performance",
                                     "wan22-i2v-14b-ada-maximum",   "server-video-max",
                                     "ltx23-av-22b-q4-ada"};
  const std::vector<int> min_ram{6, 10, 16, 16, 32, 32, 16, 32, 32};
  for (size_t i = 0; i < rows.size(); ++i) {
    const json& r = rows[i];
    EXPECT_EQ(r["id"], ids[i]);
    EXPECT_EQ(r["kind"], "video");
    EXPECT_EQ(r["min_ram_gb"], min_ram[i]) << ids[i];
    EXPECT_TRUE(r["min_ram_gb"].is_number_integer()) << ids[i];
    for (const char* key : {"title", "engine", "target", "quality_note"}) EXPECT_TRUE(r[key].is_string()) << ids[i] << key;
    if (r.contains("cfg")) {
      EXPECT_TRUE(r["cfg"].is_string()) << ids[i];
    }
    if (r.contains("preferred_engine")) {
      EXPECT_EQ(r["preferred_engine"], r["engine"]) << ids[i];
    }
    // Only the three routes on runtimes of their own say whether those are installed.
    EXPECT_EQ(r.contains("runtime_ready"), i >= 3 && i <= 5) << ids[i];
    if (r.contains("runtime_ready")) {
      EXPECT_EQ(r["runtime_ready"], false) << ids[i];
    }
    for (const json& a : r.value("assets", json::array())) EXPECT_TRUE(a["filename"].is_string()) << ids[i];
  }
  // Keys a row does not list are absent, never null.
  for (const char* key : {"preferred_engine", "available_engines", "quality_rank", "host_gpu_required"})
    EXPECT_FALSE(rows[1].contains(key)) << key;
  for (const char* key : {"quality_rank", "host_gpu_required", "model_id", "assets"})
    EXPECT_FALSE(rows[0].contains(key)) << key;
  // A catalogued pack that may not be downloaded still names its files and endpoint.
  EXPECT_EQ(rows[2]["downloadable"], false);
  EXPECT_EQ(rows[2]["assets"].size(), 2u);
  EXPECT_EQ(rows[2]["download_endpoint"], "/api/models/store/download");
  // Serialised numbers: an integer shift in row 4, fractions elsewhere.
  EXPECT_EQ(rows[3]["flow_shift"].dump(), "5");
  EXPECT_EQ(rows[4]["flow_shift"].dump(), "5.0");
  EXPECT_EQ(rows[6]["flow_shift"].dump(), "3.0");
  EXPECT_EQ(rows[7]["flow_shift"].dump(), "3.0");
  EXPECT_EQ(rows[1]["weights_gb"].dump(), "13.4");
  EXPECT_EQ(rows[3]["public_sampler_reported_vbench_total"].dump(), "82.44");
  // The two dual-expert rows: the same files and recipe, different id, memory, engines, target,
  // note and canvases.
  json a = rows[6], b = rows[7];
  EXPECT_EQ(a["title"], b["title"]);
  EXPECT_EQ(a["assets"].size(), 3u);
  EXPECT_EQ(a["assets"][1]["model_id"], "my-packs/umt5-xxl-encoder-gguf");
  EXPECT_EQ(a["assets"][1]["alternatives"], json::array({"umt5_xxl_fp16.safetensors"}));
  EXPECT_FALSE(a["assets"][0].contains("alternatives"));
  EXPECT_TRUE(a.contains("native_canvas") && a.contains("delivery_canvas"));
  EXPECT_FALSE(b.contains("native_canvas") || b.contains("delivery_canvas"));
  for (const char* key : {"id", "min_ram_gb", "available_engines", "target", "quality_note", "native_canvas",
                          "delivery_canvas"}) {
    EXPECT_NE(a[key], b[key]) << key;
    a.erase(key);
    b.erase(key);
  }
  EXPECT_EQ(a, b);
  EXPECT_EQ(rows[4]["model_id"], "my-packs/stand-in-wan22-a14b");
  EXPECT_EQ(rows[8]["assets"].size(), 6u);
}

// The device flags: memory, battery and power, and thermal state decide whether images run and
// whether a true video download is worth offering.
TEST(DevicePackPolicy, DeviceFlags) {
  struct Case {
    float ram, battery;
    bool plugged;
    const char* thermal;
    bool image_blocked, video_power_ok;
  };
  for (const Case& c : std::vector<Case>{{6, 80, false, "normal", false, false},
                                         {4, 80, false, "normal", true, false},
                                         {6, 15, false, "normal", true, false},
                                         {6, 15, true, "normal", false, false},
                                         {16, 80, false, "throttling", true, false},
                                         {16, 80, false, "warm", false, true},
                                         {12, 30, false, "normal", false, false},
                                         {12, 30, true, "normal", false, true},
                                         {10, 35, false, "normal", false, true}}) {
    const DevicePackFlags f = device_pack_flags({.ram_gb = c.ram, .battery_pct = c.battery, .plugged = c.plugged,
                                                 .thermal = c.thermal});
    EXPECT_EQ(f.image_blocked, c.image_blocked) << c.ram << " " << c.battery << " " << c.thermal;
    EXPECT_EQ(f.video_power_ok, c.video_power_ok) << c.ram << " " << c.battery << " " << c.thermal;
  }
}

// The policy over small catalogues and model files made here: recommendations, the strongest
// installed pack, the upgrade prompt, the video mode and its engines.
class PackPolicy : public ::testing::Test {
 protected:
  void install(const std::string& name) {
    fs::create_directories(dir.path() / "models");
    std::ofstream(dir.path() / "models" / name) << "w";
  }
  json policy(const DevicePackState& device) {
    lanes::MediaModelFiles files(dir.path() / "server", {dir.path() / "models"});
    const json images = json::array(
        {json{{"id", "small"}, {"min_ram_gb", 6}, {"quality_rank", 10}, {"filename", "small.gguf"}},
         json{{"id", "big-a"}, {"min_ram_gb", 16}, {"quality_rank", 50}, {"filename", "big-a.gguf"}},
         json{{"id", "big-b"}, {"min_ram_gb", 16}, {"quality_rank", 50}, {"filename", "big-b.gguf"}}});
    const json videos = json::array(
        {json{{"id", "mini"}, {"engine", "mini_sd_video"}, {"min_ram_gb", 6}, {"true_local_video_model", false},
              {"downloadable", false}},
         json{{"id", "neural"}, {"engine", "native_neural"}, {"min_ram_gb", 10}, {"true_local_video_model", true},
              {"filename", "neural.gguf"}, {"downloadable", true}},
         json{{"id", "identity"}, {"engine", "standin"}, {"min_ram_gb", 8}, {"requires_reference", true},
              {"filename", "identity.ckpt"}, {"downloadable", false}}});
    return media_pack_policy(device, files, images, videos, image_server);
  }
  // A file of the image server's model folders at the least size its pack lists.
  void install_server_file(const std::string& subdir, const std::string& name) {
    const fs::path path = dir.path() / "server" / "models" / subdir / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path).close();
    fs::resize_file(path, std::max<uint64_t>(lanes::media_file_min_bytes(subdir, name), 1));
  }
  std::string image_server = "http://127.0.0.1:1";
  sivo::testing::TempDir dir;
};

TEST_F(PackPolicy, NothingInstalledOnTheDefaultDevice) {
  const json p = policy({});
  EXPECT_EQ(p["kind"], "sivo_device_media_model_policy");
  EXPECT_EQ(p["device"], (json{{"ram_gb", 6.0}, {"battery_pct", 80.0}, {"plugged", false}, {"thermal", "normal"},
                               {"platform", "unknown"}, {"intent", "setup"}}));
  EXPECT_EQ(p["image"]["recommended_pack"]["id"], "small");
  EXPECT_EQ(p["image"]["recommended_pack"]["installed"], false);
  EXPECT_EQ(p["image"]["available_packs"], json::array());
  EXPECT_TRUE(p["image"]["max_quality_pack"].is_null());
  EXPECT_TRUE(p["image"]["ultra_quality_pack"].is_null());
  EXPECT_EQ(p["image"]["detail_decoder"], pixel_detail_decoder_plan(6.0, "unknown"));
  EXPECT_EQ(p["setup_prompt"]["show"], true);
  EXPECT_EQ(p["setup_prompt"]["reason"], "missing_image_model");
  EXPECT_EQ(p["setup_prompt"]["primary_action"], "download_image_pack");
  EXPECT_EQ(p["video"]["recommended_pack"]["id"], "mini");
  EXPECT_EQ(p["video"]["mode"], "mini_sd_video");
  EXPECT_EQ(p["video"]["available_engines"], json::array({"mini_sd_video", "sd_keyframe_motion"}));
  EXPECT_EQ(p["video"]["offer_true_video_download"], false);
  EXPECT_EQ(p["upgrade"]["image_upgrade_available"], false);
  EXPECT_TRUE(p["upgrade"]["installed_image_min_ram_gb"].is_null());
  EXPECT_EQ(p["notes"].size(), 7u);
  // Device readings keep the digits they were given; a reading that is not a number is null.
  const json odd = policy({.ram_gb = 6.1F, .battery_pct = std::numeric_limits<float>::infinity()})["device"];
  EXPECT_EQ(odd["ram_gb"].dump(), "6.1");
  EXPECT_TRUE(odd["battery_pct"].is_null());
  EXPECT_TRUE(p["image"]["missing_model_message"].get<std::string>().starts_with("I checked this device"));
}

TEST_F(PackPolicy, UpgradeAndTheStrongestInstalledPack) {
  install("small.gguf");
  json p = policy({.ram_gb = 16});
  EXPECT_EQ(p["image"]["recommended_pack"]["id"], "big-b");  // a full tie: the later entry
  EXPECT_EQ(p["upgrade"]["image_upgrade_available"], true);
  EXPECT_EQ(p["upgrade"]["installed_image_min_ram_gb"], 6);
  EXPECT_EQ(p["upgrade"]["recommended_pack"]["id"], "big-b");
  EXPECT_EQ(p["upgrade"]["show_upgrade_prompt"], false) << "not while setting up";
  EXPECT_EQ(policy({.ram_gb = 16, .intent = "generate"})["upgrade"]["show_upgrade_prompt"], true);
  EXPECT_EQ(policy({.ram_gb = 16, .thermal = "hot", .intent = "generate"})["upgrade"]["show_upgrade_prompt"], false);
  EXPECT_EQ(p["image"]["max_quality_pack"]["id"], "small");
  install("big-a.gguf");
  install("big-b.gguf");
  p = policy({.ram_gb = 16});
  EXPECT_EQ(p["image"]["max_quality_pack"]["id"], "big-b");
  EXPECT_EQ(p["image"]["available_packs"].size(), 3u);
  EXPECT_EQ(p["upgrade"]["image_upgrade_available"], false);
  EXPECT_EQ(p["setup_prompt"]["show"], false);
  EXPECT_EQ(p["setup_prompt"]["reason"], "ready_or_not_supported");
  EXPECT_EQ(p["image"]["missing_model_message"], "A native local image model is already installed for this device tier.");
}

// The highest still-image pack is offered once its Qwen files are there: its quality steps follow
// the Lightning adapter found, and it is ready only while the image server takes a connection.
TEST_F(PackPolicy, UltraPackFromTheQwenFilesAndTheImageServer) {
  install_server_file("diffusion_models", "qwen_image_2512_fp8_e4m3fn.safetensors");
  install_server_file("text_encoders", "qwen_2.5_vl_7b_fp8_scaled.safetensors");
  EXPECT_TRUE(policy({})["image"]["ultra_quality_pack"].is_null()) << "no VAE yet";
  install_server_file("vae", "qwen_image_vae.safetensors");
  sivo::testing::RefusingLoopbackPort closed;
  image_server = "http://127.0.0.1:" + std::to_string(closed.port());
  json ultra = policy({})["image"]["ultra_quality_pack"];
  EXPECT_EQ(ultra["id"], "qwen-image-2512-ultra-fp8");
  EXPECT_EQ(ultra["selected_filename"], "qwen_image_2512_fp8_e4m3fn.safetensors");
  EXPECT_EQ(ultra["text_encoder"], "qwen_2.5_vl_7b_fp8_scaled.safetensors");
  EXPECT_EQ(ultra["vae"], "qwen_image_vae.safetensors");
  EXPECT_EQ(ultra["steps"], (json{{"draft", 4}, {"quality", 4}}));
  EXPECT_TRUE(ultra["lightning_adapter"].is_null());
  EXPECT_EQ(ultra["runtime_ready"], false);
  EXPECT_EQ(ultra["runtime_host"], image_server);
  EXPECT_EQ(ultra["cfg"], "1.0");

  install_server_file("loras", "Qwen-Image-Lightning-4steps-V1.0.safetensors");
  EXPECT_EQ(policy({})["image"]["ultra_quality_pack"]["lightning_adapter"],
            "Qwen-Image-Lightning-4steps-V1.0.safetensors");
  install_server_file("loras", "Qwen-Image-2512-Lightning-8steps-V1.0-bf16.safetensors");
  sivo::testing::CountingListener listening;
  ASSERT_NE(listening.port(), 0);
  const std::string port = std::to_string(listening.port());
  for (const auto& [base, ready] : std::vector<std::pair<std::string, bool>>{{"http://127.0.0.1:" + port, true},
                                                                              {"http://localhost:" + port, true},
                                                                              {"https://127.0.0.1:" + port, false},
                                                                              {"http://127.0.0.1:" + port + "x", false}}) {
    image_server = base;
    ultra = policy({})["image"]["ultra_quality_pack"];
    EXPECT_EQ(ultra["runtime_ready"], ready) << base;
    EXPECT_EQ(ultra["steps"]["quality"], 8) << base;
    EXPECT_EQ(ultra["lightning_adapter"], "Qwen-Image-2512-Lightning-8steps-V1.0-bf16.safetensors") << base;
  }
}

TEST_F(PackPolicy, VideoModeEnginesAndDownloadOffer) {
  // The identity route needs a reference: never the recommendation, even when it fits best.
  json p = policy({.ram_gb = 12, .battery_pct = 30});
  EXPECT_EQ(p["video"]["recommended_pack"]["id"], "neural");
  EXPECT_EQ(p["video"]["offer_true_video_download"], false) << "battery too low unplugged";
  p = policy({.ram_gb = 12, .battery_pct = 30, .plugged = true});
  EXPECT_EQ(p["video"]["offer_true_video_download"], true);
  EXPECT_EQ(p["setup_prompt"]["include_video_download"], true);
  std::vector<std::string> fitting;
  for (const json& s : p["video"]["available_packs"]) fitting.push_back(s["id"]);
  EXPECT_EQ(fitting, std::vector<std::string>{"neural"});
  install("neural.gguf");
  install("identity.ckpt");
  p = policy({.ram_gb = 12});
  EXPECT_EQ(p["video"]["mode"], "native_video_model");
  EXPECT_EQ(p["video"]["preferred_engine"], "native_neural");
  EXPECT_EQ(p["video"]["true_local_video_model"], true);
  EXPECT_EQ(p["video"]["available_engines"],
            json::array({"native_neural", "mini_sd_video", "sd_keyframe_motion", "standin"}));
  // Below the image budget nothing local runs, but installed engines are still listed.
  p = policy({.ram_gb = 4});
  EXPECT_EQ(p["image"]["enabled"], false);
  EXPECT_EQ(p["video"]["enabled"], false);
  EXPECT_EQ(p["video"]["mode"], "none");
  EXPECT_EQ(p["video"]["available_engines"], json::array({"native_neural", "standin"}));
  EXPECT_EQ(p["setup_prompt"]["show"], false);
  EXPECT_TRUE(p["image"]["missing_model_message"].get<std::string>().starts_with("This device state is below"));
}

// The clip of a finished native job: the base64 AVI, bare or behind a data-URL header, must decode
// to more than 11 bytes; its container is the job's output format when that is text.
TEST(NativeVideoResult, TheFinishedJobsClipIsDecodedAndItsContainerRead) {
  const std::string twelve = "RIFF0000AVI ";
  const std::string encoded = base64_encode(twelve);
  struct Case {
    const char* name;
    json answer;
    std::string bytes;  // empty: refused
    std::string container;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"bare", {{"result", {{"b64_json", encoded}}}}, twelve, "avi", ""},
      {"behind a data-URL header", {{"result", {{"b64_json", "data:video/avi;base64," + encoded}}}}, twelve, "avi",
       ""},
      {"webm", {{"result", {{"b64_json", encoded}, {"output_format", "webm"}}}}, twelve, "webm", ""},
      {"a format that is no text", {{"result", {{"b64_json", encoded}, {"output_format", 3}}}}, twelve, "avi", ""},
      {"eleven bytes", {{"result", {{"b64_json", base64_encode(twelve.substr(0, 11))}}}}, "", "",
       "Native video job returned only 11 bytes, not a video"},
      {"no result", {{"status", "completed"}}, "", "", "Native video job completed without a result"},
      {"no data", {{"result", {{"b64_json", 7}}}}, "", "", "Native video job completed without encoded video data"},
      {"bad base64", {{"result", {{"b64_json", "@@@@"}}}}, "", "", "Native video job returned invalid base64 data: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<NativeVideoSource> source = native_video_source(c.answer);
    if (c.error.empty()) {
      ASSERT_TRUE(source) << source.error().message;
      EXPECT_EQ(source->bytes, c.bytes);
      EXPECT_EQ(source->container, c.container);
    } else {
      ASSERT_FALSE(source);
      EXPECT_TRUE(source.error().message.starts_with(c.error)) << source.error().message;
    }
  }
}

// The result's figures are the probe's where it read them, else the plan's: a probe with no frame
// rate and no duration gives the plan's rate, its frame count over that rate, and so its frames.
TEST(NativeVideoResult, FiguresTheProbeDidNotReadComeFromThePlan) {
  const ModelDirs none;
  const NativeVideoPlan plan = native_video_plan(json::object(), "Wan2.2-TI2V-5B-Q8_0.gguf", none);
  struct Case {
    const char* name;
    MediaGeometry probe;
    uint32_t width, height;
    double fps, duration;
    long frames;
  };
  const double plan_duration = static_cast<double>(plan.frames) / plan.fps;
  const std::vector<Case> cases = {
      {"nothing probed", {}, plan.width, plan.height, static_cast<double>(plan.fps), plan_duration,
       static_cast<long>(plan.frames)},
      {"all probed", {.width = 640, .height = 360, .duration_seconds = 2.5, .fps = 24}, 640, 360, 24, 2.5, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json done =
        native_video_result(plan, "/out/sivo_native_video_x.mp4", c.probe, " ", std::nullopt, "avi", false, false);
    EXPECT_EQ(done["width"], c.width);
    EXPECT_EQ(done["height"], c.height);
    EXPECT_DOUBLE_EQ(done["fps"].get<double>(), c.fps);
    EXPECT_DOUBLE_EQ(done["duration_seconds"].get<double>(), c.duration);
    EXPECT_EQ(done["frames"].get<long>(), c.frames);
    EXPECT_EQ(done["url"], "/media/outputs/sivo_native_video_x.mp4");
    EXPECT_EQ(done["config"]["source_container"], "avi");
    // A blank model name and no runtime report leave the model unknown.
    EXPECT_TRUE(done["model"].is_null());
    EXPECT_TRUE(done["config"]["native_model_runtime_reported"].is_null());
  }
}

// The clip is written whole, or refused with the system's own reason for the failed write.
TEST(NativeVideoResult, TheClipIsWrittenWholeOrRefusedWithTheSystemsReason) {
  const sivo::testing::TempDir dir;
  const std::string clip = "RIFF0000AVI LIST";
  ASSERT_FALSE(write_native_avi(dir.path() / "clip.avi", clip).has_value());
  std::ifstream in(dir.path() / "clip.avi", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), clip);
  struct Case {
    const char* name;
    fs::path avi;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a missing folder", dir.path() / "gone" / "clip.avi",
       "Could not write native AVI output: No such file or directory"},
      {"a folder in the file's place", dir.path(), "Could not write native AVI output: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_native_avi(c.avi, clip).value_or(""), c.error);
  }
}

// The runtime's model is read from any answer whose body is JSON, an error status included; a body
// that is no JSON, or names no model as text, leaves it unknown.
TEST(NativeVideoResult, TheRuntimesModelIsReadFromAnyJsonAnswer) {
  struct Case {
    const char* body;
    std::optional<std::string> model;
  };
  const std::vector<Case> cases = {
      {R"({"sd_model_checkpoint":"wan.gguf","model":"other"})", "wan.gguf"},
      {R"({"model_path":"/m/ltx.gguf"})", "/m/ltx.gguf"},
      {R"({"error":"busy","model":"wan-error.gguf"})", "wan-error.gguf"},
      {R"({"model":3})", std::nullopt},
      {"<html>502 Bad Gateway</html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(runtime_reported_model(c.body), c.model);
  }
}

// A phone's mini-SD clip crossfades its anchors: four anchors give four input chains, three fades
// each joining the last result to the next anchor, and the closing frame-rate and tone chain.
TEST(MiniSdCrossfade, TheGraphJoinsEachAnchorToTheFadeBeforeIt) {
  EXPECT_EQ(mini_sd_crossfade_graph(4, 2.0 / 3.0, 8),
            "[0:v]setsar=1,format=rgba[v0];[1:v]setsar=1,format=rgba[v1];[2:v]setsar=1,format=rgba[v2];"
            "[3:v]setsar=1,format=rgba[v3];"
            "[v0][v1]xfade=transition=fade:duration=0.666667:offset=0.000000[xf1];"
            "[xf1][v2]xfade=transition=fade:duration=0.666667:offset=0.666667[xf2];"
            "[xf2][v3]xfade=transition=fade:duration=0.666667:offset=1.333333[xf3];"
            "[xf3]fps=8,eq=contrast=1.025:saturation=1.035,format=yuv420p[out]");
  // An encode failure is told by its last lines, the last one first.
  EXPECT_EQ(last_lines_first("one\n\ntwo\nthree\nfour\nfive\n", 4), "five | four | three | two");
  EXPECT_EQ(last_lines_first("only", 4), "only");
}

}  // namespace
}  // namespace sivo::media
