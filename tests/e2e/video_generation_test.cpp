// Video generation through the built node: keyframe motion from an uploaded first frame and
// mini-SD frame synthesis (real ffmpeg, stills from the stand-in media runtime), and native neural
// video on the stand-in's video job API (a real MJPEG AVI it renders with ffmpeg), each arriving as
// an MP4 that ffprobe reads and that its job is bound to; the runtime's failures and blank frames;
// a job past its limit cancelled on the runtime; the render lock of another process waited out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/child_process.h"
#include "core/process.h"
#include "image_node.h"
#include "node_harness.h"
#include "video_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using namespace video_test;

constexpr const char* kImageModel = "sd-turbo-q8.gguf";
const std::vector<std::string> kWanModels = {"Wan2.2-TI2V-5B-Q8_0.gguf", "umt5-xxl-encoder-F16.gguf",
                                             "wan2.2_vae.safetensors"};

TEST(VideoGeneration, KeyframeMotionFromAnUploadedFirstFrame) {
  VideoNode n({kImageModel});
  const std::string frame = n.upload_png(640, 360);
  ASSERT_FALSE(frame.empty());
  const json answer = n.video(json{{"prompt", "slow drift over a test card"},
                                   {"video_engine", "sd_keyframe_motion"},
                                   {"first_frame_path", frame},
                                   {"width", 320},
                                   {"height", 180},
                                   {"seconds", 2},
                                   {"fps", 12},
                                   {"client_request_id", "kf-1"}});
  expect_checked_mp4(n, answer, 320, 180, 2.0);
  EXPECT_EQ(answer["engine"], "sd_keyframe_motion");
  EXPECT_EQ(answer["config"]["uses_image_model"], false);
  EXPECT_EQ(answer["config"]["first_frame_path"], frame);
  EXPECT_EQ(ffprobe(published(n, answer))["streams"][0]["nb_read_frames"], "24");
  // The supplied frame made the still: the runtime rendered nothing.
  EXPECT_TRUE(n.lines_of(".requests.jsonl").empty());
  // The job's record says the same when polled.
  const json job = n.job(answer["job_id"]);
  EXPECT_EQ(job["status"], "completed");
  EXPECT_EQ(job["artifact"]["sha256"], answer["job"]["artifact"]["sha256"]);

  // Without a frame the still comes from the runtime; a runtime-made still is animated alike.
  const json drawn = n.video(json{{"prompt", "a lighthouse"},
                                  {"video_engine", "keyframe_motion"},
                                  {"width", 256},
                                  {"height", 256},
                                  {"seconds", 1}});
  expect_checked_mp4(n, drawn, 256, 256, 1.0);
  EXPECT_EQ(drawn["config"]["uses_image_model"], true);
  EXPECT_EQ(n.lines_of(".requests.jsonl").size(), 1u);
  // The still is asked for with the picture's studio clauses: one phone becomes the studio shot.
  const json phone = n.video(json{{"prompt", "one smartphone on a table"},
                                  {"video_engine", "keyframe_motion"},
                                  {"width", 256},
                                  {"height", 256},
                                  {"seconds", 1}});
  expect_checked_mp4(n, phone, 256, 256, 1.0);
  const std::vector<json> asked = n.lines_of(".requests.jsonl");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(asked[1]["body"].value("prompt", "").starts_with(
      "commercial studio product photograph of exactly one complete modern smartphone"))
      << asked[1].dump();

  // An engine the node does not know fails the generation: its job is admitted and failed, and
  // the same request asked again answers that job. A blank prompt is refused before any job.
  const json unknown_engine{{"prompt", "x"}, {"engine", "sd-keyframe"}, {"client_request_id", "unknown-engine"}};
  const json unknown = n.video(unknown_engine);
  EXPECT_TRUE(unknown["error"].get<std::string>().starts_with("Unknown video engine 'sd-keyframe'."))
      << unknown.dump(2);
  EXPECT_EQ(unknown["job_status"], "failed") << unknown.dump(2);
  EXPECT_EQ(n.job(unknown["job_id"])["error"], unknown["error"]);
  const json again = n.video(unknown_engine);
  EXPECT_EQ(again["job_id"], unknown["job_id"]) << again.dump(2);
  EXPECT_EQ(again["already_admitted"], true);
  EXPECT_EQ(n.video(json{{"prompt", "  "}})["error"], "prompt is required");
}

