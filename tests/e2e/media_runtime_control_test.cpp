// The owner's release and restart of the media runtime through the built node, against the
// stand-in runtime (no GPU engine runs here) and a recorded nvidia-smi first on the node's PATH:
// the restart's chosen model and GPUs reaching the runtime's launch, the release that leaves
// nothing on the port, a runtime of someone else's on the port that is waited for and never
// signalled, a runtime that never answers, the refusals of other callers and of bad bodies, and
// the GPU setting that reaches a render's launch.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/child_process.h"
#include "image_node.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using Vars = std::map<std::string, std::string>;
constexpr const char* kTurbo = "sd-turbo-q8.gguf";
constexpr const char* kSdxs = "sdxs-512-q8.gguf";

// Two GPUs as nvidia-smi reports them to the node's inventory query: a 24 GiB and a 12 GiB card.
fs::path two_gpu_tools(const fs::path& work) {
  const fs::path dir = work / "fake-tools";
  fs::create_directories(dir);
  std::ofstream(dir / "nvidia-smi") << "#!/bin/sh\n"
                                       "case \"$1\" in\n"
                                       "  --query-gpu=name,memory.total,memory.free,compute_cap)\n"
                                       "    echo 'NVIDIA Big, 24576, 20000, 8.9'; echo 'NVIDIA Small, 12288, 10000, 8.6';;\n"
                                       "  *) exit 2;;\n"
                                       "esac\n";
  ::chmod((dir / "nvidia-smi").c_str(), 0700);
  return dir;
}

struct RuntimeNode : ImageNode {
  explicit RuntimeNode(std::map<std::string, std::string> more = {}) {
    prepare(kTurbo, 4096);
    { std::ofstream(data / "models" / kSdxs) << "media weights"; }
    fs::resize_file(data / "models" / kSdxs, 4096);
    more["SIVO_LLAMA_SERVER_BIN"] = (work.path() / "no-engine").string();
    const char* path = std::getenv("PATH");
    more["PATH"] = two_gpu_tools(work.path()).string() + ":" + (path ? path : "/usr/bin:/bin");
    start(more);
  }
  HttpReply post(const std::string& path, const std::string& body, std::chrono::milliseconds limit = 60s) {
    auto reply = post_json_with_local_key(port, key, path, body, limit);
    return reply ? *reply : HttpReply{.status = 0, .body = "transport failed"};
  }
  std::vector<json> gpu_launches() const { return lines_of(".gpus.jsonl"); }
};

// A copy of the runtime started by the test itself on the node's media port: someone else's.
std::unique_ptr<ChildProcess> foreign_runtime(const RuntimeNode& n) {
  auto child = ChildProcess::spawn(ChildSpec{
      .program = n.bin / "sd-server",
      .args = {"--listen-port", std::to_string(n.media_port), "--model", (n.data / "models" / kTurbo).string()}});
  EXPECT_TRUE(child);
  EXPECT_TRUE(wait_until([&] { return http_get(n.media_port, "/sdapi/v1/options", 1s).has_value(); }, 20s));
  return child ? std::move(*child) : nullptr;
}

TEST(MediaRuntimeControl, RestartLoadsTheAskedModelOnItsGpusAndReleaseFreesThePort) {
  RuntimeNode n(Vars{{"SIVO_MEDIA_CUDA_VISIBLE_DEVICES", " 1 , 1, 0"}});
  const HttpReply restarted = n.post("/api/media/runtime/restart", json{{"model", kSdxs}}.dump());
  ASSERT_EQ(restarted.status, 200) << restarted.body;
  const json answer = json::parse(restarted.body);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["runtime"], "sd-server");
  EXPECT_EQ(answer["port"], n.media_port);
  EXPECT_EQ(answer["model"], kSdxs);
  EXPECT_EQ(answer["model_path"], (n.data / "models" / kSdxs).string());
  EXPECT_EQ(answer["media_cuda_visible_devices"], "1,0");
  EXPECT_EQ(answer["orphan_kill_count"], 0);
  // The runtime was launched once, on that model and with those GPUs, and it answers.
  const auto launches = n.lines_of(".argv.jsonl");
  ASSERT_EQ(launches.size(), 1u);
  const std::vector<std::string> argv = launches[0];
  EXPECT_NE(std::find(argv.begin(), argv.end(), (n.data / "models" / kSdxs).string()), argv.end());
  ASSERT_EQ(n.gpu_launches().size(), 1u);
  EXPECT_EQ(n.gpu_launches()[0]["CUDA_VISIBLE_DEVICES"], "1,0");
  const auto options = http_get(n.media_port, "/sdapi/v1/options", 5s);
  ASSERT_TRUE(options);
  EXPECT_EQ(json::parse(options->body)["sd_model_checkpoint"], kSdxs);

  // The release ends the child it started; nothing listens on the port afterwards.
  const HttpReply released = n.post("/api/media/runtime/release", "");
  ASSERT_EQ(released.status, 200) << released.body;
  EXPECT_EQ(json::parse(released.body),
            (json{{"ok", true}, {"released", true}, {"was_running", true}, {"orphan_kill_count", 0},
                  {"port", n.media_port}}));
  EXPECT_TRUE(n.runtime_pids().empty());
  EXPECT_FALSE(http_get(n.media_port, "/sdapi/v1/options", 1s));
  // A release with nothing running.
  const HttpReply again = n.post("/api/media/runtime/release", "");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::parse(again.body)["was_running"], false);
  EXPECT_EQ(n.node->output().find("[Sivo] media runtime re"), std::string::npos)
      << "both answer what they did and log nothing of their own: " << n.node->output();
}

