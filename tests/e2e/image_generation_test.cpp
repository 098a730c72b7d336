// Image generation through the built node against a stand-in for the media runtime (sd-server: no
// GPU engine runs here), launched by the node from SIVO_SD_SERVER_BIN: the verified PNG and its
// job, the job that fails once its file is gone, idempotent admission, the render lock held by
// another process, the runtime's bad answers and a runtime that dies at start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/child_process.h"
#include "core/process.h"
#include "core/testing/allowed_cpus.h"
#include "image_node.h"
#include "media/ops/inpaint.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kModel = "sd-turbo-q8.gguf";

// A node with a small turbo model installed, no chat engine, and the stand-in runtime.
struct TurboNode : ImageNode {
  explicit TurboNode(std::map<std::string, std::string> more = {}) {
    prepare(kModel, 4096);
    // No chat engine: nothing but the media runtime runs beside the node.
    more["SIVO_LLAMA_SERVER_BIN"] = (work.path() / "no-engine").string();
    start(more);
  }
};

std::string sha256_of(const fs::path& file) {
  const std::string out = command_output("sha256sum '" + file.string() + "'");
  return out.substr(0, out.find(' '));
}

TEST(ImageGeneration, VerifiedPngAndItsJobThroughTheRoute) {
  TurboNode n;
  const json body{
      {"prompt", "a red fox in snow"}, {"width", 512}, {"height", 384}, {"client_request_id", "fox-1"}};
  const json first = n.generate(body);
  ASSERT_EQ(first.value("status", ""), "completed") << first.dump(2);
  const std::string url = first["url"];
  ASSERT_TRUE(url.starts_with("/media/outputs/sivo_img_") && url.ends_with(".png")) << url;
  const fs::path file = n.outputs / url.substr(std::string("/media/outputs/").size());
  ASSERT_TRUE(fs::is_regular_file(file)) << file;
  // The 512 x 384 render was finished and enlarged towards the turbo lane's 1152-pixel long edge;
  // the answer gives the picture as it lies on disk.
  EXPECT_EQ(first["config"]["render_width"], 512);
  EXPECT_EQ(first["config"]["width"], 1152);
  EXPECT_EQ(first["config"]["height"], 864);
  EXPECT_EQ(first["config"]["native_postprocess_polished"], true);
  EXPECT_EQ(first["config"]["file_size_bytes"], fs::file_size(file));
  EXPECT_EQ(first["config"]["native_model"], kModel);
  // The answer says what the draft model is good for, and which detail decoder suits the device.
  EXPECT_EQ(first["config"]["native_quality_notice"]["grade"], "fast_draft") << first["config"].dump(2);
  EXPECT_EQ(first["config"]["native_quality_notice"]["human_scene_quality_limited"], false);
  EXPECT_TRUE(first["config"]["pixel_detail_decoder"].contains("selected_tier")) << first["config"].dump(2);
  EXPECT_EQ(first["job_status"], "completed");
  EXPECT_EQ(first["job"]["artifact"]["sha256"], sha256_of(file));
  EXPECT_EQ(first["job"]["artifact"]["size_bytes"], fs::file_size(file));
  EXPECT_EQ(first["job"]["probe"]["status"], "decoded");
  // The runtime was loaded for the render beside an operator lane that is not running.
  EXPECT_EQ(first["vram_swap"]["action"], "load_media_keep_operator") << first["vram_swap"].dump(2);
  EXPECT_EQ(first["vram_swap"]["fit_decision"], "operator lane is not resident");
  std::vector<std::string> phases;
  for (const json& p : first["vram_swap"]["phases"]) phases.push_back(p["phase"]);
  EXPECT_EQ(phases, (std::vector<std::string>{"checking_fit", "fit_decision", "media_loading", "media_loaded",
                                              "media_generating", "complete"}));

  // The node launched the runtime with the command line it is known by.
  const auto launches = n.lines_of(".argv.jsonl");
  ASSERT_EQ(launches.size(), 1u);
  const std::vector<std::string> argv = launches[0];
  ASSERT_GE(argv.size(), 9u);
  EXPECT_EQ(
      std::vector<std::string>(argv.begin(), argv.begin() + 4),
      (std::vector<std::string>{"--listen-ip", "127.0.0.1", "--listen-port", std::to_string(n.media_port)}));
  EXPECT_EQ(argv[4], "--threads");
  EXPECT_EQ(argv[6], "--disable-image-metadata");
  EXPECT_EQ(argv[7], "--model");
  EXPECT_EQ(fs::path(argv[8]).filename(), kModel);
  // Its render request carried the adapted settings of a turbo model.
  const auto requests = n.lines_of(".requests.jsonl");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/sdapi/v1/txt2img");
  EXPECT_EQ(requests[0]["body"]["prompt"], "a red fox in snow");
  EXPECT_EQ(requests[0]["body"]["steps"], 4);
  EXPECT_EQ(requests[0]["body"]["sampler_name"], "euler_a");  // a turbo model samples with euler_a

  // The file is served as a PNG to anyone (image elements send no credential).
  auto served = http_get(n.port, url);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->headers["content-type"], "image/png");
  EXPECT_EQ(served->body, read_file_bytes(file));
  // The listing names every account's media: the owner's to read, nobody's without a credential.
  // A file whose name is not UTF-8 text cannot be named by a URL of the listing: it is left out.
  std::ofstream(n.outputs / "caf\xe9.png") << "not listed";
  EXPECT_EQ(http_get(n.port, "/api/media/outputs")->status, 401);
  auto listed = http_request(n.port, "GET", "/api/media/outputs", {{"x-sivo-local-key", n.key}});
  ASSERT_TRUE(listed);
  const json items = json::parse(listed->body)["items"];
  ASSERT_EQ(items.size(), 1u) << items.dump();
  EXPECT_EQ(items[0]["url"], url);

  // The same request again renders nothing new and answers the first job.
  const json again = n.generate(body);
  EXPECT_EQ(again["job_id"], first["job_id"]) << again.dump(2);
  EXPECT_EQ(again["already_admitted"], true);
  EXPECT_EQ(n.lines_of(".requests.jsonl").size(), 1u);
  // Other work under the same id is a conflict that names the first job.
  json other = body;
  other["prompt"] = "a cat";
  const json conflict = n.generate(other);
  EXPECT_EQ(conflict.value("error", ""),
            "That request id already names a different image job (" + first["job_id"].get<std::string>() +
                ") on this device. Send a new request id, or ask about that job.");
  // Without a credential nothing is admitted.
  auto refused = http_send(n.port, "POST", "/api/generate/image", {{"Content-Type", "application/json"}},
                           json{{"prompt", "x"}}.dump());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401) << refused->body;
  EXPECT_EQ(n.generate(json{{"prompt", ""}}).value("error", ""), "prompt is required");

  // The job proves on every poll that its file is still that file.
  const std::string id = first["job_id"];
  EXPECT_EQ(n.job(id)["status"], "completed");
  fs::remove(file);
  const json gone = n.job(id);
  EXPECT_EQ(gone["status"], "failed");
  EXPECT_EQ(gone["error"], "The published file is no longer on this device");
  EXPECT_TRUE(gone["artifact"].is_null());
  EXPECT_EQ(http_get(n.port, url)->status, 404);
  EXPECT_EQ(http_get(n.port, "/media/outputs/..%2Fsivora.db")->status, 400);
  EXPECT_EQ(
      http_request(n.port, "GET", "/api/media/jobs/media_nosuchjob", {{"x-sivo-local-key", n.key}})->status,
      404);

  // The runtime the node launched ends with the node.
  EXPECT_FALSE(n.runtime_pids().empty());
  n.node.reset();
  EXPECT_TRUE(wait_until([&] { return n.runtime_pids().empty(); }, 5s));
}