TEST(VideoGeneration, MiniSdClipFromIdentityLockedAnchors) {
  VideoNode n({kImageModel});
  const json answer = n.video(json{{"prompt", "a paper boat on a pond"},
                                   {"video_engine", "mini_sd_video"},
                                   {"width", 256},
                                   {"height", 256},
                                   {"seconds", 2},
                                   {"fps", 8}});
  expect_checked_mp4(n, answer, 256, 256, 2.0);
  EXPECT_EQ(answer["config"]["interpolation"], "sd_img2img_anchors_motion_compensated");
  EXPECT_EQ(answer["config"]["anchor_count"], 4);
  // One first keyframe from text, then an image-to-image render of each further anchor.
  const auto requests = n.lines_of(".requests.jsonl");
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["path"], "/sdapi/v1/txt2img");
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i]["path"], "/sdapi/v1/img2img");
    EXPECT_EQ(requests[i]["body"]["denoising_strength"], 0.24);
  }
  // The lane's own anchor files were removed; only the clip (and the first keyframe) stay.
  size_t anchors = 0;
  for (const auto& entry : fs::directory_iterator(n.outputs))
    anchors += entry.path().filename().string().starts_with("sivo_mini_sd_anchor") ? 1 : 0;
  EXPECT_EQ(anchors, 1u);

  // A phone's clip is smaller, shorter and made of fewer, cheaper anchors: the long edge held to
  // 384, 2 s, three anchors of six steps each, crossfaded into each other.
  const json phone = n.video(json{{"prompt", "a paper boat on a pond"},
                                  {"video_engine", "mini_sd"},
                                  {"device_profile", "Phone"},
                                  {"width", 1920},
                                  {"height", 1080}});
  expect_checked_mp4(n, phone, 384, 216, 2.0);
  EXPECT_EQ(phone["config"]["anchor_count"], 3);
  EXPECT_EQ(phone["config"]["anchor_steps"], 6);
  EXPECT_EQ(phone["config"]["interpolation"], "sd_img2img_anchors_crossfade") << "a phone's anchors crossfade";
  // The first keyframe and two further anchors.
  EXPECT_EQ(n.lines_of(".requests.jsonl").size(), 7u);
}

TEST(VideoGeneration, NativeNeuralClipsAndTheRuntimesFailures) {
  VideoNode n(kWanModels);
  const json answer = n.video(json{{"prompt", "waves on a shore"}, {"seconds", 1}, {"fps", 8}});
  // 8 fps for 1 s is raised to the least frame count, 17, on the Wan grid.
  expect_checked_mp4(n, answer, 832, 480, 17.0 / 8.0);
  EXPECT_EQ(answer["engine"], "native_sd_video");
  EXPECT_EQ(answer["config"]["native_model"], kWanModels[0]);
  EXPECT_EQ(answer["config"]["native_model_runtime_reported"], kWanModels[0]);
  // The clip's contact-sheet proof is drawn beside it and what it shows is inspected.
  ASSERT_TRUE(answer.contains("proof_sheet")) << answer.dump(2);
  EXPECT_FALSE(answer.contains("proof_sheet_error")) << answer.dump(2);
  const fs::path sheet = answer["proof_sheet"].get<std::string>();
  EXPECT_TRUE(sheet.filename().string().ends_with(".mp4.proof.png")) << sheet;
  std::ifstream sheet_file(sheet, std::ios::binary);
  char magic[8] = {};
  sheet_file.read(magic, 8);
  EXPECT_EQ(std::string(magic + 1, 3), "PNG") << sheet;
  const json& check = answer["content_check"];
  EXPECT_EQ(check.value("passed", false), true) << answer.dump(2);
  EXPECT_GE(check.value("frames", 0), 2) << check;
  EXPECT_EQ(check.value("moving", false), true) << "the stand-in's test card moves: " << check;
  EXPECT_EQ(check.value("prompt", ""), "waves on a shore") << check;
  // The runtime was started with the Wan family's files and sent the plan's request.
  const auto launches = n.lines_of(".argv.jsonl");
  ASSERT_EQ(launches.size(), 1u);
  const std::vector<std::string> argv = launches[0];
  auto value_of = [&](const std::string& flag) {
    auto it = std::find(argv.begin(), argv.end(), flag);
    return it == argv.end() || it + 1 == argv.end() ? std::string() : fs::path(*(it + 1)).filename().string();
  };
  EXPECT_EQ(value_of("--diffusion-model"), kWanModels[0]);
  EXPECT_EQ(value_of("--t5xxl"), kWanModels[1]);
  EXPECT_EQ(value_of("--vae"), kWanModels[2]);
  const auto requests = n.lines_of(".requests.jsonl");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["body"]["video_frames"], 17);
  EXPECT_EQ(requests[0]["body"]["sample_params"]["sample_steps"], 28);
  EXPECT_EQ(requests[0]["body"]["sample_params"]["guidance"]["txt_cfg"], 6.0);
  // No AVI is left once the MP4 is checked.
  for (const auto& entry : fs::directory_iterator(n.outputs)) EXPECT_NE(entry.path().extension(), ".avi");

  struct Case {
    std::string mode;
    std::string error_part;  // empty: completes
  };
  const std::vector<Case> cases{
      {"absolute", ""},
      {"black", "decoded frames are blank or effectively monochrome"},
      {"fail", "out of memory while decoding"},
      {"status200", "Native Stable Diffusion video request was rejected with HTTP 200 OK: {"},
      {"numstatus", ""},
      {"listsubmit", "Native video job returned no id"},
  };
  for (const Case& c : cases) {
    n.set_video_mode(c.mode);
    const json got = n.video(json{{"prompt", "waves " + c.mode}, {"seconds", 1}, {"fps", 8}});
    if (c.error_part.empty()) {
      EXPECT_EQ(got.value("job_status", ""), "completed") << c.mode << ": " << got.dump(2);
    } else {
      EXPECT_EQ(got.value("job_status", ""), "failed") << c.mode;
      EXPECT_NE(got.value("error", "").find(c.error_part), std::string::npos)
          << c.mode << ": " << got.dump(2);
    }
  }
  // A blank clip's AVI stays for diagnostics; no blank MP4 was published.
  size_t avi = 0, mp4 = 0;
  for (const auto& entry : fs::directory_iterator(n.outputs)) {
    avi += entry.path().extension() == ".avi";
    mp4 += entry.path().extension() == ".mp4";
  }
  EXPECT_EQ(avi, 1u);
  EXPECT_EQ(mp4, 3u);
}

