// The identity video engines through the built node: Stand-In and Wan2.2-Animate under runtimes
// laid out in the test's own folders (sparse files of the sizes the readiness check asks), each
// run by a stand-in interpreter that records its argv and renders a real clip with ffmpeg. The
// movement gate and the editor gate run our own scripts for real; the identity gate (which needs a
// face model no test can have) and misbehaving editors are a stand-in gate interpreter. Also the
// identity gate of a native clip, and a gate past its limit killed with its process group.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "image_node.h"
#include "node_harness.h"
#include "video_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using namespace video_test;

constexpr const char* kImage = "sd-turbo-q8.gguf";

// The gates' stand-in interpreter: the movement gate and, by default, the editor gate run their
// real scripts under the set-up's numpy interpreter; the identity gate passes unless told.
struct GatePython {
  fs::path file;
  explicit GatePython(const fs::path& dir) : file(dir / "gate-python") {
    fs::create_directories(dir);
    fs::copy_file(fs::path(SIVO_SOURCE_DIR) / "tests/e2e/fixtures/video_gate_python_standin.py", file,
                  fs::copy_options::overwrite_existing);
    ::chmod(file.c_str(), 0755);
    std::ofstream(file.string() + ".real") << gate_python();
  }
  void set(const std::string& gate, const std::string& mode) const {
    std::ofstream(file.string() + "." + gate + ".mode") << mode;
    fs::remove(file.string() + "." + gate + ".calls");
  }
  std::vector<std::vector<std::string>> calls(const std::string& script) const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(file.string() + ".argv.jsonl");
    for (std::string line; std::getline(in, line);) {
      const json call = json::parse(line);
      if (!call["argv"].empty() && fs::path(call["argv"][0].get<std::string>()).filename() == script)
        out.push_back(call["argv"]);
    }
    return out;
  }
};

void sparse(const fs::path& file, uintmax_t bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
  fs::resize_file(file, bytes);
}

// The Stand-In runtime with the compact base in the image server's folder.
void lay_out_standin(const ExternalRuntime& rt, const fs::path& models) {
  rt.lay_out({"source/infer.py"});
  fs::resize_file(rt.root / "source/infer.py", 1000);
  sparse(rt.root / "checkpoints/Stand-In/Stand-In_wan2.2_T2V_A14B_high.ckpt", 500000000);
  sparse(rt.root / "checkpoints/Stand-In/Stand-In_wan2.2_T2V_A14B_low.ckpt", 500000000);
  sparse(rt.root / "checkpoints/antelopev2/models/antelopev2/glintr100.onnx", 100000000);
  sparse(rt.root / "checkpoints/common/models_t5_umt5-xxl-enc-bf16.pth", 1000000000);
  sparse(models / "vae/wan_2.1_vae.safetensors", 100000000);
  sparse(models / "diffusion_models/wan2.2_t2v_high_noise_14B_fp8_scaled.safetensors", 1);
  sparse(models / "diffusion_models/wan2.2_t2v_low_noise_14B_fp8_scaled.safetensors", 1);
  rt.pad_python(1000000);
}

std::vector<std::string> wan_animate_files() {
  std::vector<std::string> files{"source/generate.py",
                                 "source/wan/modules/animate/preprocess/preprocess_data.py"};
  for (const char* f :
       {"config.json", "Wan2.1_VAE.pth", "diffusion_pytorch_model.safetensors.index.json",
        "diffusion_pytorch_model-00001-of-00004.safetensors",
        "diffusion_pytorch_model-00002-of-00004.safetensors",
        "diffusion_pytorch_model-00003-of-00004.safetensors",
        "diffusion_pytorch_model-00004-of-00004.safetensors",
        "models_clip_open-clip-xlm-roberta-large-vit-huge-14.pth", "models_t5_umt5-xxl-enc-bf16.pth",
        "process_checkpoint/pose2d/vitpose_h_wholebody.onnx/end2end.onnx",
        "process_checkpoint/det/yolov10m.onnx", "process_checkpoint/sam2/sam2_hiera_large.pt",
        "relighting_lora/adapter_model.safetensors"})
    files.push_back(std::string("checkpoint/") + f);
  return files;
}

