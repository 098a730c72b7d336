#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sys/stat.h>
#include <tuple>

#include "core/base64.h"
#include "core/process.h"
#include "core/testing/sleep_hook_clock.h"
#include "core/testing/temp_dir.h"
#include "media/ops/image_bytes.h"
#include "media/ops/media_export.h"
#include "media/ops/media_files.h"
#include "media/ops/media_tool.h"
#include "media/ops/testing/media_pictures.h"
#include "media/ops/video_gates.h"
#include "media/ops/video_tools.h"

namespace sivo::media {
namespace {

using sivo::testing::TempDir;

TEST(MediaNames, MediaNamesAndTheirContentTypes) {
  struct Case {
    std::string name;
    bool valid;
    std::string content_type, listing;
  };
  const Case cases[] = {
      {"a.png", true, "image/png", "image"},
      {"clip.MP4", true, "video/mp4", "video"},
      {"png", true, "image/png", "image"},
      {"song.mp3", true, "audio/mpeg", "image"},
      {"x.mpeg", true, "audio/mpeg", "image"},
      {"a b.webm", true, "video/webm", "video"},
      {"notes.txt", false, "application/octet-stream", "image"},
      {"../a.png", false, "image/png", "image"},
      {"sub/a.png", false, "image/png", "image"},
      {"sub\\a.png", false, "image/png", "image"},
      {"", false, "application/octet-stream", "image"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_media_file_extension(c.name), c.valid) << c.name;
    EXPECT_EQ(media_content_type(c.name), c.content_type) << c.name;
    EXPECT_EQ(media_listing_type(c.name), c.listing) << c.name;
  }
}

TEST(MediaNames, SlugsAndFreshNamesStayOneFolderDeep) {
  const std::pair<std::string, std::string> slugs[] = {
      {"A Red Fox!", "a-red-fox"}, {"--x__y--", "x-y"}, {"Ünïcode 2", "n-code-2"}, {"", ""}};
  for (const auto& [in, out] : slugs) EXPECT_EQ(slugify_with_dashes(in), out) << in;

  // A prefix with a folder in it would write a file its URL never finds: it is flattened.
  const std::string nested = make_unique_file_name("chat/sub/../x", "png");
  EXPECT_EQ(nested.find('/'), std::string::npos) << nested;
  EXPECT_TRUE(nested.starts_with("chat_sub_x_")) << nested;
  EXPECT_TRUE(nested.ends_with(".png"));
  EXPECT_TRUE(is_media_file_extension(nested));
  EXPECT_TRUE(make_unique_file_name("", "png").starts_with("media_"));
  EXPECT_NE(make_unique_file_name("p", "png"), make_unique_file_name("p", "png"));
  // The extension's own leading dots are dropped: one dot before it.
  const std::string voice = make_unique_file_name("voice", "..webm");
  EXPECT_TRUE(voice.starts_with("voice_")) << voice;
  EXPECT_TRUE(voice.ends_with(".webm")) << voice;
  EXPECT_EQ(voice.find(".."), std::string::npos) << voice;
  EXPECT_EQ(std::count(voice.begin(), voice.end(), '.'), 1) << voice;
}

TEST(MediaFiles, OutputFolderLookupAndDigest) {
  TempDir dir;
  const MediaFolderRoots roots{dir.path(), std::nullopt};
  auto folder = ensure_media_output_dir(roots);
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_EQ(*folder, dir.path() / "sivora" / "outputs");
  std::ofstream(*folder / "a.png") << "abc";
  std::filesystem::create_directories(*folder / "d.png");
  EXPECT_TRUE(find_media_output(roots, "a.png"));
  EXPECT_FALSE(find_media_output(roots, "d.png"));  // a folder is not a file
  EXPECT_FALSE(find_media_output(roots, "../outputs/a.png"));
  auto digest = hash_media_artifact_file(*folder / "a.png");
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(hash_media_artifact_file(*folder / "missing.png"));
}

TEST(MediaFiles, AnInputImageIsReadOnlyFromTheMediaFolders) {
  TempDir dir;
  const MediaFolderRoots roots{dir.path(), std::nullopt};
  auto folder = ensure_media_output_dir(roots);
  ASSERT_TRUE(folder);
  std::ofstream(*folder / "frame.png") << "abc";
  std::ofstream(*folder / "empty.png").flush();
  std::ofstream(dir.path() / "outside.png") << "abc";
  auto read = read_media_image_base64("Last frame", "/media/outputs/frame.png", roots);
  ASSERT_TRUE(read && *read) << (read ? "" : read.error().message);
  EXPECT_EQ((*read)->base64, "YWJj");
  EXPECT_EQ((*read)->path, *folder / "frame.png");
  auto none = read_media_image_base64("Last frame", std::nullopt, roots);
  EXPECT_TRUE(none && !*none);
  const std::pair<std::string, std::string> refused[] = {
      {(dir.path() / "outside.png").string(),
       "Last frame must be an existing image inside the Sivo media uploads or outputs folder"},
      {"/media/outputs/empty.png", "Last frame '" + (*folder / "empty.png").string() + "' is empty"},
  };
  for (const auto& [reference, error] : refused) {
    auto r = read_media_image_base64("Last frame", reference, roots);
    ASSERT_FALSE(r) << reference;
    EXPECT_EQ(r.error().message, error);
  }
}

TEST(ImageBytes, HeaderBudgetAndFullDecode) {
  const std::string png = testing::one_shade_png(40, 24);
  auto header = checked_image_header(png);
  ASSERT_TRUE(header) << header.error().message;
  EXPECT_EQ(header->width, 40u);
  EXPECT_EQ(header->height, 24u);
  auto decoded = decode_image_fully(png);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->width, 40u);

