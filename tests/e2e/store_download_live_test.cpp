// The model store's download through the node binary against the model hub stand-in and the real
// engine: the owner downloads the tiny model through the hub's redirect (progress lines from
// "chosen" to "complete", the hash checked), the installed-model list shows it, and a switch with
// load starts the lane on it. A node killed mid-download leaves no installed file, and the next
// node resumes the partial file; a client that hangs up leaves the download to finish.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "hub_standin.h"
#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/llama_assets.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kStoreRepo = "tester/tiny-chat-GGUF";
const std::string kStoreFile = "tiny-chat-Q4_K_M.gguf";

std::vector<json> store_lines(const std::string& body) {
  std::vector<json> out;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

std::optional<HttpReply> store_post(uint16_t port, const std::string& path, const std::string& body,
                                    std::vector<std::pair<std::string, std::string>> headers,
                                    std::chrono::milliseconds limit = 120s) {
  headers.emplace_back("Content-Type", "application/json");
  return http_send(port, "POST", path, headers, body, limit);
}

TEST(StoreDownloadLive, DownloadThroughTheRedirectInstallsAndLoadsTheModel) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  const std::string model = read_file_bytes(lanes::lane_assets::tiny_model_for_tests());
  ASSERT_FALSE(model.empty());
  testing::HubStandin hub;
  hub.add_file(kStoreRepo, kStoreFile, model);
  hub.add_file(kStoreRepo, "tiny-chat-Q8_0.gguf", "not this one");

  TempDir work;
  const fs::path data = work.path() / "data";
  fs::create_directories(data);
  const uint16_t port = lanes::test_ports::quiet_free_port();
  const uint16_t lane = lanes::test_ports::quiet_free_port();
  NodeProcess node(headless_node_env(data, port, lane,
                                     {{"SIVO_LLAMA_SERVER_BIN", one_thread_engine(work.path()).string()},
                                      {"SIVO_HUB_ORIGIN", hub.origin()}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::vector<std::pair<std::string, std::string>> owner = {{"x-sivo-local-key", read_local_key(data)}};
  const std::string body = json{{"model_id", "hf:" + kStoreRepo}}.dump();

  // The card: the repository's files in preference order, its README as text.
  hub.set_readme(kStoreRepo, "# Tiny chat\nA tiny model for the store's tests.\n");
  auto card = http_request(port, "GET", "/api/models/store/detail?id=" + kStoreRepo, owner, 15s);
  ASSERT_TRUE(card);
  ASSERT_EQ(card->status, 200) << card->body;
  const json detail = json::parse(card->body);
  ASSERT_EQ(detail["quant_files"].size(), 2u);
  EXPECT_EQ(detail["quant_files"][0]["filename"], kStoreFile);
  EXPECT_EQ(detail["quant_files"][0]["size_bytes"], model.size());
  EXPECT_EQ(detail["readme_excerpt"], "Tiny chat\n\nA tiny model for the store's tests.");
  EXPECT_EQ(http_request(port, "GET", "/api/models/store/detail?id=../x", owner, 15s)->status, 400);
  // Card images pass through the node only as raster images, served so nothing in them runs.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  hub.add_image("card.png", "image/png", png);
  hub.add_image("card.svg", "image/svg+xml",
                "<svg xmlns='http://www.w3.org/2000/svg'><script>x</script></svg>");
  auto image = http_get(port, "/api/models/store/image?url=" + hub.origin() + "/img/card.png", 15s);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->status, 200);
  EXPECT_EQ(image->body, png);
  EXPECT_EQ(image->headers["content-type"], "image/png");
  EXPECT_EQ(image->headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(image->headers["content-security-policy"], "default-src 'none'; sandbox");
  auto svg = http_get(port, "/api/models/store/image?url=" + hub.origin() + "/img/card.svg", 15s);
  ASSERT_TRUE(svg);
  EXPECT_EQ(svg->status, 502);
  EXPECT_EQ(http_get(port, "/api/models/store/image?url=https://elsewhere.example/a.png", 15s)->status, 400);
  const size_t hub_calls = hub.hub_requests().size();

  // Not the owner: refused before anything is fetched.
  auto refused = store_post(port, "/api/models/store/download", body, {});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(hub.hub_requests().size(), hub_calls);

  auto reply = store_post(port, "/api/models/store/download", body, owner);
  ASSERT_TRUE(reply) << node.output();
  ASSERT_EQ(reply->status, 200);
  EXPECT_EQ(reply->headers["content-type"], "application/x-ndjson");
  const auto lines = store_lines(reply->body);
  ASSERT_GE(lines.size(), 3u) << reply->body;
  EXPECT_EQ(lines.front()["status"], "chosen");
  EXPECT_EQ(lines.front()["remote_filename"], kStoreFile);  // the Q4_K_M quantisation first
  EXPECT_EQ(lines.front()["total_bytes"], model.size());
  EXPECT_EQ(lines[1]["status"], "starting");
  ASSERT_EQ(lines.back()["status"], "complete") << reply->body << node.output();
  EXPECT_EQ(lines.back()["sha256"], hub.sha256_of(kStoreRepo, kStoreFile));
  const fs::path installed = data / "models" / kStoreFile;
  EXPECT_EQ(read_file_bytes(installed), model);
  EXPECT_FALSE(fs::exists(data / "models" / (kStoreFile + ".partial")));
  // The hub's resolve address answered with a redirect; the CDN served the bytes.
  ASSERT_EQ(hub.cdn_requests().size(), 1u);

  // A second request finds it installed and downloads nothing.
  auto again = store_post(port, "/api/models/store/download", body, owner);
  ASSERT_TRUE(again);
  EXPECT_EQ(json::parse(again->body)["status"], "already_installed");
  EXPECT_EQ(hub.cdn_requests().size(), 1u);

  auto list = http_request(port, "GET", "/api/models/installed", owner);
  ASSERT_TRUE(list);
  EXPECT_NE(list->body.find(kStoreFile), std::string::npos) << list->body;

  // The downloaded file runs: a switch with load starts the lane on it.
  auto switched = store_post(port, "/api/models/switch",
                             json{{"model_name", kStoreFile}, {"load", true}}.dump(), owner, 10s);
  ASSERT_TRUE(switched);
  ASSERT_EQ(switched->status, 200) << switched->body;
  const bool ready = wait_until(
      [&] {
        auto h = health_report(port);
        if (!h || h->status != 200) return false;
        const json health = json::parse(h->body);
        for (const auto& l : health["lane_readiness"]["lanes"])
          if (l["port"] == lane && l["state"] == "ready") return l["model"] == kStoreFile;
        return false;
      },
      200s);
  EXPECT_TRUE(ready) << node.output();
}

// The store's search through the node: the hub's listing is asked with the search words, hits are
// labelled for the device (RAM given by the request), discovery proposes a fitting file and keeps
// its answer, and a model downloaded through the store shows as installed in the next search.
TEST(StoreDownloadLive, SearchLabelsHitsForTheDeviceAndSeesTheInstalledModel) {
  testing::HubStandin hub;
  const std::string repo = "tester/qwen-1.5b-chat-GGUF";
  const std::string file = "qwen-1.5b-chat-GGUF.gguf";
  hub.add_file(repo, file, std::string(4096, 'g'));
  hub.add_file("tester/qwen-70b-GGUF", "qwen-70b-Q4_K_M.gguf", "big");
  TempDir work;
  const fs::path data = work.path() / "data";
  fs::create_directories(data);
  const uint16_t port = lanes::test_ports::quiet_free_port();
  NodeProcess node(headless_node_env(data, port, 0, {{"SIVO_HUB_ORIGIN", hub.origin()}}), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::vector<std::pair<std::string, std::string>> owner = {{"x-sivo-local-key", read_local_key(data)}};
  const std::string search = "/api/models/store?q=qwen&device_ram_gb=16&device_vram_gb=0";

  auto found = http_request(port, "GET", search, owner, 15s);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->status, 200) << found->body;
  json answer = json::parse(found->body);
  EXPECT_EQ(answer["device_profile"]["total_ram_gb"], 16.0);
  EXPECT_EQ(answer["device_profile"]["override"], true);
  ASSERT_EQ(answer["count"], 1) << found->body;  // the 70B model has no honest fit in 16 GB
  const json hit = answer["models"][0];
  EXPECT_EQ(hit["id"], repo);
  EXPECT_EQ(hit["device_fit_reason"], "ram_clean");
  EXPECT_EQ(hit["estimated_gb"], 1.0);
  EXPECT_EQ(hit["hf_url"], hub.origin() + "/" + repo);
  EXPECT_EQ(hit["installed"], false);
  // The first-run advice for the same figures and the Sivolith seeds' install status come along.
  EXPECT_EQ(answer["smart_defaults"]["device_class"], "desktop");
  EXPECT_EQ(answer["smart_defaults"]["by_role"]["chat"]["id"], "chat-laptop-qwen-9b");
  ASSERT_EQ(answer["store_recommendations"].size(), 1u);
  EXPECT_EQ(answer["store_recommendations"][0]["id"], "chat-laptop-qwen-9b");
  EXPECT_EQ(answer["sivolith_candidates"]["count"], 3);
  EXPECT_EQ(answer["sivolith_candidates"]["installed_count"], 0);
  auto advice = http_get(port, "/api/setup/smart-defaults?device_ram_gb=7.9", 15s);
  ASSERT_TRUE(advice);
  const json setup = json::parse(advice->body);
  EXPECT_EQ(setup["profile"]["ram_mb"], 8089);
  EXPECT_EQ(setup["device_class"], "laptop");
  auto seeds = http_request(port, "GET", "/api/sivolith/candidates?checksums=full", owner, 15s);
  ASSERT_TRUE(seeds);
  EXPECT_EQ(json::parse(seeds->body)["checksums_included"], true);
  const auto listing = hub.hub_requests().back();
  EXPECT_NE(listing.target.find("/api/models?filter=gguf&sort=downloads&direction=-1&limit=200&"),
            std::string::npos)
      << listing.target;
  EXPECT_NE(listing.target.find("&search=qwen"), std::string::npos) << listing.target;
  auto everything = http_request(port, "GET", search + "&fit=all", owner, 15s);
  ASSERT_TRUE(everything);
  EXPECT_EQ(json::parse(everything->body)["count"], 2);

  // Discovery proposes the repository's file that fits this machine, then answers from its cache.
  hub.add_generated_file("tester/tiny-chat-GGUF", "tiny-chat-Q4_K_M.gguf", 2u << 20);
  auto discovered = http_get(port, "/api/models/discover", 30s);
  ASSERT_TRUE(discovered);
  ASSERT_EQ(discovered->status, 200);
  const json proposals = json::parse(discovered->body);
  ASSERT_EQ(proposals["ok"], true) << discovered->body;
  EXPECT_EQ(proposals["cached"], false);
  bool proposed = false;
  for (const auto& m : proposals["models"])
    if (m["repo"] == "tester/tiny-chat-GGUF")
      proposed = m["filename"] == "tiny-chat-Q4_K_M.gguf" &&
                 m["url"] == hub.origin() + "/tester/tiny-chat-GGUF/resolve/main/tiny-chat-Q4_K_M.gguf";
  EXPECT_TRUE(proposed) << discovered->body;
  const size_t hub_calls = hub.hub_requests().size();
  auto again = http_get(port, "/api/models/discover", 30s);
  ASSERT_TRUE(again);
  EXPECT_EQ(json::parse(again->body)["cached"], true);
  EXPECT_EQ(json::parse(again->body)["models"], proposals["models"]);
  EXPECT_EQ(hub.hub_requests().size(), hub_calls);

  auto reply = store_post(port, "/api/models/store/download", json{{"model_id", repo}}.dump(), owner);
  ASSERT_TRUE(reply);
  ASSERT_EQ(store_lines(reply->body).back()["status"], "complete") << reply->body;
  auto after = http_request(port, "GET", search, owner, 15s);
  ASSERT_TRUE(after);
  answer = json::parse(after->body);
  ASSERT_EQ(answer["count"], 1);
  EXPECT_EQ(answer["models"][0]["installed"], true) << after->body;
}

TEST(StoreDownloadLive, KilledNodeLeavesNoInstalledFileAndTheNextResumes) {
  testing::HubStandin hub;
  const uint64_t size = 8u << 20;
  hub.add_generated_file(kStoreRepo, kStoreFile, size);
  hub.set_fault({testing::HubFault::stall, 1, 3u << 20});

  TempDir work;
  const fs::path data = work.path() / "data";
  fs::create_directories(data);
  const fs::path partial = data / "models" / (kStoreFile + ".partial");
  const std::string body = json{{"model_id", kStoreRepo}}.dump();
  {
    const uint16_t port = lanes::test_ports::quiet_free_port();
    NodeProcess node(headless_node_env(data, port, 0, {{"SIVO_HUB_ORIGIN", hub.origin()}}), work.path());
    ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
    const std::vector<std::pair<std::string, std::string>> owner = {
        {"x-sivo-local-key", read_local_key(data)}};
    std::thread client([&] { (void)store_post(port, "/api/models/store/download", body, owner, 20s); });
    const bool stalled =
        wait_until([&] { return fs::exists(partial) && fs::file_size(partial) >= (3u << 20); }, 30s);
    ::kill(node.pid(), SIGKILL);
    client.join();
    ASSERT_TRUE(stalled) << node.output();
    (void)node.wait_exit(10s);
  }
  EXPECT_FALSE(fs::exists(data / "models" / kStoreFile));
  ASSERT_TRUE(fs::exists(partial));

  const uint16_t port = lanes::test_ports::quiet_free_port();
  NodeProcess node(headless_node_env(data, port, 0, {{"SIVO_HUB_ORIGIN", hub.origin()}}), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::vector<std::pair<std::string, std::string>> owner = {{"x-sivo-local-key", read_local_key(data)}};
  auto reply = store_post(port, "/api/models/store/download", body, owner);
  ASSERT_TRUE(reply);
  const auto lines = store_lines(reply->body);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front()["downloaded_bytes"], 3u << 20);
  ASSERT_EQ(lines.back()["status"], "complete") << reply->body;
  const auto cdn = hub.cdn_requests();
  EXPECT_EQ(cdn.back().header("range"), "bytes=" + std::to_string(3u << 20) + "-");
  EXPECT_EQ(fs::file_size(data / "models" / kStoreFile), size);
  hub.release_stalls();
}

// A headless node on the hub stand-in, whose first transfer of the store's file stops after its
// first mebibyte until the hub lets it go, and the client that asked for that download.
struct HeldDownloadNode {
  testing::HubStandin hub;
  TempDir work;
  fs::path data = work.path() / "data";
  fs::path partial = data / "models" / (kStoreFile + ".partial");
  fs::path installed = data / "models" / kStoreFile;
  uint16_t port = lanes::test_ports::quiet_free_port();
  std::unique_ptr<NodeProcess> node;
  std::vector<std::pair<std::string, std::string>> owner;
  std::optional<HttpReply> reply;
  std::thread client;

  explicit HeldDownloadNode(uint64_t size) {
    hub.add_generated_file(kStoreRepo, kStoreFile, size);
    hub.set_fault({testing::HubFault::stall, 1, 1u << 20});
    fs::create_directories(data);
  }
  ~HeldDownloadNode() {
    hub.release_stalls();
    if (client.joinable()) client.join();
  }

  // Starts the node; false when it did not come up.
  bool start() {
    node = std::make_unique<NodeProcess>(
        headless_node_env(data, port, 0, {{"SIVO_HUB_ORIGIN", hub.origin()}}), work.path());
    if (!node->wait_for_line("[Sivo Server] Headless node running", 30s)) return false;
    owner = {{"x-sivo-local-key", read_local_key(data)}};
    return true;
  }
  // The owner asks for the store's file on a thread whose client reads for `reading` and then
  // hangs up; true once the partial file holds the first mebibyte.
  bool start_download(std::chrono::milliseconds reading) {
    client = std::thread([this, reading] {
      reply = store_post(port, "/api/models/store/download", json{{"model_id", kStoreRepo}}.dump(), owner,
                         reading);
    });
    return wait_until([&] { return fs::exists(partial) && fs::file_size(partial) >= (1u << 20); }, 30s);
  }
  // The lines that client read, once it has finished.
  std::vector<json> client_lines() {
    if (client.joinable()) client.join();
    return reply ? store_lines(reply->body) : std::vector<json>();
  }
};

// The download belongs to the node, not to the request that asked for it: a client that hangs up
// while the hub holds the transfer leaves the job running, and once the hub cuts its answer the job
// resumes from its partial file and installs the checked file with nobody reading its lines.
TEST(StoreDownloadLive, ClientThatHangsUpLeavesTheDownloadToFinish) {
  const uint64_t size = 4u << 20;
  HeldDownloadNode f(size);
  ASSERT_TRUE(f.start()) << f.node->output();
  // The client reads for three seconds, while the hub still holds the body at its first mebibyte.
  const bool held = f.start_download(3s);
  const auto seen = f.client_lines();
  ASSERT_TRUE(held) << f.node->output();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front()["status"], "chosen");
  EXPECT_NE(seen.back()["status"], "complete") << f.reply->body;
  EXPECT_FALSE(fs::exists(f.installed));

  f.hub.release_stalls();
  ASSERT_TRUE(wait_until([&] { return fs::exists(f.installed); }, 60s)) << f.node->output();
  EXPECT_EQ(fs::file_size(f.installed), size);
  EXPECT_FALSE(fs::exists(f.partial));
  const auto cdn = f.hub.cdn_requests();
  ASSERT_EQ(cdn.size(), 2u);
  EXPECT_EQ(cdn[1].header("range"), "bytes=" + std::to_string(1u << 20) + "-");
  auto list = http_request(f.port, "GET", "/api/models/installed", f.owner);
  ASSERT_TRUE(list);
  EXPECT_NE(list->body.find(kStoreFile), std::string::npos) << list->body;
}

// Requests the route refuses leave the running download alone; a download that starts supersedes
// it: the old job ends "cancelled" with its partial file kept for a later resume, and the new one
// installs its file.
TEST(StoreDownloadLive, OnlyADownloadThatStartsSupersedesTheRunningOne) {
  HeldDownloadNode f(4u << 20);
  const std::string other_repo = "tester/other-chat-GGUF";
  const std::string other_file = "other-chat-Q4_K_M.gguf";
  f.hub.add_generated_file(other_repo, other_file, 256u << 10);
  ASSERT_TRUE(f.start()) << f.node->output();
  ASSERT_TRUE(f.start_download(60s)) << f.node->output();

  struct Refused {
    const char* name;
    std::string body;
  };
  const std::vector<Refused> refused = {
      {"not a repository id", json{{"model_id", "no repository"}}.dump()},
      {"a repository the hub does not have", json{{"model_id", "tester/missing-GGUF"}}.dump()},
      {"an unsafe file name", json{{"model_id", other_repo}, {"filename", "../x.gguf"}}.dump()},
      {"a body that is not JSON", "{\"model_id\":"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    auto reply = store_post(f.port, "/api/models/store/download", r.body, f.owner, 20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body.find("\"chosen\""), std::string::npos) << reply->body;
    // The held download is still the active one.
    auto probe =
        store_post(f.port, "/api/models/store/download/cancel", R"({"download_id":"nope"})", f.owner);
    ASSERT_TRUE(probe);
    EXPECT_EQ(json::parse(probe->body)["error"], "download id mismatch") << probe->body;
  }

  auto second =
      store_post(f.port, "/api/models/store/download", json{{"model_id", other_repo}}.dump(), f.owner);
  ASSERT_TRUE(second);
  const auto second_lines = store_lines(second->body);
  ASSERT_FALSE(second_lines.empty());
  EXPECT_EQ(second_lines.back()["status"], "complete") << second->body;
  EXPECT_EQ(fs::file_size(f.data / "models" / other_file), 256u << 10);

  const auto first_lines = f.client_lines();
  ASSERT_FALSE(first_lines.empty());
  EXPECT_EQ(first_lines.back()["status"], "cancelled") << f.reply->body;
  EXPECT_EQ(first_lines.back()["downloaded_bytes"], 1u << 20);
  ASSERT_TRUE(fs::exists(f.partial));
  EXPECT_EQ(fs::file_size(f.partial), 1u << 20);
  EXPECT_FALSE(fs::exists(f.installed));
}

TEST(StoreDownloadLive, CancelRouteStopsTheDownloadAndRemovesThePartial) {
  HeldDownloadNode f(4u << 20);
  ASSERT_TRUE(f.start()) << f.node->output();
  auto none = store_post(f.port, "/api/models/store/download/cancel", "{}", f.owner);
  ASSERT_TRUE(none);
  EXPECT_EQ(json::parse(none->body)["error"], "no active model store download");

  ASSERT_TRUE(f.start_download(60s)) << f.node->output();
  auto other = store_post(f.port, "/api/models/store/download/cancel", R"({"download_id":"nope"})", f.owner);
  ASSERT_TRUE(other);
  EXPECT_EQ(json::parse(other->body)["error"], "download id mismatch");
  EXPECT_EQ(store_post(f.port, "/api/models/store/download/cancel", "{}", {})->status, 401);
  auto cancel = store_post(f.port, "/api/models/store/download/cancel", "{}", f.owner);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(json::parse(cancel->body)["status"], "cancelling");
  const auto lines = f.client_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["status"], "cancelled") << f.reply->body;
  EXPECT_FALSE(fs::exists(f.partial));
  EXPECT_FALSE(fs::exists(f.installed));
}

}  // namespace
}  // namespace sivo::e2e