// The shot words, the identity reference and a continued clip reach the runtime as the prompt, the
// negative prompt and the first frame; the result says how identity conditioned the clip. A frame
// outside the media folders ends the request before the runtime is asked.
TEST(VideoGeneration, NativeShotWordsIdentityAndContinuityReachTheRuntime) {
  VideoNode n(kWanModels);
  const std::string face = n.upload_png(320, 240);
  ASSERT_FALSE(face.empty());
  const json first = n.video(json{{"prompt", "a fisherman on the pier"},
                                  {"seconds", 1},
                                  {"fps", 8},
                                  {"identity_reference_path", face},
                                  {"camera_directive", "push_in"},
                                  {"scene_directive", "low tide"},
                                  {"negative_prompt", "fog"}});
  expect_checked_mp4(n, first, 832, 480, 17.0 / 8.0);
  auto requests = n.lines_of(".requests.jsonl");
  ASSERT_EQ(requests.size(), 1u);
  const json& body = requests[0]["body"];
  EXPECT_EQ(body["prompt"],
            "a fisherman on the pier. Camera: slow controlled dolly in. Scene direction: low tide. Keep the exact same "
            "subject identity, facial structure, body proportions, clothing, colours, materials and distinctive "
            "details from the reference throughout every frame. coherent motion, stable identity, consistent anatomy "
            "and geometry, sharp material detail, cinematic temporal continuity");
  EXPECT_TRUE(body["negative_prompt"].get<std::string>().starts_with("fog, flicker, jitter")) << body["negative_prompt"];
  EXPECT_TRUE(body["init_image"].is_string() && !body["init_image"].get<std::string>().empty());
  const json& config = first["config"];
  EXPECT_EQ(config["identity_conditioning_mode"], "identity_as_first_frame");
  EXPECT_EQ(config["identity_lock"], true);
  EXPECT_EQ(config["identity_reference_injected"], true);
  EXPECT_EQ(config["camera_directive"], "slow controlled dolly in");
  EXPECT_EQ(config["first_frame_path"], face);
  EXPECT_EQ(config["continuity_reference_used"], false);

  // The next clip continues the first: its last sharp frame is the new first frame.
  const json second = n.video(json{{"prompt", "the fisherman casts"},
                                   {"seconds", 1},
                                   {"fps", 8},
                                   {"previous_clip_path", first["url"]},
                                   {"identity_lock", true}});
  expect_checked_mp4(n, second, 832, 480, 17.0 / 8.0);
  requests = n.lines_of(".requests.jsonl");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1]["body"]["init_image"].is_string());
  EXPECT_EQ(second["config"]["continuity_reference_used"], true);
  EXPECT_EQ(second["config"]["identity_conditioning_mode"], "first_frame_subject_lock");
  EXPECT_EQ(second["config"]["previous_clip_path"], first["url"]);
  const std::string continuity = second["config"].value("first_frame_path", "");
  EXPECT_TRUE(fs::path(continuity).filename().string().starts_with("sivo_video_continuity")) << continuity;

  const json refused = n.video(json{{"prompt", "waves"}, {"seconds", 1}, {"first_frame_path", "/etc/hostname"}});
  EXPECT_EQ(refused.value("job_status", ""), "failed") << refused.dump(2);
  EXPECT_NE(refused.value("error", "").find(
                "First/reference frame must be an existing image inside the Sivo media uploads or outputs folder"),
            std::string::npos)
      << refused.dump(2);
  EXPECT_EQ(n.lines_of(".requests.jsonl").size(), 2u);
}