  // A header that declares 60,000 x 60,000 is refused before a byte of pixels is read.
  const std::string huge = testing::png_header_only(60000, 60000);
  auto declared = read_image_header(huge);
  ASSERT_TRUE(declared) << declared.error().message;
  EXPECT_EQ(declared->width, 60000u);
  auto refused = decode_image_fully(huge);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("60000x60000"), std::string::npos) << refused.error().message;

  // Cut short, or not a picture at all: the decoder refuses it.
  EXPECT_FALSE(decode_image_fully(png.substr(0, png.size() / 2)));
  EXPECT_FALSE(decode_image_fully("hello"));
}

TEST(ImageBytes, Base64ImagesAreStrict) {
  const std::string png = testing::one_shade_png(8, 8);
  const std::string text = base64_encode(png);
  auto plain = decode_image_base64(text);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, png);
  auto prefixed = decode_image_base64("data:image/png;base64," + text);
  ASSERT_TRUE(prefixed);
  EXPECT_EQ(*prefixed, png);
  EXPECT_FALSE(decode_image_base64(text.substr(0, 10) + "\n" + text.substr(10)));  // no white space
  EXPECT_FALSE(decode_image_base64(text + "A"));                                   // bad length
  EXPECT_FALSE(decode_image_base64("not base64!"));
}

TEST(MediaExport, EffectFilters) {
  using nlohmann::json;
  const std::vector<std::tuple<std::string, json, std::string>> cases{
      {"reverb", json(), "aecho=0.8:0.88:60:0.4"},
      {"filter", json{{"frequency", 1200.5}}, "lowpass=f=800"},
      {"filter", json{{"frequency", 1200}}, "lowpass=f=1200"},
      {"tremolo", json::object(), "tremolo=f=9:d=0.75"},
      {"tremolo", json{{"frequency", 4.5}, {"depth", 1}}, "tremolo=f=4.5:d=1"},
      {"eq", json{{"gain", "7"}}, "equalizer=f=1000:width_type=o:width=2:g=5"},
  };
  for (const auto& [effect, params, filter] : cases)
    EXPECT_EQ(audio_effect_filter(effect, params).value(), filter) << effect << params.dump();
  EXPECT_EQ(audio_effect_filter("Reverb", json()).error().message, "Unknown effect: Reverb");
}