// The `runtime_ready` of one video row of the media status route.
json status_row_ready(const VideoNode& n, const std::string& id) {
  auto reply = owner_get(n.port, "/api/image/status", 10s);
  EXPECT_TRUE(reply && reply->status == 200);
  if (!reply) return nullptr;
  const json status = json::parse(reply->body);
  for (const json& row : status["blank_install_plan"]["status"]["media_packs"])
    if (row.value("id", "") == id) return row["runtime_ready"];
  return nullptr;
}

std::string value_after(const std::vector<std::string>& argv, const std::string& flag) {
  auto it = std::find(argv.begin(), argv.end(), flag);
  return it == argv.end() || it + 1 == argv.end() ? std::string() : *(it + 1);
}
bool has_flag(const std::vector<std::string>& argv, const std::string& flag) {
  return std::find(argv.begin(), argv.end(), flag) != argv.end();
}

struct Failure {
  const char* adapter;  // the adapter stand-in's mode
  const char* face;     // the identity gate's mode
  const char* editor;   // the editor gate's mode
  json extra;
  std::string starts;
};

// Each row's modes set, the request fails its job with the row's error.
template <size_t N>
void expect_failures(VideoNode& n, const ExternalRuntime& rt, const GatePython& gates, const json& base,
                     const Failure (&failures)[N]) {
  for (const Failure& f : failures) {
    SCOPED_TRACE(std::string(f.adapter) + "/" + f.face + "/" + f.editor + " " + f.extra.dump());
    rt.set_mode(f.adapter);
    gates.set("face", f.face);
    gates.set("editor", f.editor);
    json body = base;
    body.update(f.extra);
    const json failed = n.video(body);
    EXPECT_EQ(failed.value("job_status", ""), "failed") << failed.dump(2);
    EXPECT_TRUE(failed.value("error", "").starts_with(f.starts)) << failed.dump(2);
  }
}