// Without an interpreter for the finishing pass the render is reported as the runtime made it.
// A node allowed two cores of the machine (its CPU affinity, set by taskset as a user or a service
// manager would) starts the media runtime with two threads, not three quarters of the machine's.
TEST(ImageGeneration, ANodePinnedToTwoCoresStartsTheRuntimeWithTwoThreads) {
  const sivo::testing::AllowedCpus allowed = sivo::testing::allowed_cpus(2);
  const std::vector<int>& cpus = allowed.first;
  if (cpus.size() < 2) GTEST_SKIP() << "this test runs on a single core";
  if (allowed.count <= 3) GTEST_SKIP() << "the test's own cores give the runtime two threads already";
  ImageNode n;
  n.prepare(kModel, 4096);
  n.command = {"/usr/bin/taskset", "-c", std::to_string(cpus[0]) + "," + std::to_string(cpus[1]), SIVO_BINARY};
  n.start({{"SIVO_LLAMA_SERVER_BIN", (n.work.path() / "no-engine").string()}});
  const json done = n.generate(json{{"prompt", "a red fox in snow"}, {"width", 512}, {"height", 384}});
  ASSERT_EQ(done.value("status", ""), "completed") << done.dump(2);
  const auto launches = n.lines_of(".argv.jsonl");
  ASSERT_EQ(launches.size(), 1u);
  const std::vector<std::string> argv = launches[0];
  ASSERT_GE(argv.size(), 6u);
  EXPECT_EQ(argv[4], "--threads");
  EXPECT_EQ(argv[5], "2");
}

