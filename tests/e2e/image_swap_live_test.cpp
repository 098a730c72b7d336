// The VRAM swap through the built node with the real engine: the tiny model runs as the operator
// lane on a machine whose one GPU (nvidia-smi replaced by a recorded answer) has 2,048 MiB free, so
// a 4 GiB image model does not fit beside it. The render evicts the lane, loads the media runtime
// (the stand-in), renders, unloads the runtime and restores the lane, which answers afterwards; a
// second node told the lane is run by someone else refuses instead of evicting it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "image_node.h"
#include "image_swap_lane.h"
#include "lanes/testing/llama_assets.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::vector<std::string> phases_of(const json& report) {
  std::vector<std::string> out;
  for (const json& p : report["phases"]) out.push_back(p["phase"]);
  return out;
}

TEST(ImageSwapLive, OperatorLaneIsEvictedForTheRenderAndRestoredAfter) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  ImageNode n;
  // A 4 GiB image model (sparse): with the lane's need it wants 5,120 MiB.
  n.prepare("sd-turbo.safetensors", uint64_t{4} << 30);
  const OperatorLane lane = start_with_operator_lane(n);
  const uint16_t operator_port = lane.port;
  const std::map<std::string, std::string>& lane_env = lane.env;
  ASSERT_TRUE(lane_answers(operator_port));

  const json answer =
      n.generate(json{{"prompt", "a lighthouse at dusk"}, {"width", 512}, {"height", 512}}, 280s);
  ASSERT_EQ(answer.value("status", ""), "completed") << answer.dump(2) << n.node->output();
  const json& swap = answer["vram_swap"];
  EXPECT_EQ(swap["action"], "swap") << swap.dump(2);
  EXPECT_EQ(swap["fit_decision"],
            "operator and media do not fit together: best candidate GPU has 2048MB free for 5120MB need");
  EXPECT_EQ(swap["operator_port"], operator_port);
  EXPECT_EQ(swap["operator_was_running"], true);
  EXPECT_EQ(swap["operator_evicted"], true);
  EXPECT_EQ(swap["media_started"], true);
  EXPECT_EQ(swap["media_unloaded"], true);
  EXPECT_EQ(swap["operator_restored"], true) << swap.dump(2);
  EXPECT_TRUE(swap["error"].is_null()) << swap.dump(2);
  EXPECT_EQ(phases_of(swap), (std::vector<std::string>{
                                 "checking_fit", "fit_decision", "operator_evicting", "operator_evicted",
                                 "media_loading", "media_loaded", "media_generating", "media_unloading",
                                 "media_unloaded", "operator_reloading", "operator_restored", "complete"}));
  EXPECT_EQ(answer["job"]["status"], "completed");
  // The stand-in was loaded only for the render, and the restored lane answers.
  EXPECT_TRUE(n.runtime_pids().empty());
  EXPECT_TRUE(lane_answers(operator_port));
  EXPECT_FALSE(llama_engine_pids_on_port(operator_port).empty());

  // A node told that someone else runs the lane on that port never evicts it: it refuses.
  ImageNode other;
  other.prepare("sd-turbo.safetensors", uint64_t{4} << 30);
  std::map<std::string, std::string> external = lane_env;
  external["SIVO_OPERATOR_LANE_EXTERNAL"] = "TRUE";
  external["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  other.start(external);
  const json refused = other.generate(json{{"prompt", "a lighthouse"}}, 120s);
  EXPECT_EQ(
      refused.value("error", ""),
      "operator lane is externally managed; disable SIVO_OPERATOR_LANE_EXTERNAL for app-owned VRAM swap")
      << refused.dump(2);
  EXPECT_EQ(refused["vram_swap"]["action"], "blocked_external_operator");
  EXPECT_EQ(refused["job_status"], "failed");
  EXPECT_TRUE(other.lines_of(".argv.jsonl").empty());  // nothing was loaded
  EXPECT_TRUE(lane_answers(operator_port));
}

// Sends a POST with the local key on a connection of its own and leaves it open: the client that
// is about to walk away.
int open_request(uint16_t port, const std::string& key, const std::string& path, const std::string& body) {
  const int fd = connect_loopback(port);
  if (fd < 0) return -1;
  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-sivo-local-key: " + key +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return fd;
}

// A client that walks away from a clip the runtime is rendering: the node cancels the runtime's
// job, fails the job as cancelled, unloads the runtime and brings the operator lane back.
TEST(ImageSwapLive, AVideoClientThatLeavesCancelsTheRuntimesJobAndTheLaneComesBack) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  ImageNode n;
  // A Wan video pack (sparse): 9,216 MiB wanted beside the lane, 2,048 MiB free.
  n.prepare("Wan2.2-TI2V-5B-Q8_0.gguf", uint64_t{4} << 30);
  for (const char* file : {"umt5-xxl-encoder-F16.gguf", "wan2.2_vae.safetensors"})
    std::ofstream(n.data / "models" / file) << "weights";
  std::ofstream(n.bin / "sd-server.video_mode") << "hang";
  const OperatorLane lane = start_with_operator_lane(n, {{"SIVO_NATIVE_VIDEO_POLL_MS", "50"}});
  ASSERT_TRUE(lane_answers(lane.port));

  const json body{{"prompt", "waves that never end"}, {"seconds", 1}, {"fps", 8}, {"client_request_id", "left-1"}};
  const int client = open_request(n.port, n.key, "/api/generate/video", body.dump());
  ASSERT_GE(client, 0);
  // The runtime holds the job (the lane was evicted for it), then the client goes.
  ASSERT_TRUE(wait_until([&] { return n.lines_of(".requests.jsonl").size() == 1; }, 120s)) << n.node->output();
  EXPECT_FALSE(lane_answers(lane.port));
  ::close(client);

  ASSERT_TRUE(wait_until([&] { return n.lines_of(".cancels.jsonl").size() == 1; }, 20s)) << n.node->output();
  EXPECT_EQ(n.lines_of(".cancels.jsonl")[0]["id"], "vid-1");
  // The same request id answers the job, failed as cancelled once the tail has run.
  json job;
  ASSERT_TRUE(wait_until(
      [&] {
        auto reply = post_json_with_local_key(n.port, n.key, "/api/generate/video", body.dump(), 30s);
        job = reply ? json::parse(reply->body, nullptr, false) : json();
        return job.is_object() && job.value("job_status", "") == "failed";
      },
      240s))
      << job.dump(2);
  EXPECT_NE(job.value("error", "").find("was cancelled"), std::string::npos) << job.dump(2);
  ASSERT_TRUE(wait_until([&] { return lane_answers(lane.port); }, 240s)) << n.node->output();
  EXPECT_TRUE(n.runtime_pids().empty());
  EXPECT_EQ(n.lines_of(".requests.jsonl").size(), 1u);
}

}  // namespace
}  // namespace sivo::e2e