// A timeline's inputs from real files: muted tracks and missing or non-media files are skipped,
// the single file is the fallback, a video makes the result an MP4, and the arguments follow.
TEST(MediaExport, InputsFormatAndArguments) {
  using nlohmann::json;
  TempDir dir;
  const MediaFolderRoots roots{dir.path(), dir.path()};
  const auto outputs = media_outputs_dir(roots);
  std::filesystem::create_directories(outputs);
  for (const char* name : {"a.wav", "b.wav"})
    ASSERT_TRUE(run_ffmpeg({"-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", (outputs / name).string()},
                           std::chrono::seconds(30)));
  ASSERT_TRUE(run_ffmpeg({"-y", "-f", "lavfi", "-i", "testsrc=size=64x64:rate=5", "-t", "1", "-pix_fmt", "yuv420p",
                          (outputs / "v.mp4").string()},
                         std::chrono::seconds(30)));
  // A list of other files named as audio is no plain media file.
  std::ofstream(outputs / "list.wav") << "ffconcat version 1.0\nfile '/etc/hostname'\n";

  const json two{{"tracks", json::array({json{{"clips", json::array({json{{"url", "/media/outputs/a.wav"}},
                                                                      json{{"url", "/media/outputs/gone.wav"}}})}},
                                         json{{"mute", true}, {"clips", json::array({json{{"url", "b.wav"}}})}},
                                         json{{"clips", json::array({json{{"url", "b.wav"}}, json{{"url", "list.wav"}}})}}})}};
  auto plan = read_media_export_request(two, roots);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->inputs, (std::vector<std::filesystem::path>{std::filesystem::canonical(outputs / "a.wav"),
                                                              std::filesystem::canonical(outputs / "b.wav")}));
  EXPECT_EQ(plan->format, "wav");
  const std::string a = plan->inputs[0].string(), b = plan->inputs[1].string();
  EXPECT_EQ(media_export_arguments(*plan, "/o/mix.wav"),
            (std::vector<std::string>{"-protocol_whitelist", "file,pipe", "-i", a, "-protocol_whitelist", "file,pipe",
                                      "-i", b, "-filter_complex", "[0:a][1:a]amix=inputs=2:duration=longest[out]",
                                      "-map", "[out]", "/o/mix.wav"}));

  json with_video = two;
  with_video["video_url"] = "/media/outputs/v.mp4";
  with_video["output_format"] = "wav";
  plan = read_media_export_request(with_video, roots);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->format, "mp4");
  const std::vector<std::string> args = media_export_arguments(*plan, "/o/mix.mp4");
  EXPECT_NE(std::find(args.begin(), args.end(), "[1:a][2:a]amix=inputs=2:duration=longest[out]"), args.end());
  EXPECT_EQ(std::vector<std::string>(args.end() - 8, args.end()),
            (std::vector<std::string>{"-map", "0:v", "-map", "[out]", "-c:v", "copy", "-shortest", "/o/mix.mp4"}));

  // All muted: the single file, converted to the asked format.
  const json single{{"tracks", json::array({json{{"mute", true}, {"clips", json::array({json{{"url", "a.wav"}}})}}})},
                    {"audio_url", "/media/outputs/b.wav"},
                    {"output_format", "MP3"}};
  plan = read_media_export_request(single, roots);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->format, "mp3");
  EXPECT_EQ(media_export_arguments(*plan, "/o/m.mp3"),
            (std::vector<std::string>{"-protocol_whitelist", "file,pipe", "-i", b, "/o/m.mp3"}));

  // A bare name held by both folders is the upload.
  std::filesystem::create_directories(uploads_dir(roots));
  std::filesystem::copy_file(outputs / "a.wav", uploads_dir(roots) / "a.wav");
  EXPECT_EQ(resolve_media_reference_path("a.wav", roots), std::filesystem::canonical(uploads_dir(roots) / "a.wav"));
  EXPECT_EQ(resolve_media_reference_path(" b.wav ", roots), std::filesystem::canonical(outputs / "b.wav"));

  for (const auto& [body, error] : std::vector<std::pair<json, std::string>>{
           {json{{"audio_url", "/media/outputs/list.wav"}}, "No valid local media inputs were found"},
           {json{{"input_path", (dir.path() / "elsewhere.wav").string()}}, "No valid local media inputs were found"},
           {json{{"audio_url", "a.wav"}, {"output_format", "wav -y /x"}}, "output_format must be 1 to 8 letters or digits"}})
    EXPECT_EQ(read_media_export_request(body, roots).error().message, error) << body.dump();
}