TEST(ImageGeneration, WithoutTheFinishingPassTheRenderIsReportedUnpolished) {
  TurboNode n(std::map<std::string, std::string>{{"SIVO_MEDIA_PYTHON", "/nonexistent/python3"}});
  const json done = n.generate({{"prompt", "a red fox in snow"}, {"width", 512}, {"height", 384}});
  ASSERT_EQ(done.value("status", ""), "completed") << done.dump(2);
  const fs::path file = n.outputs / done["url"].get<std::string>().substr(std::string("/media/outputs/").size());
  EXPECT_EQ(done["config"]["width"], 512);
  EXPECT_EQ(done["config"]["height"], 384);
  EXPECT_EQ(done["config"]["native_postprocess_polished"], false);
  EXPECT_EQ(done["config"]["file_size_bytes"], fs::file_size(file));
}

// What the runtime answers is checked before any file is published; a second render finds the
// runtime resident.
TEST(ImageGeneration, RuntimeAnswersAreCheckedBeforeAFileIsPublished) {
  TurboNode n;
  ASSERT_EQ(n.generate(json{{"prompt", "warm up"}, {"width", 256}, {"height", 256}}).value("status", ""),
            "completed");
  // A tablet's browser renders with the phone's profile; a desktop browser adds no hint, so the
  // plan keeps its own device class.
  for (const auto& [agent, profile] :
       {std::pair<std::string, std::string>{"Mozilla/5.0 (iPad; CPU OS 17_0)", "phone"},
        {"Mozilla/5.0 (X11; Linux x86_64)", "auto"}}) {
    auto reply =
        http_send(n.port, "POST", "/api/generate/image",
                  {{"x-sivo-local-key", n.key}, {"Content-Type", "application/json"}, {"User-Agent", agent}},
                  json{{"prompt", "profile " + profile}, {"width", 256}, {"height", 256}}.dump(), 60s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::parse(reply->body)["config"]["device_profile"], profile) << agent;
  }
  struct Case {
    std::string mode;
    std::string error_part;  // empty: the render completes
  };
  const Case cases[] = {
      {"dataurl", ""},
      {"five", "txt2img returned only 5 byte(s), not a PNG image"},
      {"nonjson", "Native sd-server returned invalid txt2img JSON"},
      {"huge", "refused unread: the image declares 60000x60000 pixels"},
      {"404", "sd-server is not running on port " + std::to_string(n.media_port)},
  };
  for (const Case& c : cases) {
    n.set_mode(c.mode);
    const size_t files_before = std::distance(fs::directory_iterator(n.outputs), fs::directory_iterator());
    const json answer = n.generate(json{{"prompt", "mode " + c.mode}, {"width", 256}, {"height", 256}});
    EXPECT_EQ(answer["vram_swap"]["action"], "keep_resident") << c.mode;
    if (c.error_part.empty()) {
      EXPECT_EQ(answer.value("status", ""), "completed") << c.mode << ": " << answer.dump(2);
      continue;
    }
    EXPECT_EQ(answer["job_status"], "failed") << c.mode;
    EXPECT_NE(answer.value("error", "").find(c.error_part), std::string::npos)
        << c.mode << ": " << answer.dump(2);
    EXPECT_EQ(n.job(answer["job_id"])["status"], "failed") << c.mode;
    const size_t files_after = std::distance(fs::directory_iterator(n.outputs), fs::directory_iterator());
    EXPECT_EQ(files_after, files_before) << c.mode;  // nothing is written for a refused answer
  }
}

