// The image server's media packs through the built binary, against the model hub stand-in: the
// listing shows what is on disk; an install (the owner's alone) skips what is there, resumes a
// partial file with a byte range, takes a partial file that already holds the whole file (which the
// hub refuses any range, 416) as done, but not a short one, and turns the image model choice
// automatic; a cancel stops a running install and keeps its partial file.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "hub_standin.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kLightning = "lightx2v/Qwen-Image-2512-Lightning";
const std::string kEditLightning = "lightx2v/Qwen-Image-Edit-2511-Lightning";
const std::string kLora4 = "Qwen-Image-2512-Lightning-4steps-V1.0-fp32.safetensors";
const std::string kEditLora4 = "Qwen-Image-Edit-2511-Lightning-4steps-V1.0-bf16.safetensors";
constexpr uint64_t kLora4Bytes = 1'500'000'000;
constexpr uint64_t kEditLora4Bytes = 800'000'000;

struct PackNode {
  TempDir work;
  fs::path data = work.path() / "data";
  fs::path models = work.path() / "home" / "ComfyUI" / "models";
  uint16_t port = free_port();
  testing::HubStandin hub;
  std::unique_ptr<NodeProcess> node;
  TwoAccountTokens tokens;

  PackNode() {
    fs::create_directories(models);
    node = std::make_unique<NodeProcess>(
        headless_node_env(data, port, 0,
                          {{"HOME", (work.path() / "home").string()},
                           {"SIVO_HUB_ORIGIN", hub.origin()},
                           {"SIVO_LLAMA_SERVER_BIN", (work.path() / "no-engine").string()}}),
        work.path());
    if (!node->wait_for_line("Headless node running", 30s)) return;
    tokens = sign_in_owner_and_guest(port, node->output());
  }
  // A file of `size` bytes (sparse) in a models subfolder.
  void place(const std::string& subdir, const std::string& name, uint64_t size) const {
    fs::create_directories(models / subdir);
    { std::ofstream(models / subdir / name) << "w"; }
    fs::resize_file(models / subdir / name, size);
  }
  std::optional<HttpReply> post(const std::string& path, const json& body, const std::string& token,
                                std::chrono::milliseconds limit = 120s) const {
    return http_send(port, "POST", path,
                     {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                     body.dump(), limit);
  }
  json listing(const std::string& token) const {
    const auto got =
        http_request(port, "GET", "/api/swarm/comfyui/packs", {{"Authorization", "Bearer " + token}});
    return got && got->status == 200 ? json::parse(got->body) : json();
  }
};

std::vector<json> lines_of(const std::string& body) {
  std::vector<json> out;
  size_t start = 0;
  while (start < body.size()) {
    const size_t end = body.find('\n', start);
    const std::string line = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty()) out.push_back(json::parse(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

const json* pack_in(const json& listing, const std::string& id) {
  for (const auto& p : listing["packs"])
    if (p["id"] == id) return &p;
  return nullptr;
}

TEST(MediaPacks, AnInstallSkipsResumesAndFinishesACompletePartialForTheOwnerOnly) {
  PackNode n;
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  n.hub.add_generated_file(kLightning, kLora4, kLora4Bytes);
  n.hub.add_generated_file(kEditLightning, kEditLora4, kEditLora4Bytes);
  // The pack's first file is whole; the second stops 3000 bytes short; the third holds every byte
  // but was never moved into place.
  n.place("diffusion_models", "qwen_image_2512_bf16.safetensors", 40'000'000'000);
  n.place("loras", "Qwen-Image-2512-Lightning-4steps-V1.0-fp32.download", kLora4Bytes - 3000);
  n.place("loras", "Qwen-Image-Edit-2511-Lightning-4steps-V1.0-bf16.download", kEditLora4Bytes);

  const json before = n.listing(n.tokens.guest);
  ASSERT_TRUE(pack_in(before, "qwen-image-pro")) << before;
  EXPECT_EQ((*pack_in(before, "qwen-image-pro"))["installed_assets"], 1);
  EXPECT_EQ(http_request(n.port, "GET", "/api/swarm/comfyui/packs", {})->status, 401);
  EXPECT_EQ(
      n.post("/api/swarm/comfyui/packs/install", {{"pack_id", "qwen-image-pro"}}, n.tokens.guest)->status,
      403);
  EXPECT_EQ(n.post("/swarm/comfyui/packs/install", {{"pack_id", " nothing "}}, n.tokens.owner)->body,
            R"({"error":"unknown media pack"})");

  // The owner's image model choice: a fixed SDXL checkpoint, which a finished image pack turns automatic.
  const auto put =
      http_send(n.port, "PUT", "/api/swarm/settings",
                {{"Authorization", "Bearer " + n.tokens.owner}, {"Content-Type", "application/json"}},
                R"({"comfyui_image_model":"sdxl_photo"})");
  ASSERT_TRUE(put && put->status == 200) << (put ? put->body : "no answer");

  const auto installed =
      n.post("/swarm/comfyui/packs/install", {{"pack_id", " qwen-image-pro "}}, n.tokens.owner);
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->headers.at("content-type"), "application/x-ndjson");
  const std::vector<json> lines = lines_of(installed->body);
  ASSERT_GE(lines.size(), 5u) << installed->body << n.node->output();
  const std::string id = installed->headers.at("x-install-id");
  EXPECT_EQ(lines.front()["status"], "starting");
  EXPECT_EQ(lines.front()["install_id"], id);
  EXPECT_EQ(lines.front()["asset_count"], 3);
  EXPECT_EQ(lines.front()["root"], (n.work.path() / "home" / "ComfyUI").string());
  EXPECT_EQ(lines[1]["status"], "skipped");
  EXPECT_EQ(lines[1]["progress_pct"], 33.0);
  EXPECT_EQ(lines[2]["status"], "resuming") << lines[2];
  EXPECT_EQ(lines[2]["downloaded_bytes"], kLora4Bytes - 3000);
  EXPECT_EQ(lines[2]["total_bytes"], kLora4Bytes);
  std::vector<std::string> statuses;
  for (const auto& l : lines) statuses.push_back(l.value("status", "error: " + l.value("error", "")));
  EXPECT_EQ(statuses.back(), "complete") << installed->body;
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "asset_complete"), 2) << installed->body;
  // The last downloading line of the resumed file counts every byte.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if ((*it).value("status", "") == "downloading") {
      EXPECT_EQ((*it)["downloaded_bytes"], kLora4Bytes);
      break;
    }
  // The resumed request asked for the missing tail only; the whole third file was asked for nothing.
  bool ranged = false;
  for (const auto& r : n.hub.cdn_requests())
    if (r.target.find(kLora4) != std::string::npos)
      ranged = ranged || r.header("range") == "bytes=1499997000-";
  EXPECT_TRUE(ranged);
  EXPECT_EQ(fs::file_size(n.models / "loras" / kLora4), kLora4Bytes);
  EXPECT_EQ(fs::file_size(n.models / "loras" / kEditLora4), kEditLora4Bytes);
  EXPECT_FALSE(fs::exists(n.models / "loras" / "Qwen-Image-Edit-2511-Lightning-4steps-V1.0-bf16.download"));
  EXPECT_EQ((*pack_in(n.listing(n.tokens.owner), "qwen-image-pro"))["installed"], true);
  const auto settings =
      http_request(n.port, "GET", "/api/swarm/settings", {{"Authorization", "Bearer " + n.tokens.owner}});
  ASSERT_TRUE(settings.has_value());
  const json chosen = json::parse(settings->body);
  EXPECT_EQ(chosen["comfyui_image_model"], "sdxl_auto") << chosen;
  EXPECT_EQ(chosen["comfyui_auto_checkpoint"], true) << chosen;

  // Installed again: nothing is fetched.
  const size_t asked = n.hub.cdn_requests().size();
  const auto again =
      n.post("/api/swarm/comfyui/packs/install", {{"pack_id", "qwen-image-pro"}}, n.tokens.owner);
  ASSERT_TRUE(again.has_value());
  const auto again_lines = lines_of(again->body);
  EXPECT_EQ(again_lines.size(), 5u) << again->body;
  EXPECT_EQ(again_lines[3]["progress_pct"], 100.0);
  EXPECT_EQ(n.hub.cdn_requests().size(), asked);
}

TEST(MediaPacks, ACancelStopsTheRunningInstallAndKeepsItsPartialFile) {
  PackNode n;
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  n.hub.add_generated_file(kLightning, kLora4, kLora4Bytes);
  n.place("diffusion_models", "qwen_image_2512_bf16.safetensors", 40'000'000'000);
  EXPECT_EQ(n.post("/api/swarm/comfyui/packs/install/cancel", json::object(), n.tokens.owner)->body,
            R"({"error":"no active media pack install","ok":false})");
  n.hub.set_fault({testing::HubFault::stall, 1, 1 << 20});
  auto install = std::async(std::launch::async, [&] {
    return n.post("/api/swarm/comfyui/packs/install", {{"pack_id", "qwen-image-pro"}}, n.tokens.owner, 120s);
  });
  const fs::path partial = n.models / "loras" / "Qwen-Image-2512-Lightning-4steps-V1.0-fp32.download";
  ASSERT_TRUE(wait_until(
      [&] {
        std::error_code ec;
        const auto size = fs::file_size(partial, ec);
        return !ec && size >= (1u << 20);
      },
      60s))
      << n.node->output();
  EXPECT_EQ(n.post("/api/swarm/comfyui/packs/install/cancel", json::object(), n.tokens.guest)->status, 403);
  const json mismatch = json::parse(
      n.post("/api/swarm/comfyui/packs/install/cancel", {{"install_id", "other"}}, n.tokens.owner)->body);
  EXPECT_EQ(mismatch["error"], "install id mismatch");
  EXPECT_EQ(mismatch["active_pack_id"], "qwen-image-pro");
  const json cancelling =
      json::parse(n.post("/api/swarm/comfyui/packs/install/cancel", json::object(), n.tokens.owner)->body);
  EXPECT_EQ(cancelling["status"], "cancelling") << cancelling;
  EXPECT_EQ(cancelling["install_id"], mismatch["active_install_id"]);
  n.hub.release_stalls();
  const auto ended = install.get();
  ASSERT_TRUE(ended.has_value());
  const auto lines = lines_of(ended->body);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["status"], "cancelled") << ended->body;
  EXPECT_EQ(lines.back()["resume_bytes"].get<uint64_t>(), fs::file_size(partial));
  EXPECT_GE(lines.back()["resume_bytes"].get<uint64_t>(), uint64_t{1} << 20);
  EXPECT_TRUE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(n.models / "loras" / kLora4));
  EXPECT_TRUE(wait_until(
      [&] {
        return n.post("/api/swarm/comfyui/packs/install/cancel", json::object(), n.tokens.owner)->body ==
               R"({"error":"no active media pack install","ok":false})";
      },
      10s));
}

