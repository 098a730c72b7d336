// The video tests' node and helpers: a node with media models installed and no chat engine, what
// ffprobe reads of a published clip and the checks every delivered MP4 must pass, and an external
// video runtime laid out under a test's own root with a stand-in interpreter.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/process.h"
#include "image_node.h"
#include "lanes/testing/llama_assets.h"
#include "node_harness.h"

namespace sivo::e2e {

namespace video_test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

struct VideoNode : ImageNode {
  // `models` are installed (sparse files); no chat engine runs beside the node.
  explicit VideoNode(const std::vector<std::string>& models, std::map<std::string, std::string> more = {}) {
    prepare(models.front(), 4096);
    for (size_t i = 1; i < models.size(); ++i) {
      std::ofstream(data / "models" / models[i]) << "weights";
    }
    more["SIVO_LLAMA_SERVER_BIN"] = (work.path() / "no-engine").string();
    more["SIVO_NATIVE_VIDEO_POLL_MS"] = "50";
    start(more);
  }
  json video(const json& body, std::chrono::milliseconds limit = 120s) {
    auto reply = post_json_with_local_key(port, key, "/api/generate/video", body.dump(), limit);
    if (!reply) return json{{"transport", "failed"}};
    EXPECT_EQ(reply->status, 200) << reply->body;
    return json::parse(reply->body);
  }
  void set_video_mode(const std::string& mode) const { std::ofstream(bin / "sd-server.video_mode") << mode; }
  // Uploads a file through the upload route; its stored path.
  std::string upload(const fs::path& file, const std::string& name, const std::string& type) {
    const std::string boundary = "fr4me";
    const std::string form = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + name +
                             "\"\r\nContent-Type: " + type + "\r\n\r\n" + read_file_bytes(file) + "\r\n--" +
                             boundary + "--\r\n";
    auto reply =
        http_send(port, "POST", "/api/upload",
                  {{"x-sivo-local-key", key}, {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                  form, 10s);
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply");
    if (!reply) return "";
    return json::parse(reply->body).value("path", "");
  }
  // Uploads a PNG of the size through the upload route; its stored path.
  std::string upload_png(int width, int height) {
    const fs::path png = work.path() / "frame.png";
    command_output("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=" + std::to_string(width) +
                   "x" + std::to_string(height) + " -frames:v 1 '" + png.string() + "'");
    return upload(png, "first.png", "image/png");
  }
};

// What ffprobe reads of a file: the first video stream's codec, size and frame count, and the
// container's duration.
inline json ffprobe(const fs::path& file) {
  const std::string out = command_output(
      "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
      "stream=codec_name,width,height,nb_read_frames:format=format_name,duration -of json '" +
      file.string() + "'");
  return json::parse(out, nullptr, false);
}

inline std::string sha256_of(const fs::path& file) {
  const std::string out = command_output("sha256sum '" + file.string() + "'");
  return out.substr(0, out.find(' '));
}

inline fs::path published(const VideoNode& n, const json& answer) {
  const std::string url = answer.value("url", "");
  return n.outputs / url.substr(url.rfind('/') + 1);
}

inline void expect_checked_mp4(const VideoNode& n, const json& answer, uint32_t width, uint32_t height,
                        double seconds) {
  ASSERT_EQ(answer.value("job_status", ""), "completed") << answer.dump(2);
  const fs::path file = published(n, answer);
  ASSERT_TRUE(fs::is_regular_file(file)) << file;
  EXPECT_TRUE(file.string().ends_with(".mp4"));
  const json probe = ffprobe(file);
  ASSERT_TRUE(probe.is_object()) << file;
  EXPECT_EQ(probe["streams"][0]["codec_name"], "h264") << probe.dump();
  EXPECT_EQ(probe["streams"][0]["width"], width);
  EXPECT_EQ(probe["streams"][0]["height"], height);
  EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), seconds, 0.3) << probe.dump();
  EXPECT_EQ(answer["job"]["artifact"]["sha256"], sha256_of(file));
  EXPECT_EQ(answer["job"]["artifact"]["size_bytes"], fs::file_size(file));
  EXPECT_EQ(answer["job"]["artifact"]["mime_type"], "video/mp4");
  EXPECT_EQ(answer["job"]["probe"]["status"], "decoded");
  EXPECT_TRUE(answer["vram_swap"].is_object());
  EXPECT_EQ(answer["vram_swap"]["media_kind"], "video");
}

// An external video runtime laid out under the test's own root: every readiness file present (one
// byte each) and the stand-in interpreter of fixtures/video_adapter_python_standin.py as its
// Python, which records what it was given and renders by its mode.
struct ExternalRuntime {
  fs::path root;
  fs::path python() const { return root / "venv/bin/python"; }
  void lay_out(const std::vector<std::string>& files) const {
    for (const auto& f : files) {
      fs::create_directories((root / f).parent_path());
      std::ofstream(root / f) << "x";
    }
    fs::create_directories(python().parent_path());
    fs::copy_file(fs::path(SIVO_SOURCE_DIR) / "tests/e2e/fixtures/video_adapter_python_standin.py", python(),
                  fs::copy_options::overwrite_existing);
    ::chmod(python().c_str(), 0755);
  }
  void set_mode(const std::string& mode) const { std::ofstream(python().string() + ".mode") << mode; }
  // A runtime that checks its interpreter's size gets one of at least `bytes` (a comment at the end).
  void pad_python(size_t bytes) const { std::ofstream(python(), std::ios::app) << "#" << std::string(bytes, '-') << "\n"; }
  std::vector<json> launches() const {
    std::vector<json> out;
    std::ifstream in(python().string() + ".argv.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
};

// The set-up's numpy interpreter runs the movement gate.
inline std::string gate_python() {
  return (lanes::lane_assets::llama_cache_dir() / "venv/bin/python").string();
}

}  // namespace video_test
}  // namespace sivo::e2e