// A job that runs past its limit is cancelled on the runtime as well; meanwhile its progress shows.
TEST(VideoGeneration, JobPastItsLimitIsCancelledOnTheRuntime) {
  VideoNode n(kWanModels, {{"SIVO_NATIVE_VIDEO_MIN_TIMEOUT_SECS", "1"}});
  n.set_video_mode("hang");
  const json body{{"prompt", "never ends"}, {"timeout_seconds", 4}, {"client_request_id", "hang-1"}};
  auto pending = std::async(std::launch::async, [&] { return n.video(body, 60s); });
  // Asked again only once the first request holds the job (its render reached the runtime).
  ASSERT_TRUE(wait_until([&] { return n.lines_of(".requests.jsonl").size() == 1; }, 20s));
  json status;
  ASSERT_TRUE(wait_until(
      [&] {
        status = n.video(body);
        return status.value("job_status", "") == "generating";
      },
      20s))
      << status.dump(2);
  const json job = n.job(status["job_id"]);
  EXPECT_EQ(job["status"], "generating");
  EXPECT_DOUBLE_EQ(job["progress"].get<double>(), 0.45);
  EXPECT_EQ(job["phase"], "Generating and encoding the native video");
  const json answer = pending.get();
  EXPECT_EQ(answer.value("job_status", ""), "failed") << answer.dump(2);
  EXPECT_NE(answer.value("error", "").find("did not finish within 4 seconds"), std::string::npos);
  const auto cancels = n.lines_of(".cancels.jsonl");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["id"], "vid-1");
}

// Another process holding the render lock: the clip waits until it lets go.
TEST(VideoGeneration, ForeignRenderLockHolderIsWaitedOut) {
  VideoNode n({kImageModel});
  const auto flock_tool = find_program("flock");
  ASSERT_TRUE(flock_tool);
  auto holder =
      ChildProcess::spawn(ChildSpec{.program = *flock_tool, .args = {n.lock.string(), "sleep", "60"}});
  ASSERT_TRUE(holder);
  ASSERT_TRUE(wait_until([&] { return fs::exists(n.lock); }, 5s));
  auto pending = std::async(std::launch::async, [&] {
    return n.video(json{{"prompt", "held"},
                        {"engine", "sd_keyframe_motion"},
                        {"width", 128},
                        {"height", 128},
                        {"seconds", 1}});
  });
  EXPECT_EQ(pending.wait_for(3s), std::future_status::timeout);
  EXPECT_TRUE(n.lines_of(".argv.jsonl").empty());
  (*holder)->kill_and_wait();
  const json answer = pending.get();
  EXPECT_EQ(answer.value("job_status", ""), "completed") << answer.dump(2);
}