TEST(IdentityVideo, StandInKeepsTheFaceThroughItsGatesAndRepairsItOnce) {
  TempDir dir;
  ExternalRuntime rt{dir.path() / "stand-in"};
  const fs::path models = dir.path() / "comfy-models";
  lay_out_standin(rt, models);
  GatePython gates(dir.path() / "gates");
  VideoNode n({kImage}, {{"SIVO_STANDIN_ROOT", rt.root.string()},
                         {"SIVO_STANDIN_PYTHON", rt.python().string()},
                         {"SIVO_COMFYUI_MODELS_DIR", models.string()},
                         {"SIVO_VIDEO_QC_PYTHON", gates.file.string()},
                         {"SIVO_FACE_QC_PYTHON", gates.file.string()}});
  EXPECT_EQ(status_row_ready(n, "wan22-standin-a14b-identity"), true);
  EXPECT_EQ(status_row_ready(n, "wan22-animate-14b-performance"), false);
  const std::string face = n.upload_png(320, 240);
  ASSERT_FALSE(face.empty());
  const json base{{"prompt", "  Ada Quill walks to a recognisable desk "},
                  {"video_engine", "standin"},
                  {"performer_name", "ada quill"},
                  {"identity_reference_path", face},
                  {"identity_reference_paths", json::array({face, "/etc/hostname", 7})},
                  {"duration_seconds", 1},
                  {"camera_motion", "pan_right"},
                  {"seed", 9}};
  const json answer = n.video(base);
  expect_checked_mp4(n, answer, 832, 480, 17.0 / 16.0);
  EXPECT_EQ(answer["engine"], "standin_wan22_a14b");
  EXPECT_EQ(answer["seed"], 9);
  const json& config = answer["config"];
  EXPECT_EQ(config["identity_reference_path"], face);
  // The primary reference is also the first further one, so the gate is given it once.
  EXPECT_EQ(config["identity_quality_reference_paths"], json::array({face}));
  EXPECT_EQ(config["identity_reference_selection"], "automatic");
  EXPECT_EQ(config["identity_quality"]["by"], "stand-in");
  EXPECT_EQ(config["motion_quality"]["ok"], true);
  EXPECT_EQ(config["editor_quality"]["keep"], true) << config["editor_quality"].dump();
  EXPECT_GE(config["editor_quality"]["score"].get<double>(), 6.0);
  EXPECT_EQ(config["identity_repair"], nullptr);
  EXPECT_EQ(config["delivery_polished"], false);
  EXPECT_EQ(config["delivery_width"], 832);
  EXPECT_EQ(config["base_format"], "compact_fp8");
  EXPECT_EQ(config["official_base_path"], nullptr);
  EXPECT_EQ(config["adapter_receipt"]["ok"], true);  // read from the receipt file
  const std::string prompt = config["effective_prompt"];
  EXPECT_TRUE(
      prompt.starts_with("the man walks to a single clearly visible desk. Camera: smooth pan right. "
                         "The main subject is a man."))
      << prompt;
  const fs::path native = answer["path"].get<std::string>();
  EXPECT_TRUE(native.filename().string().starts_with("sivo_standin_")) << native;

  auto launches = rt.launches();
  ASSERT_EQ(launches.size(), 1u);
  const std::vector<std::string> argv = launches[0]["argv"];
  EXPECT_EQ(argv, (std::vector<std::string>{
                      (fs::path(SIVO_SOURCE_DIR) / "scripts/sivora_standin_generate.py").string(),
                      "--reference-image",
                      face,
                      "--prompt",
                      prompt,
                      "--negative-prompt",
                      value_after(argv, "--negative-prompt"),
                      "--output",
                      native.string(),
                      "--receipt",
                      fs::path(native).replace_extension("standin.json").string(),
                      "--seed",
                      "9",
                      "--width",
                      "832",
                      "--height",
                      "480",
                      "--frames",
                      "17",
                      "--fps",
                      "16",
                      "--steps",
                      "8",
                      "--cfg",
                      "1",
                      "--base-format",
                      "compact_fp8",
                      "--official-base-path",
                      (rt.root / "checkpoints/Wan2.2/t2v").string(),
                      "--sigma-shift",
                      "5",
                      "--switch-boundary",
                      "0.875",
                      "--vram-limit-gib",
                      "14.5",
                      "--reference-images",
                      face}));
  EXPECT_TRUE(value_after(argv, "--negative-prompt").starts_with("static image, frozen pose")) << argv[6];
  EXPECT_EQ(launches[0]["cuda_visible_devices"], "1");
  // The gates saw the clip: the movement gate asked for travel, the editor in performer mode, the
  // identity gate with the one reference and 16 samples.
  EXPECT_EQ(
      gates.calls("video_motion_quality.py").back(),
      (std::vector<std::string>{(fs::path(SIVO_SOURCE_DIR) / "scripts/video_motion_quality.py").string(),
                                "--video", native.string(), "--require-camera-travel"}));
  EXPECT_EQ(gates.calls("sivora_clip_critic.py").back(),
            (std::vector<std::string>{(fs::path(SIVO_SOURCE_DIR) / "scripts/sivora_clip_critic.py").string(),
                                      native.string(), "--mode", "performer", "--min-score", "6"}));
  EXPECT_EQ(
      gates.calls("video_face_quality.py").back(),
      (std::vector<std::string>{(fs::path(SIVO_SOURCE_DIR) / "scripts/video_face_quality.py").string(),
                                "--video", native.string(), "--identity-image", face, "--samples", "16"}));

  // A face the gate refuses once is repaired once, face-localized, and the repair is what is kept.
  gates.set("face", "reject_once");
  json repair = base;
  repair["identity_repair"] = true;
  repair["identity_reference_selection"] = "Explicit";
  const json repaired = n.video(repair);
  expect_checked_mp4(n, repaired, 832, 480, 17.0 / 16.0);
  const json& record = repaired["config"]["identity_repair"];
  EXPECT_EQ(record["applied"], true);
  EXPECT_TRUE(record["reason"].get<std::string>().starts_with(
      "Generated clip failed the independent face/identity quality gate."));
  EXPECT_TRUE(repaired.value("path", "").ends_with("-identity-repaired-native.mp4")) << repaired.dump(2);
  EXPECT_EQ(repaired["config"]["raw_native_output_path"], record["source_path"]);
  launches = rt.launches();
  ASSERT_EQ(launches.size(), 3u);
  const std::vector<std::string> first_run = launches[1]["argv"], repair_run = launches[2]["argv"];
  EXPECT_FALSE(has_flag(first_run, "--reference-images"));  // an explicit selection sends no more
  EXPECT_EQ(value_after(repair_run, "--input-video"), record["source_path"]);
  EXPECT_TRUE(has_flag(repair_run, "--face-localized-refine"));
  EXPECT_EQ(value_after(repair_run, "--denoising-strength"), "0.65");
  EXPECT_EQ(value_after(repair_run, "--output"), repaired["path"]);

  // A top tier is mastered to the delivery size from the "-native" clip.
  gates.set("face", "pass");
  json top = base;
  top["quality_tier"] = "max";
  const json mastered = n.video(top);
  expect_checked_mp4(n, mastered, 1920, 1080, 17.0 / 16.0);
  EXPECT_EQ(mastered["config"]["delivery_polished"], true);
  EXPECT_EQ(mastered["config"]["delivery_height"], 1080);
  EXPECT_TRUE(mastered["config"]["native_output_path"].get<std::string>().ends_with("-native.mp4"));

  const Failure failures[] = {
      {"exit1", "pass", "real", json::object(),
       "Stand-In identity generation failed: RuntimeError: CUDA out of memory while loading the transformer"},
      {"nofile", "pass", "real", json::object(),
       "Stand-In identity generation failed: finished without writing"},
      {"black", "pass", "real", json::object(),
       "Stand-In produced an invalid visual artifact: decoded frames are blank or effectively monochrome"},
      {"still", "pass", "real", json::object(),
       "Generated clip failed the independent movement/camera quality gate. It was kept for diagnostics at "
       "'"},
      {"pan", "reject", "real", json::object(),
       "Generated clip failed the independent face/identity quality gate. It was kept for diagnostics at '"},
      {"pan", "reject", "real", json{{"identity_repair", true}},
       "Generated clip failed the independent face/identity quality gate."},
      {"pan", "pass", "reject", json::object(),
       "Sivo' independent editor rejected the generated clip after inspecting its visible frames and face "
       "close-ups. The diagnostic artifact remains at '"},
      {"pan", "pass", "keep_exit1", json::object(), "Sivo' independent editor rejected the generated clip"},
      {"pan", "pass", "empty", json::object(), "Human-style video editor gate returned invalid JSON: "},
      {"pan", "pass", "real", json{{"identity_reference_path", "  "}},
       "Stand-In requires an identity/subject reference image."},
      {"pan", "pass", "real", json{{"identity_reference_path", "/etc/hostname"}},
       "Stand-In identity reference must be an existing image in Sivo uploads or outputs."},
  };
  expect_failures(n, rt, gates, base, failures);
  // The repair that the gate refuses again names both refusals.
  rt.set_mode("pan");
  gates.set("face", "reject");
  gates.set("editor", "real");
  const auto both = n.video([&] {
    json body = base;
    body["identity_repair"] = true;
    return body;
  }());
  EXPECT_NE(both.value("error", "").find(". Face-localized repair was also rejected: Generated clip failed"),
            std::string::npos)
      << both.dump(2);
  // A runtime missing one branch, or with one cut short, is not installed: nothing runs.
  const size_t ran = rt.launches().size();
  fs::resize_file(rt.root / "checkpoints/Stand-In/Stand-In_wan2.2_T2V_A14B_low.ckpt", 499999999);
  const json missing = n.video(base);
  EXPECT_TRUE(
      missing.value("error", "")
          .starts_with(
              "Stand-In identity video is selected, but its official Wan 2.2 A14B runtime is incomplete."))
      << missing.dump(2);
  EXPECT_EQ(rt.launches().size(), ran);
  EXPECT_EQ(status_row_ready(n, "wan22-standin-a14b-identity"), false);
}