// The movement gate runs our own script with the set-up's numpy interpreter on clips ffmpeg makes
// from one test card: held still, panned at a steady pace, or shaken around one spot.
class MotionGate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const auto card = dir_->path() / "card.png";
    ASSERT_TRUE(run_ffmpeg({"-y", "-f", "lavfi", "-i", "testsrc=size=640x360", "-frames:v", "1", card.string()},
                           std::chrono::seconds(60))
                    ->success);
    const std::pair<const char*, const char*> clips[] = {
        {"still", "crop=320:180:0:90"},
        {"pan", "crop=320:180:'t*80':90"},
        {"shake", "crop=320:180:'100+12*sin(t*40)':'90+10*cos(t*37)'"},
    };
    for (const auto& [name, crop] : clips)
      ASSERT_TRUE(run_ffmpeg({"-y", "-loop", "1", "-i", card.string(), "-vf", std::string(crop) + ",format=yuv420p",
                              "-t", "2", "-r", "16", (dir_->path() / (std::string(name) + ".mp4")).string()},
                             std::chrono::seconds(60))
                      ->success);
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::filesystem::path clip(const std::string& name) { return dir_->path() / (name + ".mp4"); }
  // The set-up's converters' environment, which has numpy.
  static MapEnv env() {
    MapEnv e;
    const char* home = std::getenv("HOME");
    const char* path = std::getenv("PATH");
    e.set("HOME", dir_->path().string());
    e.set("PATH", path ? path : "/usr/bin:/bin");
    e.set("SIVO_VIDEO_QC_PYTHON",
          std::string(home ? home : "") + "/.cache/sivora/llama-3.22.1/venv/bin/python");
    return e;
  }
  // A stand-in interpreter that records its arguments (one a line) in `args_file`, prints `out`
  // and exits with `exit_code`.
  static void write_report_python(const std::filesystem::path& python, const std::filesystem::path& args_file,
                                  const std::string& out, int exit_code) {
    std::ofstream(python) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args_file.string() << "'\nprintf '%s' '"
                          << out << "'\nexit " << exit_code << "\n";
    ::chmod(python.c_str(), 0755);
  }
  static std::vector<std::string> recorded_args(const std::filesystem::path& args_file) {
    std::ifstream in(args_file);
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }
  static inline TempDir* dir_ = nullptr;
};

TEST_F(MotionGate, AStillIsRejectedAndASteadyPanPassesInItsOwnDirection) {
  struct Case {
    const char* clip;
    bool require_travel;
    std::optional<std::string> direction;
    bool passes;
  };
  const Case cases[] = {
      {"still", false, std::nullopt, false},  {"still", true, "pan_right", false},
      {"pan", false, std::nullopt, true},     {"pan", true, "pan_right", true},
      {"pan", true, std::nullopt, true},      {"pan", true, "pan_left", false},
      {"pan", true, "tilt_up", false},        {"pan", true, "   ", true},
      {"shake", false, std::nullopt, false},  {"shake", true, "pan_right", false},
  };
  const MapEnv e = env();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.clip) + " travel=" + std::to_string(c.require_travel) + " direction=" +
                 c.direction.value_or("none"));
    auto report = run_motion_quality_gate(clip(c.clip), c.require_travel, c.direction, nullptr, e);
    ASSERT_EQ(report.has_value(), c.passes) << (report ? report->dump() : report.error().message);
    if (report) {
      EXPECT_EQ((*report)["ok"], true);
      EXPECT_EQ((*report)["checks"]["not_a_shaken_still"], true);
      EXPECT_EQ((*report)["checks"]["controlled_camera_travel"], true);
      EXPECT_EQ((*report)["checks"]["camera_direction_matches"], true);
    } else {
      const std::string& why = report.error().message;
      EXPECT_TRUE(why.starts_with("Generated clip failed the independent movement/camera quality gate. It was kept "
                                  "for diagnostics at '" +
                                  clip(c.clip).string() + "'"))
          << why;
      EXPECT_NE(why.find("Metrics: {\""), std::string::npos) << why;
      EXPECT_TRUE(std::filesystem::exists(clip(c.clip)));
    }
  }
}