// A camera move over an uploaded picture: a new MP4 of the outputs, of the asked size and frame
// count, served from its URL; a source outside the media folders and a request without the
// credential are refused.
TEST(VideoGeneration, CameraMoveOverAnUploadedPicture) {
  VideoNode n({kImageModel});
  const std::string still = n.upload_png(640, 360);
  ASSERT_FALSE(still.empty());
  const json body{{"source", still}, {"frames", 24},          {"fps", 12}, {"width", 320}, {"height", 180},
                  {"zoom", "1.3"},   {"translation_x", "0.1"}};
  auto reply = post_json_with_local_key(n.port, n.key, "/api/video/camera-move", body.dump(), 120s);
  ASSERT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply");
  const json answer = json::parse(reply->body);
  ASSERT_EQ(answer.value("ok", false), true) << answer.dump(2) << n.node->output();
  EXPECT_EQ(answer["engine"], "sivo_camera_move");
  const std::string url = answer.value("url", "");
  ASSERT_TRUE(url.starts_with("/media/outputs/sivo_camera") && url.ends_with(".mp4")) << url;
  const json probe = ffprobe(published(n, answer));
  EXPECT_EQ(probe["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(probe["streams"][0]["width"], 320);
  EXPECT_EQ(probe["streams"][0]["height"], 180);
  EXPECT_EQ(probe["streams"][0]["nb_read_frames"], "24");
  auto served = http_get(n.port, url, 10s);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);

  const fs::path outside = n.work.path() / "outside.png";
  fs::copy_file(n.work.path() / "frame.png", outside);
  auto refused = post_json_with_local_key(n.port, n.key, "/api/video/camera-move",
                                          json{{"source", outside.string()}}.dump(), 30s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(json::parse(refused->body).value("error", ""),
            "source must be an existing file inside the Sivo media output/upload folder");
  auto anonymous = http_send(n.port, "POST", "/api/video/camera-move", {{"Content-Type", "application/json"}},
                             body.dump(), 10s);
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
}

// The studio's audio: two clips of a timeline mixed into one WAV of the uploads' media folder, and
// an effect over it; an effect's name is compared as given.
TEST(VideoGeneration, StudioMixAndEffect) {
  VideoNode n({kImageModel});
  fs::create_directories(n.outputs);
  for (const char* tone : {"440", "660"})
    command_output("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=" + std::string(tone) +
                   ":duration=1 '" + (n.outputs / ("tone" + std::string(tone) + ".wav")).string() + "'");
  auto post = [&](const std::string& path, const json& body) {
    auto reply = post_json_with_local_key(n.port, n.key, path, body.dump(), 60s);
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply");
    return reply ? json::parse(reply->body) : json();
  };
  const json mixed = post(
      "/media/export",
      {{"tracks", json::array({json{{"clips", json::array({json{{"url", "/media/outputs/tone440.wav"}}})}},
                               json{{"clips", json::array({json{{"url", "tone660.wav"}}})}}})}});
  ASSERT_EQ(mixed.value("ok", false), true) << mixed.dump(2);
  EXPECT_TRUE(mixed.value("url", "").starts_with("/uploads/media/mix")) << mixed.dump(2);
  const fs::path mix = mixed.value("path", "");
  ASSERT_TRUE(fs::is_regular_file(mix)) << mix;
  EXPECT_EQ(mix.parent_path().filename(), "media");
  const std::string streams = command_output(
      "ffprobe -v error -show_entries stream=codec_type,channels -of csv=p=0 '" + mix.string() + "'");
  EXPECT_NE(streams.find("audio"), std::string::npos) << streams;
  // The answered address serves the mix itself.
  auto served = http_get(n.port, mixed.value("url", ""), 10s);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->headers["content-type"], "audio/wav");
  EXPECT_EQ(served->body.size(), fs::file_size(mix));

  const json echoed = post("/media/apply_fx", {{"audio_url", mix.string()}, {"effect", " reverb "}});
  ASSERT_EQ(echoed.value("ok", false), true) << echoed.dump(2);
  EXPECT_EQ(echoed["effect"], "reverb");
  EXPECT_TRUE(fs::is_regular_file(echoed.value("path", "")));
  // The same mix and effect asked again at once: each answer is a file of its own, and the first
  // ones are left as they were.
  const std::string first_mix = read_file_bytes(mix);
  const fs::path first_fx = echoed.value("path", "");
  const json again = post(
      "/media/export",
      {{"tracks", json::array({json{{"clips", json::array({json{{"url", "/media/outputs/tone440.wav"}}})}},
                               json{{"clips", json::array({json{{"url", "tone660.wav"}}})}}})}});
  const json echoed_again = post("/media/apply_fx", {{"audio_url", mix.string()}, {"effect", "delay"}});
  ASSERT_EQ(again.value("ok", false), true) << again.dump(2);
  ASSERT_EQ(echoed_again.value("ok", false), true) << echoed_again.dump(2);
  EXPECT_NE(again.value("filename", ""), mixed.value("filename", ""));
  EXPECT_NE(echoed_again.value("filename", ""), echoed.value("filename", ""));
  EXPECT_TRUE(fs::is_regular_file(again.value("path", "")));
  EXPECT_EQ(read_file_bytes(mix), first_mix);
  EXPECT_TRUE(fs::is_regular_file(first_fx));
  EXPECT_NE(read_file_bytes(first_fx), read_file_bytes(echoed_again.value("path", "")));
  EXPECT_EQ(post("/media/apply_fx", {{"audio_url", mix.string()}, {"effect", "Reverb"}}),
            (json{{"ok", false}, {"error", "Unknown effect: Reverb"}}));
  EXPECT_EQ(post("/media/export", {{"audio_url", "/etc/hostname"}}),
            (json{{"ok", false}, {"error", "No valid local media inputs were found"}}));
}

std::vector<std::string> mobilewan_files() {
  std::vector<std::string> files{"source/scripts/sample.py", "source/mobilewan/pruning_plan.json",
                                 "source/LICENSE.txt", "transformer/diffusion_pytorch_model.safetensors.index.json"};
  auto shards = [&](const std::string& stem, int n) {
    for (int i = 1; i <= n; ++i) {
      char name[96];
      std::snprintf(name, sizeof name, "%s-%05d-of-%05d.safetensors", stem.c_str(), i, n);
      files.emplace_back(name);
    }
  };
  shards("transformer/diffusion_pytorch_model", 5);
  const std::string base = "base-wan22-ti2v-5b-diffusers/";
  for (const char* f : {"model_index.json", "text_encoder/config.json", "text_encoder/model.safetensors.index.json",
                        "transformer/config.json", "transformer/diffusion_pytorch_model.safetensors.index.json",
                        "vae/config.json", "vae/diffusion_pytorch_model.safetensors", "tokenizer/tokenizer.json"})
    files.push_back(base + f);
  shards(base + "text_encoder/model", 3);
  shards(base + "transformer/diffusion_pytorch_model", 5);
  return files;
}

TEST(VideoGeneration, MobileWanRunsItsAdapterAndMeasuresTheCamera) {
  TempDir runtime_dir;
  ExternalRuntime mw{runtime_dir.path() / "mobilewan"};
  mw.lay_out(mobilewan_files());
  VideoNode n({kImageModel}, {{"SIVO_MOBILEWAN_ROOT", mw.root.string()},
                              {"SIVO_MOBILEWAN_SOURCE", (mw.root / "source").string()},
                              {"SIVO_MOBILEWAN_CUDA_VISIBLE_DEVICES", "0,1"},
                              {"SIVO_VIDEO_QC_PYTHON", gate_python()}});
  const json answer = n.video(json{{"prompt", "  a slow pan across a test card "},
                                   {"video_engine", "mobilewan"},
                                   {"camera_motion", "pan_right"},
                                   {"shot_size", "extreme_wide"},
                                   {"camera_speed", "AUTO"},
                                   {"negative_prompt", "text overlays"},
                                   {"first_frame", "   "},
                                   {"seed", "42.6"}});
  expect_checked_mp4(n, answer, 832, 480, 81.0 / 16.0);
  EXPECT_EQ(answer["engine"], "mobilewan_diffusers");
  EXPECT_EQ(answer["seed"], 43);
  const json camera = answer["config"]["camera_quality"];
  EXPECT_EQ(camera["requested_camera_motion"], "pan_right");
  EXPECT_EQ(camera["camera_travel_requested"], true);
  EXPECT_EQ(camera["camera_direction_compliance"], "directed_travel_detected") << camera.dump(2);
  EXPECT_EQ(camera["directed_camera_gate_pass"], true);
  EXPECT_EQ(camera["temporal_analysis"]["measured_by"], "adapter");
  EXPECT_EQ(camera["temporal_analysis"]["trusted_motion_quality"]["checks"]["controlled_camera_travel"], true);
  EXPECT_EQ(camera["temporal_analysis"]["camera_direction_matches"], true);
  EXPECT_EQ(answer["config"]["negative_prompt_rewritten_as_text_instruction"], true);
  const std::string prompt = answer["config"]["effective_prompt"];
  EXPECT_TRUE(prompt.starts_with("a slow pan across a test card Camera direction: extreme-wide establishing shot, "
                                 "smooth pan right throughout the shot. Exclude these visual failures and content: "
                                 "text overlays. Sustained intentional action"))
      << prompt;

  // The adapter was the project's own script with the documented arguments and the GPUs asked for.
  auto launches = mw.launches();
  ASSERT_EQ(launches.size(), 1u);
  const std::vector<std::string> argv = launches[0]["argv"];
  ASSERT_EQ(argv.size(), 12u);
  EXPECT_EQ(argv[0], (fs::path(SIVO_SOURCE_DIR) / "scripts/sivora_mobilewan_generate.py").string());
  const std::vector<std::string> rest(argv.begin() + 1, argv.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"--source", (mw.root / "source").string(), "--runtime-root",
                                            mw.root.string(), "--prompt", prompt, "--output",
                                            answer["path"].get<std::string>(), "--seed", "43", "--high-quality"}));
  EXPECT_TRUE(fs::path(answer["path"].get<std::string>()).filename().string().starts_with("sivo_mobilewan_"));
  EXPECT_EQ(launches[0]["cuda_visible_devices"], "0,1");
  EXPECT_EQ(launches[0]["cuda_device_order"], "PCI_BUS_ID");

  // No receipt line: the fallback temporal analysis, still measured by the gate.
  mw.set_mode("noreceipt");
  const json bare = n.video(json{{"prompt", "waves"}, {"video_engine", "mobilewan_diffusers"}});
  expect_checked_mp4(n, bare, 832, 480, 81.0 / 16.0);
  const json temporal = bare["config"]["camera_quality"]["temporal_analysis"];
  EXPECT_EQ(temporal["ok"], false);
  EXPECT_EQ(temporal["reason"], "adapter did not return temporal analysis");
  EXPECT_EQ(temporal["camera_stability_detected"], true);
  EXPECT_EQ(bare["config"]["camera_quality"]["camera_direction_compliance"], "not_requested");

  // The adapter's failures and the gate's refusals fail the job with their reasons.
  struct Failure {
    const char* mode;
    json extra;
    std::string starts;
  };
  const Failure failures[] = {
      {"exit1", json::object(),
       "MobileWan generation failed: RuntimeError: CUDA out of memory while loading the transformer"},
      {"nofile", json::object(), "MobileWan generation failed: finished without writing anything"},
      {"still", json{{"camera_motion", "pan_left"}},
       "Generated clip failed the independent movement/camera quality gate. It was kept for diagnostics at '"},
      {"black", json::object(),
       "Generated clip failed the independent movement/camera quality gate. It was kept for diagnostics at '"},
      {"pan", json{{"end_image", "x.png"}}, "The released MobileWan sampler is text-to-video only."},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.mode);
    mw.set_mode(f.mode);
    json body{{"prompt", "a clip"}, {"video_engine", "mobilewan"}};
    body.update(f.extra);
    const json failed = n.video(body);
    EXPECT_EQ(failed.value("job_status", ""), "failed") << failed.dump(2);
    EXPECT_TRUE(failed.value("error", "").starts_with(f.starts)) << failed.dump(2);
  }
  EXPECT_EQ(mw.launches().size(), 6u);  // the image refusal ran nothing

  // A runtime missing one file is not installed: nothing runs.
  fs::remove(mw.root / "base-wan22-ti2v-5b-diffusers/tokenizer/tokenizer.json");
  const json missing = n.video(json{{"prompt", "a clip"}, {"video_engine", "mobilewan"}});
  EXPECT_TRUE(missing.value("error", "").starts_with("MobileWan is selected, but its public Diffusers runtime is "
                                                     "incomplete."))
      << missing.dump(2);
  EXPECT_EQ(mw.launches().size(), 6u);
}