// A reference image is read only from the media folders: a generated picture renders image to
// image from it, a file elsewhere is refused before anything reaches the runtime.
TEST(ImageGeneration, ReferenceImagesComeOnlyFromTheMediaFolders) {
  TurboNode n;
  const json first = n.generate(json{{"prompt", "a red fox"}, {"width", 256}, {"height", 256}});
  ASSERT_EQ(first.value("status", ""), "completed") << first.dump(2);
  const json edited = n.generate(
      json{{"prompt", "the fox in snow"}, {"reference_images", {first["url"]}}, {"strength", 0.6}});
  ASSERT_EQ(edited.value("status", ""), "completed") << edited.dump(2);
  EXPECT_EQ(edited["config"]["workflow_profile"], "native-sd-server-img2img");
  EXPECT_EQ(edited["config"]["denoise"], 0.6);
  // Image to image reports what it sent, not the text lane's grade, notice or plan choices.
  for (const char* key : {"inpaint", "native_quality_notice", "native_model_grade", "prompt_preview",
                          "quality_features", "native_resolution_snapped"})
    EXPECT_FALSE(edited["config"].contains(key)) << key;
  EXPECT_TRUE(first["config"].contains("prompt_preview"));
  const auto requests = n.lines_of(".requests.jsonl");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["path"], "/sdapi/v1/img2img");
  EXPECT_EQ(requests[1]["body"]["denoising_strength"], 0.6);
  // The runtime draws the prompt with the clause that keeps the reference's subject.
  EXPECT_EQ(requests[1]["body"]["prompt"],
            "the fox in snow. preserve the main subject silhouette, key proportions, and overall composition "
            "from the reference image")
      << requests[1]["body"].dump();
  const fs::path source = n.outputs / first["filename"].get<std::string>();
  EXPECT_EQ(requests[1]["body"]["init_images"][0], command_output("base64 -w0 '" + source.string() + "'"));

  // The same bytes outside the media folders are never read.
  const fs::path outside = n.work.path() / "outside.png";
  fs::copy_file(source, outside);
  for (const std::string& reference : {outside.string(), std::string("/etc/passwd")}) {
    const json refused = n.generate(json{{"prompt", "x " + reference}, {"reference_images", {reference}}});
    EXPECT_NE(
        refused.value("error", "")
            .find("Reference image must be an existing file inside the Sivo media output/upload folder."),
        std::string::npos)
        << reference << ": " << refused.dump(2);
    EXPECT_EQ(refused["job_status"], "failed");
  }
  EXPECT_EQ(n.lines_of(".requests.jsonl").size(), 2u);

  // A blank mask is plain image to image.
  const json blank = n.generate(json{{"prompt", "the fox at dusk"}, {"reference_images", {first["url"]}}, {"mask", "  "}});
  ASSERT_EQ(blank.value("status", ""), "completed") << blank.dump(2);
  EXPECT_EQ(blank["config"]["workflow_profile"], "native-sd-server-img2img");
  EXPECT_TRUE(blank["config"]["native_inpaint"].is_null());
  // Image to image goes on when the runtime's options give no answer: the render's own refusal
  // is the error, not the text of a runtime that is not running.
  n.set_mode("404");
  const json refused = n.generate(json{{"prompt", "the fox again"}, {"reference_images", {first["url"]}}});
  EXPECT_NE(refused.value("error", "").find("Native sd-server rejected img2img with HTTP 404"), std::string::npos)
      << refused.dump(2);
  EXPECT_EQ(refused["job_status"], "failed");
}