TEST_F(MotionGate, TheInterpreterRuleAndItsRefusals) {
  MapEnv e = env();
  // A variable naming no file falls back to the home folder's media-QC environment, then python3.
  e.set("SIVO_VIDEO_QC_PYTHON", (dir_->path() / "no-such-python").string());
  EXPECT_EQ(video_qc_python(e), find_program("python3", e));
  const auto venv = dir_->path() / ".local/share/sivora/media-qc-venv/bin/python";
  std::filesystem::create_directories(venv.parent_path());
  // A stand-in interpreter that answers no report.
  std::ofstream(venv) << "#!/bin/sh\necho 'not a report'\necho 'numpy is missing' >&2\nexit 1\n";
  ::chmod(venv.c_str(), 0755);
  EXPECT_EQ(video_qc_python(e), venv);

  // An interpreter other users may write is never run.
  ::chmod(venv.c_str(), 0777);
  auto refused = run_motion_quality_gate(clip("pan"), false, std::nullopt, nullptr, e);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Could not launch video movement quality gate with '" +
                                                  venv.string() + "'"))
      << refused.error().message;
  EXPECT_NE(refused.error().message.find("writable by other users"), std::string::npos);

  // Output that is no JSON report is the bad-output failure, quoting standard error.
  ::chmod(venv.c_str(), 0755);
  auto broken = run_motion_quality_gate(clip("pan"), false, std::nullopt, nullptr, e);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("Video movement quality gate returned invalid JSON: "))
      << broken.error().message;
  EXPECT_NE(broken.error().message.find("numpy"), std::string::npos) << broken.error().message;
}

TEST_F(MotionGate, TheReportDecidesOnlyWithExitZeroAndOkTrue) {
  // A stand-in interpreter that answers a fixed report and exit code, and records its arguments.
  const auto python = dir_->path() / "report-python";
  const auto args_file = dir_->path() / "report-python.args";
  struct Case {
    const char* out;
    int exit_code;
    bool passes;
    const char* error_start;
  };
  const Case cases[] = {
      {R"({"ok": true, "checks": {}})", 0, true, ""},
      {R"({"ok": true})", 1, false, "Generated clip failed the independent movement/camera quality gate."},
      {R"({"ok": "true", "metrics": {"m": 1}})", 0, false,
       "Generated clip failed the independent movement/camera quality gate."},
      {"", 0, false, "Video movement quality gate returned invalid JSON: "},
  };
  MapEnv e = env();
  e.set("SIVO_VIDEO_QC_PYTHON", python.string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    write_report_python(python, args_file, c.out, c.exit_code);
    auto report = run_motion_quality_gate(clip("pan"), true, "  ", nullptr, e);
    ASSERT_EQ(report.has_value(), c.passes) << (report ? report->dump() : report.error().message);
    if (!report) {
      EXPECT_TRUE(report.error().message.starts_with(c.error_start)) << report.error().message;
    }
    // A blank direction passes no "--camera-direction".
    const std::vector<std::string> args = recorded_args(args_file);
    ASSERT_EQ(args.size(), 4u);
    EXPECT_TRUE(args[0].ends_with("scripts/video_motion_quality.py"));
    EXPECT_EQ(args[1], "--video");
    EXPECT_EQ(args[3], "--require-camera-travel");
  }
  // A rejection quotes the metrics, or null when the report has none.
  std::ofstream(python) << "#!/bin/sh\necho '{\"ok\": false}'\n";
  auto rejected = run_motion_quality_gate(clip("pan"), false, std::nullopt, nullptr, e);
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().message.ends_with("Metrics: null")) << rejected.error().message;
}

// The editor gate: our own critic keeps a steady pan and refuses a frozen clip; a report decides
// only with exit 0 and "keep": true, and its arguments name the mode and the floor.
TEST_F(MotionGate, TheEditorKeepsAMovingClipAndAReportDecidesOnlyWithExitZero) {
  const MapEnv real = env();
  auto kept = run_video_editor_gate(clip("pan"), true, nullptr, real);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ((*kept)["keep"], true);
  EXPECT_GE((*kept)["score"].get<double>(), 6.0);
  auto frozen = run_video_editor_gate(clip("still"), false, nullptr, real);
  ASSERT_FALSE(frozen);
  EXPECT_TRUE(frozen.error().message.starts_with(
      "Sivo' independent editor rejected the generated clip after inspecting its visible frames and face close-ups. "
      "The diagnostic artifact remains at '" + clip("still").string() + "'. Reasons: [\""))
      << frozen.error().message;
  EXPECT_NE(frozen.error().message.find("frozen"), std::string::npos);

  const auto python = dir_->path() / "editor-python";
  const auto args_file = dir_->path() / "editor-python.args";
  struct Case {
    const char* out;
    int exit_code;
    bool passes;
    const char* error_end;
  };
  const Case cases[] = {
      {R"({"keep": true})", 0, true, ""},
      {R"({"keep": true})", 1, false, "Reasons: null"},
      {R"({"keep": "true", "reasons": ["late"]})", 0, false, R"(Reasons: ["late"])"},
      {R"([true])", 0, false, "Reasons: null"},
  };
  MapEnv e = env();
  e.set("SIVO_VIDEO_QC_PYTHON", python.string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    write_report_python(python, args_file, c.out, c.exit_code);
    auto verdict = run_video_editor_gate(clip("pan"), false, nullptr, e);
    ASSERT_EQ(verdict.has_value(), c.passes) << (verdict ? verdict->dump() : verdict.error().message);
    if (!verdict) {
      EXPECT_TRUE(verdict.error().message.ends_with(c.error_end)) << verdict.error().message;
    }
    const std::vector<std::string> args = recorded_args(args_file);
    ASSERT_EQ(args.size(), 6u);
    EXPECT_TRUE(args[0].ends_with("scripts/sivora_clip_critic.py"));
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
              (std::vector<std::string>{clip("pan").string(), "--mode", "scene", "--min-score", "6"}));
  }
}