// A range the hub refuses while the partial file is short of the whole (its total is not what the
// file holds) is no finished file: the install stops there and the partial copy stays as it was.
TEST(MediaPacks, ARefusedRangeOfAShortPartialIsAnErrorNotAFinishedFile) {
  PackNode n;
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  n.hub.add_generated_file(kEditLightning, kEditLora4, kEditLora4Bytes);
  n.place("diffusion_models", "qwen_image_2512_bf16.safetensors", 40'000'000'000);
  n.place("loras", kLora4, kLora4Bytes);
  n.place("loras", "Qwen-Image-Edit-2511-Lightning-4steps-V1.0-bf16.download", kEditLora4Bytes - 3000);
  n.hub.set_fault({testing::HubFault::refuse_range, 1, 0});
  const auto installed =
      n.post("/api/swarm/comfyui/packs/install", {{"pack_id", "qwen-image-pro"}}, n.tokens.owner);
  ASSERT_TRUE(installed.has_value());
  const auto lines = lines_of(installed->body);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), json({{"error", "download failed with HTTP 416 Range Not Satisfiable"},
                                {"filename", kEditLora4}}))
      << installed->body;
  EXPECT_EQ(fs::file_size(n.models / "loras" / "Qwen-Image-Edit-2511-Lightning-4steps-V1.0-bf16.download"),
            kEditLora4Bytes - 3000);
  EXPECT_FALSE(fs::exists(n.models / "loras" / kEditLora4));
}

}  // namespace
}  // namespace sivo::e2e