// Two to five references render from one contact sheet of the first four that ffmpeg lays out.
TEST(ImageGeneration, SeveralReferencesRenderFromOneContactSheet) {
  TurboNode n;
  std::vector<std::string> urls;
  for (int i = 0; i < 5; ++i) {
    const json made =
        n.generate(json{{"prompt", "ref " + std::to_string(i)}, {"width", 256 + 64 * i}, {"height", 256}});
    ASSERT_EQ(made.value("status", ""), "completed") << made.dump(2);
    urls.push_back(made["url"]);
  }
  struct Case {
    size_t count;
    uint32_t width, height;
  } cases[] = {{2, 1024, 512}, {5, 1024, 1024}};
  for (const Case& c : cases) {
    const json edited = n.generate(
        json{{"prompt", "all of them together"},
             {"reference_images", std::vector<std::string>(urls.begin(), urls.begin() + c.count)}});
    ASSERT_EQ(edited.value("status", ""), "completed") << edited.dump(2);
    EXPECT_EQ(edited["reference_images_count"], c.count);
    EXPECT_EQ(edited["config"]["multi_reference_contact_sheet"], true);
    const fs::path sheet = edited["effective_reference_image"].get<std::string>();
    EXPECT_TRUE(sheet.filename().string().starts_with("sivo_multi_ref_")) << sheet;
    auto decoded = media::decode_rgba(read_file_bytes(sheet));
    ASSERT_TRUE(decoded) << sheet;
    EXPECT_EQ(decoded->width, c.width);
    EXPECT_EQ(decoded->height, c.height);
    // The runtime was handed the sheet itself.
    EXPECT_EQ(n.lines_of(".requests.jsonl").back()["body"]["init_images"][0],
              command_output("base64 -w0 '" + sheet.string() + "'"));
  }
  const json refused = n.generate(json{{"prompt", "x"}, {"reference_images", {urls[0], "/etc/hostname"}}});
  EXPECT_EQ(
      refused.value("error", ""),
      "Reference image '/etc/hostname' must be an existing file inside the Sivo media output/upload folder.");
}