TEST(IdentityVideo, WanAnimatePerformsTheDriverOnlyWithAQualifiedReceipt) {
  TempDir dir;
  ExternalRuntime rt{dir.path() / "wan22-animate"};
  rt.lay_out(wan_animate_files());
  GatePython gates(dir.path() / "gates");
  VideoNode n({kImage}, {{"SIVO_WAN_ANIMATE_ROOT", rt.root.string()},
                         {"SIVO_VIDEO_QC_PYTHON", gates.file.string()},
                         {"SIVO_FACE_QC_PYTHON", gates.file.string()},
                         {"SIVO_WAN_ANIMATE_CUDA_VISIBLE_DEVICES", " 0 "}});
  EXPECT_EQ(status_row_ready(n, "wan22-animate-14b-performance"), true);
  const std::string face = n.upload_png(320, 240);
  const fs::path driver_file = dir.path() / "driver.mp4";
  command_output("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=640x180 -frames:v 1 '" +
                 (dir.path() / "card.png").string() + "' && ffmpeg -nostdin -loglevel error -y -loop 1 -i '" +
                 (dir.path() / "card.png").string() +
                 "' -vf \"crop=320:180:'t*80':0,format=yuv420p\" -t 1 -r 16 '" + driver_file.string() + "'");
  const std::string driver = n.upload(driver_file, "driver.mp4", "video/mp4");
  ASSERT_FALSE(face.empty());
  ASSERT_FALSE(driver.empty());
  const json base{{"prompt", "Ada Quill dances"},
                  {"video_engine", "wan22_animate"},
                  {"artist_name", "Ada Quill"},
                  {"identity_reference_path", face},
                  {"driving_video_path", driver},
                  {"duration_seconds", 1},
                  {"width", 720},
                  {"height", 1280},
                  {"steps", 8},
                  {"negative_prompt", ""},
                  {"seed", 5}};
  const json answer = n.video(base);
  expect_checked_mp4(n, answer, 360, 640, 29.0 / 30.0);
  EXPECT_EQ(answer["engine"], "wan22_animate_official");
  EXPECT_EQ(answer["model"], "Wan-AI/Wan2.2-Animate-14B");
  EXPECT_EQ(answer["width"], 360);
  const json& config = answer["config"];
  EXPECT_EQ(config["mode"], "replace");
  EXPECT_EQ(config["driver_owns_scene_camera_and_motion"], true);
  EXPECT_EQ(config["driving_video_path"], driver);
  EXPECT_EQ(config["identity_quality_reference_path"], face);
  EXPECT_EQ(config["driver_editor_quality"]["keep"], true);
  EXPECT_EQ(config["editor_quality"]["keep"], true);
  EXPECT_EQ(config["motion_quality"]["ok"], true);
  EXPECT_EQ(config["adapter_receipt"]["driver_qualification"]["usable"], true);
  const fs::path output = answer["path"].get<std::string>();
  auto launches = rt.launches();
  ASSERT_EQ(launches.size(), 1u);
  const std::vector<std::string> argv = launches[0]["argv"];
  EXPECT_EQ(argv, (std::vector<std::string>{
                      (fs::path(SIVO_SOURCE_DIR) / "scripts/sivora_wan_animate_generate.py").string(),
                      "--source-root",
                      (rt.root / "source").string(),
                      "--checkpoint",
                      (rt.root / "checkpoint").string(),
                      "--reference-image",
                      face,
                      "--driving-video",
                      driver,
                      "--output",
                      output.string(),
                      "--receipt",
                      fs::path(output).replace_extension("receipt.json").string(),
                      "--prompt",
                      "the man dances",
                      "--negative-prompt",
                      "",
                      "--seed",
                      "5",
                      "--steps",
                      "16",
                      "--frame-num",
                      "29",
                      "--refert-num",
                      "5",
                      "--guide-scale",
                      "2.0",
                      "--resolution",
                      "360*640",
                      "--cuda-visible-devices",
                      " 0 ",
                      "--expected-gpu-name",
                      "RTX 2000 Ada",
                      "--replace",
                      "--use-relighting-lora"}));
  EXPECT_EQ(launches[0]["cuda_visible_devices"], "0");
  // The driver was judged before the run, in performer mode; the movement gate asked no travel.
  EXPECT_EQ(gates.calls("sivora_clip_critic.py").front()[1], driver);
  EXPECT_EQ(gates.calls("video_motion_quality.py").back().size(), 3u);

  // Animation mode: the photo moves with the driver's motion, in the default landscape size.
  json animate = base;
  animate["character_replacement"] = false;
  animate["replacement_mode"] = true;
  animate.erase("width");
  animate.erase("height");
  const json animated = n.video(animate);
  expect_checked_mp4(n, animated, 640, 360, 29.0 / 30.0);
  EXPECT_EQ(animated["config"]["mode"], "animate");
  EXPECT_FALSE(has_flag(rt.launches().back()["argv"], "--replace"));

  const Failure failures[] = {
      {"badqual", "pass", "real", json::object(),
       "Wan2.2-Animate driving-video qualification failed: no pose in 12 frames"},
      {"bypassed", "pass", "real", json::object(),
       "Wan2.2-Animate used an unqualified driving-video override; Sivo will not admit that output to a "
       "project"},
      {"noqual", "pass", "real", json::object(),
       "Wan2.2-Animate receipt has no driving-video qualification evidence"},
      {"exit1", "pass", "real", json::object(),
       "Wan2.2-Animate generation failed: RuntimeError: CUDA out of memory while loading the transformer"},
      {"black", "pass", "real", json::object(), "Wan2.2-Animate produced an invalid visual artifact: "},
      {"pan", "reject", "real", json::object(),
       "Generated clip failed the independent face/identity quality gate."},
      {"pan", "pass", "reject", json::object(),
       "Wan2.2-Animate driving-video preflight failed: Sivo' independent editor rejected the generated clip"},
      {"pan", "pass", "real", json{{"driving_video_path", ""}}, "Wan2.2-Animate requires a driving video."},
      {"pan", "pass", "real", json{{"driving_video_path", "/etc/hostname"}},
       "Wan2.2-Animate driving video must be an existing video in Sivo uploads or outputs."},
      {"pan", "pass", "real", json{{"identity_reference_path", "/etc/hostname"}},
       "Wan2.2-Animate identity reference must be an existing image in Sivo uploads or outputs."},
  };
  expect_failures(n, rt, gates, base, failures);
  fs::remove(rt.root / "checkpoint/process_checkpoint/sam2/sam2_hiera_large.pt");
  const size_t ran = rt.launches().size();
  const json missing = n.video(base);
  EXPECT_TRUE(missing.value("error", "").starts_with("Wan2.2-Animate is selected, but the official model"))
      << missing.dump(2);
  EXPECT_EQ(rt.launches().size(), ran);
  EXPECT_EQ(status_row_ready(n, "wan22-animate-14b-performance"), false);
}