// A caller that hangs up ends the job, and the adapter's process with it.
TEST(VideoGeneration, MobileWanAdapterDiesWithADroppedRequest) {
  TempDir runtime_dir;
  ExternalRuntime mw{runtime_dir.path() / "mobilewan"};
  mw.lay_out(mobilewan_files());
  mw.set_mode("hang");
  VideoNode n({kImageModel}, {{"SIVO_MOBILEWAN_ROOT", mw.root.string()},
                              {"SIVO_MOBILEWAN_SOURCE", (mw.root / "source").string()},
                              {"SIVO_VIDEO_QC_PYTHON", gate_python()}});
  const fs::path pid_file = mw.python().string() + ".pid";
  auto dropped = std::async(std::launch::async, [&] {
    return post_json_with_local_key(n.port, n.key, "/api/generate/video",
                                    json{{"prompt", "never ends"}, {"video_engine", "mobilewan"}}.dump(), 4s);
  });
  const auto started = std::chrono::steady_clock::now();
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() - started < 30s) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(pid_file)) << n.node->output();
  const pid_t pid = std::stoi(read_file_bytes(pid_file));
  EXPECT_FALSE(dropped.get().has_value());  // the caller gave up and hung up
  bool gone = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !gone && std::chrono::steady_clock::now() < until;) {
    gone = ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone) << "the adapter outlived its job";
  if (!gone) ::kill(pid, SIGKILL);
}