// The present "model" key decides: blank or not a string, it means no model, whatever
// "model_filename" names; the node then chooses the model itself.
TEST(MediaRuntimeControl, RestartModelComesFromThePresentKey) {
  RuntimeNode n;
  const HttpReply named = n.post("/api/media/runtime/restart", json{{"model_filename", kSdxs}}.dump());
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(json::parse(named.body)["model"], kSdxs);
  const HttpReply chosen = n.post("/api/media/runtime/restart", json{{"model", "   "}}.dump());
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  const std::string own_choice = json::parse(chosen.body)["model"];
  const std::string other = own_choice == kSdxs ? kTurbo : kSdxs;
  const HttpReply numbered =
      n.post("/api/media/runtime/restart", json{{"model", 5}, {"model_filename", other}}.dump());
  ASSERT_EQ(numbered.status, 200) << numbered.body;
  EXPECT_EQ(json::parse(numbered.body)["model"], own_choice);
  // No restriction was asked for: the automatic choice is the smaller card that holds the model.
  EXPECT_EQ(json::parse(named.body)["media_cuda_visible_devices"], "1");
  // Each restart ended the runtime before it (the node's own child, not an orphan) and left one.
  EXPECT_EQ(n.lines_of(".argv.jsonl").size(), 3u);
  EXPECT_EQ(n.runtime_pids().size(), 1u);
}

TEST(MediaRuntimeControl, OtherCallersAndBadBodiesAreRefused) {
  RuntimeNode n;
  const auto tokens = sign_in_owner_and_guest(n.port, n.node->output());
  ASSERT_FALSE(tokens.guest.empty());
  for (const char* path : {"/api/media/runtime/release", "/api/media/runtime/restart"}) {
    const auto anonymous = http_send(n.port, "POST", path, {{"Content-Type", "application/json"}}, "{}");
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->status, 401) << path << anonymous->body;
    const auto guest = http_send(n.port, "POST", path,
                                 {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + tokens.guest}},
                                 "{}");
    ASSERT_TRUE(guest);
    EXPECT_EQ(guest->status, 403) << path << guest->body;
  }
  EXPECT_TRUE(n.lines_of(".argv.jsonl").empty());  // nothing was started
  const HttpReply unreadable = n.post("/api/media/runtime/restart", "{not json");
  EXPECT_EQ(unreadable.status, 400) << unreadable.body;
  EXPECT_TRUE(n.lines_of(".argv.jsonl").empty());

  // Without any model installed the running runtime is left as it was.
  ASSERT_EQ(n.post("/api/media/runtime/restart", "{}").status, 200);
  fs::remove(n.data / "models" / kTurbo);
  fs::remove(n.data / "models" / kSdxs);
  const HttpReply none = n.post("/api/media/runtime/restart", "{}");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(json::parse(none.body),
            (json{{"ok", false}, {"error", "no compatible native media model is installed"}}));
  EXPECT_EQ(n.runtime_pids().size(), 1u);
}

// A runtime on the port that this node did not start is never signalled: the release and the
// restart wait for the port (their windows set short) and say how many processes they ended.
TEST(MediaRuntimeControl, SomeoneElsesRuntimeOnThePortIsWaitedForNotEnded) {
  RuntimeNode n(Vars{{"SIVO_MEDIA_RELEASE_WAIT_SECS", "2"}, {"SIVO_MEDIA_RESTART_STOP_WAIT_SECS", "2"}});
  auto other = foreign_runtime(n);
  ASSERT_TRUE(other);
  const HttpReply released = n.post("/api/media/runtime/release", "");
  EXPECT_EQ(released.status, 400);
  EXPECT_EQ(json::parse(released.body)["error"],
            "native media runtime did not release for the external worker; orphan_kill_count=0");
  const HttpReply restarted = n.post("/api/media/runtime/restart", "{}");
  EXPECT_EQ(restarted.status, 400);
  EXPECT_EQ(json::parse(restarted.body)["error"],
            "native media runtime did not fully stop before restart; orphan_kill_count=0");
  EXPECT_FALSE(other->try_wait()) << "the node ended a runtime it did not start";
  EXPECT_TRUE(n.lines_of(".argv.jsonl").size() == 1u) << "only the test's own runtime ever started";
  other->kill_and_wait();
}

// A runtime that starts but never answers its options request is stopped again after the
// readiness window (set short here).
TEST(MediaRuntimeControl, RuntimeThatNeverAnswersIsStoppedAgain) {
  RuntimeNode n(Vars{{"SIVO_MEDIA_RUNTIME_READY_SECS", "2"}});
  n.set_mode("404");
  const HttpReply restarted = n.post("/api/media/runtime/restart", "{}");
  EXPECT_EQ(restarted.status, 400);
  EXPECT_EQ(json::parse(restarted.body)["error"], "native media runtime did not become healthy after restart");
  EXPECT_EQ(n.lines_of(".argv.jsonl").size(), 1u);
  EXPECT_TRUE(wait_until([&] { return n.runtime_pids().empty(); }, 10s));
}

// The owner's GPU setting reaches the runtime a render loads, and an automatic word in the
// environment leaves the choice to it.
TEST(MediaRuntimeControl, GpuSettingReachesARendersLaunch) {
  RuntimeNode n(Vars{{"SIVO_MEDIA_CUDA_VISIBLE_DEVICES", "Auto"}});
  const HttpReply saved = n.post("/api/settings", json{{"media_cuda_visible_devices", "0"}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  const json made = n.generate(json{{"prompt", "a lighthouse"}, {"width", 256}, {"height", 256}});
  ASSERT_EQ(made.value("status", ""), "completed") << made.dump(2);
  ASSERT_EQ(n.gpu_launches().size(), 1u);
  EXPECT_EQ(n.gpu_launches()[0]["CUDA_VISIBLE_DEVICES"], "0");
}

}  // namespace
}  // namespace sivo::e2e