// The identity gate resolves its references inside the media folders, gives each file once, and
// runs nothing without one; its interpreter is SIVO_FACE_QC_PYTHON, else the gates' fallbacks.
TEST_F(MotionGate, TheIdentityGateTakesOnlyMediaPhotosOnceEach) {
  const MediaFolderRoots roots{dir_->path() / "user", std::nullopt};
  const auto uploads = uploads_dir(roots);
  std::filesystem::create_directories(uploads);
  std::ofstream(uploads / "face.png") << "png";
  const auto python = dir_->path() / "face-python";
  const auto args_file = dir_->path() / "face-python.args";
  write_report_python(python, args_file, R"({"ok": true, "metrics": {"median": 0.6}})", 0);
  MapEnv e = env();
  e.set("SIVO_FACE_QC_PYTHON", python.string());
  EXPECT_EQ(face_qc_python(e), python);
  auto report = run_identity_quality_gate(clip("pan"), {"/api/uploads/face.png", (uploads / "face.png").string()},
                                          roots, nullptr, e);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ((*report)["metrics"]["median"], 0.6);
  const std::vector<std::string> args = recorded_args(args_file);
  ASSERT_FALSE(args.empty());
  EXPECT_TRUE(args[0].ends_with("scripts/video_face_quality.py"));
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
            (std::vector<std::string>{"--video", clip("pan").string(), "--identity-image",
                                      std::filesystem::canonical(uploads / "face.png").string(), "--samples", "16"}));

  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"/api/uploads/face.png", "/etc/hostname"},
       "Identity quality gate requires an image inside Sivo media uploads or outputs: /etc/hostname"},
      {{}, "Identity quality gate cannot run without at least one valid performer photo"},
  };
  for (const auto& [references, message] : refused) {
    std::filesystem::remove(args_file);
    auto gate = run_identity_quality_gate(clip("pan"), references, roots, nullptr, e);
    ASSERT_FALSE(gate);
    EXPECT_EQ(gate.error().message, message);
    EXPECT_FALSE(std::filesystem::exists(args_file)) << "the gate ran";
  }
  // Empty output is the bad-output failure.
  std::ofstream(python) << "#!/bin/sh\necho 'no face model' >&2\n";
  auto broken = run_reference_identity_gate(clip("pan"), "/api/uploads/face.png", roots, nullptr, e);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("Identity quality gate returned invalid JSON: ")) << broken.error().message;
  EXPECT_TRUE(broken.error().message.ends_with("no face model\n")) << broken.error().message;
  // Our own face check, where the face models are not installed, refuses the clip and says why.
  e.set("SIVO_FACE_QC_PYTHON", env().get("SIVO_VIDEO_QC_PYTHON").value_or(""));
  auto unchecked = run_reference_identity_gate(clip("pan"), "/api/uploads/face.png", roots, nullptr, e);
  ASSERT_FALSE(unchecked);
  EXPECT_NE(unchecked.error().message.find("Metrics: {\"error\":\"the face identity models are not installed"),
            std::string::npos)
      << unchecked.error().message;
  // A variable naming no file falls back as the video gates' does.
  e.set("SIVO_FACE_QC_PYTHON", (dir_->path() / "no-such-python").string());
  e.set("SIVO_VIDEO_QC_PYTHON", (dir_->path() / "no-such-python").string());
  EXPECT_TRUE(face_qc_python(e).has_value());
  EXPECT_EQ(face_qc_python(e), video_qc_python(e));
}