// The blank-install policy of both status routes lists the video routes after the image packs,
// in their fixed order; the MobileWan row reads its runtime's files on each call, so laying the
// runtime out while the node runs turns it ready on the next answer.
TEST(VideoGeneration, StatusRoutesListTheVideoRoutesAfterTheImagePacks) {
  TempDir runtime_dir;
  ExternalRuntime mw{runtime_dir.path() / "mobilewan"};
  VideoNode n({kImageModel}, {{"SIVO_MOBILEWAN_ROOT", mw.root.string()},
                              {"SIVO_MOBILEWAN_SOURCE", (mw.root / "source").string()}});
  const std::vector<std::string> video_ids{"phone-mini-sd-video",           "wan21-t2v-1.3b-phone-plus",
                                           "wan22-ti2v-5b-ada-cinema",      "mobilewan-5b-research-t2v",
                                           "wan22-standin-a14b-identity",   "wan22-animate-14b-performance",
                                           "wan22-i2v-14b-ada-maximum",     "server-video-max",
                                           "ltx23-av-22b-q4-ada"};
  auto media_packs = [&](const std::string& path) {
    auto reply = owner_get(n.port, path, 10s);
    EXPECT_TRUE(reply && reply->status == 200) << path;
    if (!reply) return json::array();
    return json::parse(reply->body)["blank_install_plan"]["status"]["media_packs"];
  };
  auto video_rows = [&](const json& packs) {
    std::vector<std::string> ids;
    bool image_part = true;  // every image pack comes before the first video row
    for (const json& p : packs) {
      if (p.value("kind", "") == "video") {
        image_part = false;
        ids.push_back(p.value("id", ""));
      } else {
        EXPECT_TRUE(image_part) << p.dump();
        EXPECT_EQ(p.value("kind", ""), "image");
      }
    }
    return ids;
  };
  for (const char* path : {"/api/image/status", "/api/swarm/comfyui/stats"}) {
    const json packs = media_packs(path);
    EXPECT_EQ(video_rows(packs), video_ids) << path;
    ASSERT_GE(packs.size(), 9u);
    for (size_t i : {3u, 4u, 5u}) EXPECT_EQ(packs[packs.size() - 9 + i]["runtime_ready"], false) << path << i;
  }
  mw.lay_out(mobilewan_files());
  for (const char* path : {"/api/image/status", "/api/swarm/comfyui/stats"}) {
    const json packs = media_packs(path);
    ASSERT_EQ(video_rows(packs), video_ids) << path;
    const json& mobilewan = packs[packs.size() - 6];
    EXPECT_EQ(mobilewan["id"], "mobilewan-5b-research-t2v");
    EXPECT_EQ(mobilewan["runtime_ready"], true) << path;
    EXPECT_EQ(packs[packs.size() - 5]["runtime_ready"], false) << "the Stand-In runtime is not installed";
  }
}