// A native clip asked to prove its identity runs the identity gate on the delivered MP4 and says so.
TEST(IdentityVideo, ANativeClipAskedForItsIdentityIsCheckedByTheGate) {
  TempDir dir;
  GatePython gates(dir.path() / "gates");
  VideoNode n({"Wan2.2-TI2V-5B-Q8_0.gguf", "umt5-xxl-encoder-F16.gguf", "wan2.2_vae.safetensors"},
              {{"SIVO_FACE_QC_PYTHON", gates.file.string()}});
  const std::string face = n.upload_png(320, 240);
  const json base{{"prompt", "a fisherman"}, {"seconds", 1}, {"fps", 8}, {"identity_reference_path", face}};
  const json plain = n.video(base);
  expect_checked_mp4(n, plain, 832, 480, 17.0 / 8.0);
  EXPECT_EQ(plain["config"]["identity_verification_required"], false);
  EXPECT_EQ(plain["config"]["identity_verified"], false);
  EXPECT_EQ(plain["config"]["identity_quality"], nullptr);
  EXPECT_TRUE(gates.calls("video_face_quality.py").empty());

  json gated = base;
  gated["identity_quality_gate"] = true;
  const json verified = n.video(gated);
  expect_checked_mp4(n, verified, 832, 480, 17.0 / 8.0);
  EXPECT_EQ(verified["config"]["identity_verification_required"], true);
  EXPECT_EQ(verified["config"]["identity_verified"], true);
  EXPECT_EQ(verified["config"]["identity_quality"]["ok"], true);
  ASSERT_EQ(gates.calls("video_face_quality.py").size(), 1u);
  EXPECT_EQ(value_after(gates.calls("video_face_quality.py")[0], "--video"), verified["path"]);

  gates.set("face", "reject");
  const json refused = n.video(gated);
  EXPECT_EQ(refused.value("job_status", ""), "failed");
  const std::string why = refused.value("error", "");
  EXPECT_TRUE(why.starts_with("Generated clip failed the independent face/identity quality gate.")) << why;
  EXPECT_NE(why.find(". The native source AVI was also kept at '"), std::string::npos) << why;

  json no_reference = gated;
  no_reference.erase("identity_reference_path");
  const json unreferenced = n.video(no_reference);
  EXPECT_EQ(unreferenced.value("error", ""),
            "Identity quality gate was requested without an identity reference");
}