TEST(SongDuration, RealSongsAndEveryRefusal) {
  sivo::testing::TempDir dir;
  const auto song = dir.path() / "song.wav";
  ProcessSpec sox;
  sox.program = "sox";
  sox.args = {"-n", "-r", "48000", "-c", "2", song.string(), "synth", "6", "sine", "220"};
  auto made = run_process(sox);
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error().message);
  auto seconds = probe_song_duration(song);
  ASSERT_TRUE(seconds) << seconds.error().message;
  EXPECT_NEAR(*seconds, 6.0, 0.01);
  // A file that is no song: ffprobe fails and prints nothing on its standard output.
  const auto text = dir.write("notes.wav", "not audio at all");
  auto unreadable = probe_song_duration(text);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, "The uploaded song has no readable duration: ");

  // Answers a real ffprobe gives only for odd files, from a stand-in on the search path.
  struct Case {
    std::string printed;
    int exit_code;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"183.42", 0, ""},
      {"N/A", 0, "The uploaded song has no readable duration: N/A"},
      {"0.4", 0, "The uploaded song has no valid duration."},
      {"0.5", 0, "The uploaded song has no valid duration."},
      {"inf", 0, "The uploaded song has no valid duration."},
      {"12.0", 1, "The uploaded song has no valid duration."},
      {"12 s", 0, "The uploaded song has no readable duration: 12 s"},
  };
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  MapEnv env{{"PATH", bin.string()}};
  for (const Case& c : cases) {
    std::ofstream(bin / "ffprobe") << "#!/bin/sh\nprintf ' %s\\n' '" << c.printed << "'\nexit " << c.exit_code << "\n";
    ::chmod((bin / "ffprobe").c_str(), 0755);
    auto probed = probe_song_duration(song, env);
    if (c.refusal.empty()) {
      ASSERT_TRUE(probed) << probed.error().message;
      EXPECT_DOUBLE_EQ(*probed, 183.42);
    } else {
      ASSERT_FALSE(probed) << c.printed;
      EXPECT_EQ(probed.error().message, c.refusal);
    }
  }
  // No ffprobe at all.
  std::filesystem::remove(bin / "ffprobe");
  auto missing = probe_song_duration(song, env);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "The uploaded song has no readable duration: ");
}

TEST(CommandRunner, OutputIsRepairedAndTrimmedAndAStartFailureIsTheSystemsText) {
  sivo::testing::TempDir dir;
  struct Case {
    std::string script;
    std::string out;
    std::string err;
    bool ok;
  };
  const Case cases[] = {
      {"printf '  done \\n'", "done", "", true},
      {"printf '\\377ok\\n'; printf ' bad\\300 ' >&2; exit 3", "\xEF\xBF\xBDok", "bad\xEF\xBF\xBD", false},
  };
  for (const Case& c : cases) {
    auto run = run_command_with_timeout("sh", {"-c", c.script}, std::chrono::seconds(30));
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->out, c.out) << c.script;
    EXPECT_EQ(run->err, c.err) << c.script;
    EXPECT_EQ(run->ok, c.ok) << c.script;
  }
  // An executable file the kernel cannot run: the error is the system's reason, said once.
  const auto junk = dir.write("junk-tool", std::string("\x7f" "ELF not a program"));
  ::chmod(junk.c_str(), 0755);
  auto refused = run_command_with_timeout(junk.string(), {}, std::chrono::seconds(30));
  ASSERT_FALSE(refused);
  const std::string& why = refused.error().message;
  EXPECT_NE(why.find("Exec format error"), std::string::npos) << why;
  EXPECT_EQ(why.find("could not start"), why.rfind("could not start")) << why;
}

// The runner's own errors name the program as the caller gave it: one that is not on PATH, and one
// still running when its limit (none here) is up.
TEST(CommandRunner, AMissingProgramAndATimeOutAreErrorsNamingTheProgram) {
  const std::pair<std::string, std::string> cases[] = {
      {"sivo-no-such-tool", "sivo-no-such-tool is not installed on this system"},
      {"sleep", "sleep timed out"},
  };
  for (const auto& [program, error] : cases) {
    auto run = run_command_with_timeout(program, {"30"}, std::chrono::seconds(0));
    ASSERT_FALSE(run) << program;
    EXPECT_EQ(run.error().message, error);
  }
}