// A mask makes the edit regional: only the padded box around it is rendered, and the published
// picture keeps every pixel outside the mask exactly as the source had it.
TEST(ImageGeneration, InpaintKeepsEveryPixelOutsideTheMask) {
  TurboNode n;
  const json first = n.generate(json{{"prompt", "a red fox"}, {"width", 384}, {"height", 256}});
  ASSERT_EQ(first.value("status", ""), "completed") << first.dump(2);
  const fs::path source_file = n.outputs / first["filename"].get<std::string>();
  auto source = media::decode_rgba(read_file_bytes(source_file));
  ASSERT_TRUE(source);
  media::RgbaImage mask{source->width, source->height,
                        std::vector<uint8_t>(size_t{source->width} * source->height * 4)};
  auto inside = [](uint32_t x, uint32_t y) { return x >= 150 && x < 250 && y >= 90 && y < 170; };
  for (uint32_t y = 0; y < mask.height; ++y)
    for (uint32_t x = 0; x < mask.width; ++x) {
      uint8_t* p = &mask.pixels[(size_t{y} * mask.width + x) * 4];
      p[0] = p[1] = p[2] = inside(x, y) ? 255 : 0;
      p[3] = 255;
    }
  const std::string mask_text = "data:image/png;base64," + base64_encode(*media::encode_png(mask));
  const json edited = n.generate(json{{"prompt", "a blue hat"},
                                      {"reference_images", {first["url"]}},
                                      {"mask", mask_text},
                                      {"width", 384},
                                      {"height", 256}});
  ASSERT_EQ(edited.value("status", ""), "completed") << edited.dump(2);
  const json& config = edited["config"];
  EXPECT_EQ(config["workflow_profile"], "native-sd-server-regional-inpaint");
  EXPECT_EQ(config["native_inpaint"]["padding"], 32);
  EXPECT_EQ(config["native_inpaint"]["crop_x"], 118);
  EXPECT_EQ(config["native_inpaint"]["crop_width"], 164);
  EXPECT_EQ(config["width"], source->width);
  EXPECT_EQ(config["height"], source->height);
  // The runtime saw only the box, with its own mask, at no more pixels than the plain render.
  const auto requests = n.lines_of(".requests.jsonl");
  ASSERT_EQ(requests.size(), 2u);
  const json& body = requests[1]["body"];
  EXPECT_EQ(body["width"], config["native_inpaint"]["render_width"]);
  EXPECT_EQ(body["inpainting_mask_invert"], false);
  EXPECT_LE(body["width"].get<int>() * body["height"].get<int>(),
            first["config"]["render_width"].get<int>() * first["config"]["render_height"].get<int>());
  EXPECT_NE(body["init_images"][0], command_output("base64 -w0 '" + source_file.string() + "'"));

  auto result = media::decode_rgba(read_file_bytes(n.outputs / edited["filename"].get<std::string>()));
  ASSERT_TRUE(result);
  ASSERT_EQ(result->width, source->width);
  ASSERT_EQ(result->height, source->height);
  size_t changed_outside = 0, changed_inside = 0;
  for (uint32_t y = 0; y < result->height; ++y)
    for (uint32_t x = 0; x < result->width; ++x) {
      const size_t i = (size_t{y} * result->width + x) * 4;
      const bool same = std::equal(&result->pixels[i], &result->pixels[i] + 4, &source->pixels[i]);
      if (!same) ++(inside(x, y) ? changed_inside : changed_outside);
    }
  EXPECT_EQ(changed_outside, 0u);
  EXPECT_GT(changed_inside, 1000u);
  // A mask with nothing to edit renders nothing.
  mask.pixels.assign(mask.pixels.size(), 0);
  const json empty = n.generate(json{{"prompt", "nothing"},
                                     {"reference_images", {first["url"]}},
                                     {"mask", base64_encode(*media::encode_png(mask))}});
  EXPECT_NE(empty.value("error", "").find("Inpaint mask contains no editable white pixels"),
            std::string::npos)
      << empty.dump(2);
  EXPECT_EQ(n.lines_of(".requests.jsonl").size(), 2u);
}