// A gate or an adapter past its limit (each set short here) is killed with its process group and
// fails the job.
TEST(IdentityVideo, AGateOrAnAdapterPastItsLimitIsKilled) {
  TempDir dir;
  ExternalRuntime rt{dir.path() / "wan22-animate"};
  rt.lay_out(wan_animate_files());
  GatePython gates(dir.path() / "gates");
  gates.set("editor", "slow");
  VideoNode n({kImage}, {{"SIVO_WAN_ANIMATE_ROOT", rt.root.string()},
                         {"SIVO_VIDEO_QC_PYTHON", gates.file.string()},
                         {"SIVO_VIDEO_GATE_MAX_SECS", "2"},
                         {"SIVO_VIDEO_ADAPTER_MAX_SECS", "2"}});
  const std::string face = n.upload_png(320, 240);
  const json body{{"prompt", "dance"},
                  {"video_engine", "wan22_animate"},
                  {"identity_reference_path", face},
                  {"driving_video_path", face}};
  const json failed = n.video(body);
  EXPECT_EQ(failed.value("error", ""),
            "Wan2.2-Animate driving-video preflight failed: Could not launch the human-style video editor "
            "gate with '" +
                gates.file.string() + "': it ran past 2 seconds and was stopped")
      << failed.dump(2);
  const fs::path pid_file = gates.file.string() + ".pid";
  ASSERT_TRUE(fs::exists(pid_file));
  EXPECT_NE(::kill(std::stoi(read_file_bytes(pid_file)), 0), 0) << "the gate outlived its limit";
  EXPECT_TRUE(rt.launches().empty());

  // The preflight passes now; the adapter hangs past its limit.
  gates.set("editor", "pass");
  rt.set_mode("hang");
  const json hung = n.video(body);
  EXPECT_EQ(hung.value("error", ""), "Wan2.2-Animate exceeded the generation safety timeout") << hung.dump(2);
  const fs::path adapter_pid = rt.python().string() + ".pid";
  ASSERT_TRUE(fs::exists(adapter_pid));
  EXPECT_NE(::kill(std::stoi(read_file_bytes(adapter_pid)), 0), 0) << "the adapter outlived its limit";
}