// A file another process writes has settled after the needed number of equal non-zero polls in a
// row; a file that stays empty waits out the limit (still a success); an unreadable one fails at once.
TEST(MediaFiles, WaitingForAFileToSettle) {
  TempDir dir;
  const auto file = dir.write("clip.mp4", "12345");
  {
    sivo::testing::SleepHookClock clock;
    EXPECT_EQ(wait_for_file_to_settle(file, std::chrono::milliseconds(250), std::chrono::seconds(30), 2, clock),
              std::nullopt);
    EXPECT_EQ(clock.sleeps, 2) << "three equal readings";
  }
  {
    sivo::testing::SleepHookClock clock;
    clock.on_sleep = [&] {
      if (clock.sleeps == 1) std::ofstream(file, std::ios::app) << "6";
    };
    EXPECT_EQ(wait_for_file_to_settle(file, std::chrono::milliseconds(250), std::chrono::seconds(30), 2, clock),
              std::nullopt);
    EXPECT_EQ(clock.sleeps, 3) << "growth starts the count again";
  }
  {
    const auto empty = dir.write("empty.mp4", "");
    ManualClock clock;
    EXPECT_EQ(wait_for_file_to_settle(empty, std::chrono::milliseconds(10), std::chrono::seconds(1), 2, clock),
              std::nullopt);
    EXPECT_EQ(clock.sleeps().size(), 10u) << "polled at 100 ms until the limit";
    EXPECT_EQ(clock.sleeps().front(), std::chrono::milliseconds(100));
  }
  ManualClock clock;
  const auto missing = dir.path() / "gone.mp4";
  const auto failed =
      wait_for_file_to_settle(missing, std::chrono::milliseconds(250), std::chrono::seconds(30), 2, clock);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->starts_with("Could not inspect '" + missing.string() + "': ")) << *failed;
}

// ffmpeg's runner: a run past its limit (none here) is the media tool's time-out, a missing ffmpeg
// says so, and a failed run describes itself as its standard output followed by its standard error.
TEST(FfmpegRunner, TimeOutMissingToolAndTheFailedRunsText) {
  auto late = run_ffmpeg({"-f", "lavfi", "-re", "-i", "testsrc", "-t", "30", "-f", "null", "-"},
                         std::chrono::seconds(0));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "media tool timed out");
  MapEnv no_path{{"PATH", "/nonexistent"}};
  auto missing = run_ffmpeg({"-version"}, std::chrono::seconds(30), nullptr, no_path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "ffmpeg is not installed on this system");
  auto failed = run_ffmpeg({"-hide_banner", "-loglevel", "error", "-i", "/nonexistent/input.wav"},
                           std::chrono::seconds(30));
  ASSERT_TRUE(failed) << failed.error().message;
  EXPECT_FALSE(failed->success);
  EXPECT_FALSE(failed->err.empty());
  EXPECT_EQ(describe_media_tool_error(*failed), failed->out + failed->err);
  EXPECT_EQ(describe_media_tool_error(MediaToolRun{false, 1, "", "bad input\n"}), "bad input\n");
  EXPECT_EQ(describe_media_tool_error(MediaToolRun{false, 1, "partial ", "bad"}), "partial bad");
}

TEST(MediaQcPython, VariableThenVenvThenPython3) {
  sivo::testing::TempDir dir;
  MapEnv env{{"HOME", dir.path().string()}, {"PATH", "/usr/bin:/bin"}};
  env.set("SIVO_MEDIA_QC_PYTHON", (dir.path() / "missing").string());
  EXPECT_EQ(media_qc_python(env), find_program("python3", env));
  const auto venv = dir.write(".local/share/sivora/media-qc-venv/bin/python", "#!/bin/sh\n");
  EXPECT_EQ(media_qc_python(env), venv);
  const auto own = dir.write("qc-python", "#!/bin/sh\n");
  env.set("SIVO_MEDIA_QC_PYTHON", own.string());
  EXPECT_EQ(media_qc_python(env), own);
}

}  // namespace
}  // namespace sivo::media