// Another process holding the render lock: nothing renders until it lets go.
TEST(ImageGeneration, ForeignRenderLockHolderIsWaitedOut) {
  TurboNode n;
  const auto flock_tool = find_program("flock");
  ASSERT_TRUE(flock_tool);
  auto holder =
      ChildProcess::spawn(ChildSpec{.program = *flock_tool, .args = {n.lock.string(), "sleep", "60"}});
  ASSERT_TRUE(holder);
  // Held, not only made: the holder creates the file before it takes the lock.
  const auto held = [&] {
    const int fd = ::open(n.lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return taken;
  };
  ASSERT_TRUE(wait_until(held, 5s));
  auto pending = std::async(std::launch::async, [&] { return n.generate(json{{"prompt", "held"}}, 90s); });
  EXPECT_EQ(pending.wait_for(3s), std::future_status::timeout);
  EXPECT_TRUE(n.lines_of(".argv.jsonl").empty());  // not even the runtime was loaded
  EXPECT_TRUE(n.lines_of(".requests.jsonl").empty());
  (*holder)->kill_and_wait();
  const json answer = pending.get();
  EXPECT_EQ(answer.value("status", ""), "completed") << answer.dump(2);
  EXPECT_EQ(n.lines_of(".requests.jsonl").size(), 1u);
}

// A client that goes away mid-render does not cut the job short: it completes and is recorded,
// and the same request id later answers the finished job.
TEST(ImageGeneration, ClientThatGoesAwayStillGetsItsJobFinished) {
  TurboNode n;
  ASSERT_EQ(n.generate(json{{"prompt", "warm up"}, {"width", 256}, {"height", 256}}).value("status", ""),
            "completed");
  n.set_mode("slow:3");
  const json body{{"prompt", "left early"}, {"width", 256}, {"height", 256}, {"client_request_id", "gone-1"}};
  EXPECT_FALSE(post_json_with_local_key(n.port, n.key, "/api/generate/image", body.dump(), 1s));
  json job;
  ASSERT_TRUE(wait_until(
      [&] {
        job = n.generate(body);
        return job.value("status", "") == "completed";
      },
      30s))
      << job.dump(2);
  EXPECT_EQ(job["already_admitted"], true);
  EXPECT_EQ(n.lines_of(".requests.jsonl").size(), 2u);  // the warm render and this one, once
  EXPECT_TRUE(fs::is_regular_file(n.outputs / job["filename"].get<std::string>()));
}

// A render that asks for the operator lane back after it unloads the runtime it launched for the
// render and then starts the lane, though the lane was never stopped (here no engine is installed,
// so the restart fails and says so while the picture still returns); only a JSON true asks.
TEST(ImageGeneration, AnAskedRestoreUnloadsTheRuntimeLaunchedForTheRender) {
  TurboNode n;
  const json answer = n.generate(json{{"prompt", "a red fox"}, {"width", 256}, {"height", 256},
                                      {"restore_operator_after_media", true}, {"restore_operator_after", false}});
  ASSERT_EQ(answer.value("status", ""), "completed") << answer.dump(2);
  const json& swap = answer["vram_swap"];
  EXPECT_EQ(swap["action"], "load_media_restore_operator") << swap.dump(2);
  EXPECT_EQ(swap["operator_was_running"], false);
  EXPECT_EQ(swap["operator_evicted"], false);
  EXPECT_EQ(swap["media_started"], true);
  EXPECT_EQ(swap["media_unloaded"], true);
  EXPECT_EQ(swap["operator_restored"], false);
  std::vector<std::string> phases;
  for (const json& p : swap["phases"]) phases.push_back(p["phase"]);
  EXPECT_EQ(phases, (std::vector<std::string>{"checking_fit", "fit_decision", "media_loading", "media_loaded",
                                              "media_generating", "media_unloading", "media_unloaded",
                                              "operator_reloading", "restore_failed", "complete"}));
  EXPECT_EQ(swap["phases"][7]["message"], "restoring app-managed operator lane after temporary media generation");
  EXPECT_EQ(swap["phases"][6]["message"], "temporary media runtime fully released");
  EXPECT_FALSE(swap["error"].is_null()) << swap.dump(2);
  EXPECT_TRUE(n.runtime_pids().empty());

  // A text in the first key asks nothing, and the second key is then not read: the runtime stays.
  const json kept = n.generate(json{{"prompt", "a grey fox"}, {"width", 256}, {"height", 256},
                                    {"restore_operator_after_media", "yes"}, {"restore_operator_after", true}});
  ASSERT_EQ(kept.value("status", ""), "completed") << kept.dump(2);
  EXPECT_EQ(kept["vram_swap"]["action"], "load_media_keep_operator") << kept["vram_swap"].dump(2);
  EXPECT_FALSE(n.runtime_pids().empty());
}

// A runtime that exits as it starts ends the readiness wait at once, not after its four minutes.
TEST(ImageGeneration, RuntimeThatDiesAtStartFailsTheJobAtOnce) {
  TurboNode n;
  // A runtime that refuses its command line and exits, as the real program does on a bad flag.
  std::ofstream(n.bin / "sd-server", std::ios::trunc) << "#!/bin/sh\necho 'unknown argument' >&2\nexit 1\n";
  ::chmod((n.bin / "sd-server").c_str(), 0700);
  const auto started = std::chrono::steady_clock::now();
  const json answer = n.generate(json{{"prompt", "never"}}, 60s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(answer.value("error", ""), "media runtime did not become healthy after launch") << answer.dump(2);
  EXPECT_EQ(answer["vram_swap"]["action"], "media_health_timeout");
  EXPECT_EQ(answer["job_status"], "failed");
}

}  // namespace
}  // namespace sivo::e2e