// A caller that hangs up ends the job, and the gate it was waiting on with it.
TEST(IdentityVideo, AGateDiesWithADroppedRequest) {
  TempDir dir;
  ExternalRuntime rt{dir.path() / "wan22-animate"};
  rt.lay_out(wan_animate_files());
  GatePython gates(dir.path() / "gates");
  gates.set("editor", "slow");
  VideoNode n({kImage},
              {{"SIVO_WAN_ANIMATE_ROOT", rt.root.string()}, {"SIVO_VIDEO_QC_PYTHON", gates.file.string()}});
  const std::string face = n.upload_png(320, 240);
  auto dropped = std::async(std::launch::async, [&] {
    return post_json_with_local_key(n.port, n.key, "/api/generate/video",
                                    json{{"prompt", "dance"},
                                         {"video_engine", "wan22_animate"},
                                         {"identity_reference_path", face},
                                         {"driving_video_path", face}}
                                        .dump(),
                                    4s);
  });
  const fs::path pid_file = gates.file.string() + ".pid";
  ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file); }, 30s)) << n.node->output();
  const pid_t pid = std::stoi(read_file_bytes(pid_file));
  EXPECT_FALSE(dropped.get().has_value());  // the caller gave up and hung up
  EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }, 30s)) << "the gate outlived its job";
  if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
  EXPECT_TRUE(rt.launches().empty());
}

}  // namespace
}  // namespace sivo::e2e