// An adapter past its limit (set short here) is killed and the job fails with the time-out.
TEST(VideoGeneration, MobileWanAdapterPastItsLimitIsKilled) {
  TempDir runtime_dir;
  ExternalRuntime mw{runtime_dir.path() / "mobilewan"};
  mw.lay_out(mobilewan_files());
  mw.set_mode("hang");
  VideoNode n({kImageModel}, {{"SIVO_MOBILEWAN_ROOT", mw.root.string()},
                              {"SIVO_MOBILEWAN_SOURCE", (mw.root / "source").string()},
                              {"SIVO_VIDEO_ADAPTER_MAX_SECS", "2"},
                              {"SIVO_VIDEO_QC_PYTHON", gate_python()}});
  const json failed = n.video(json{{"prompt", "never ends"}, {"video_engine", "mobilewan"}});
  EXPECT_EQ(failed.value("job_status", ""), "failed") << failed.dump(2);
  EXPECT_EQ(failed.value("error", ""), "MobileWan generation exceeded the two-hour safety timeout");
  const fs::path pid_file = mw.python().string() + ".pid";
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t pid = std::stoi(read_file_bytes(pid_file));
  EXPECT_NE(::kill(pid, 0), 0) << "the adapter outlived its limit";
}

}  // namespace
}  // namespace sivo::e2e
