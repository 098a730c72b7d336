// The headless node as a user meets it: started from the binary, reached over loopback, leaving
// its files in the data folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <thread>
#include <nlohmann/json.hpp>

#include "lanes/testing/llama_assets.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;

// A file of the source tree's web UI, as the build compiled it in.
std::string source_ui_file(const std::string& name) {
  std::ifstream in(std::filesystem::path(SIVO_SOURCE_DIR) / "server" / "ui" / name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct NodeFixture {
  TempDir work;
  std::filesystem::path data = work.path() / "data";
  uint16_t port = free_port();

  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> e{{"SIVO_HEADLESS", "1"},
                                         {"SIVO_APP_DATA_DIR", data.string()},
                                         {"SIVO_SERVER_PORT", std::to_string(port)},
                                         {"SIVO_BIND_TAILSCALE", "0"},
                                         {"SIVO_DEVICE_NAME", "E2E Node"},
                                         {"XDG_DATA_HOME", (work.path() / "share").string()}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
};

// A connection from 127.0.0.1 to the node, or -1.
int open_connection(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

// Everything the node sends on `fd` until it closes the connection (or `limit` passes between
// two reads); closes `fd`.
std::string read_until_closed(int fd, std::chrono::milliseconds limit) {
  std::string got;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// A refusal at the connection caps: 503 with a number of seconds to come back after, and the
// connection closed. Field names are matched in any case, as HTTP has them.
bool is_capacity_refusal(const std::string& answer) {
  const size_t head = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n") || head == std::string::npos) return false;
  std::string fields = answer.substr(0, head + 2);
  std::ranges::transform(fields, fields.begin(), [](unsigned char c) { return std::tolower(c); });
  const size_t retry = fields.find("\r\nretry-after: ");
  return retry != std::string::npos && std::isdigit(static_cast<unsigned char>(fields[retry + 15])) &&
         fields.find("\r\nconnection: close\r\n") != std::string::npos;
}

TEST(HeadlessNode, StartMarksCutOffSwarmJobsInterruptedAndTriesThePrethinkWarmupBeforeServing) {
  NodeFixture f;
  auto job = [](int id, const char* status) {
    return nlohmann::json{{"id", id},
                          {"pipeline", "operator"},
                          {"prompt", "ship it"},
                          {"status", status},
                          {"current_step", 1},
                          {"fix_cycles", 0},
                          {"created_at", "1700000000"},
                          {"events", nlohmann::json::array()}};
  };
  const auto file = f.work.path() / "share" / "sivora" / "swarm_jobs.json";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << nlohmann::json::array({job(4, "running"), job(5, "done"), job(6, "queued")}).dump();

  NodeProcess node(f.env(), f.work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running: device=", 20s)) << node.output();
  const std::string output = node.output();
  const auto swept = output.find("[operator] swept 2 stale running/queued job(s) to interrupted on startup");
  ASSERT_NE(swept, std::string::npos) << output;
  EXPECT_LT(swept, output.find("[Sivo Server] Headless node running")) << output;
  std::ifstream in(file);
  const auto stored = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(stored.is_array()) << stored;
  std::map<int, std::string> status;
  for (const auto& j : stored) status[j["id"].get<int>()] = j["status"];
  EXPECT_EQ(status, (std::map<int, std::string>{{4, "interrupted"}, {5, "done"}, {6, "interrupted"}}));

  // No lane runs here: the warm-up before serving is deferred to its retry task, and the node serves.
  EXPECT_TRUE(node.wait_for_line("[Sivo] sivo-prethink warmup before serving deferred: ", 10s))
      << node.output();
  EXPECT_TRUE(node.wait_for_line("[Sivo] Semantic intent warmup attempt 1 deferred: ", 10s)) << node.output();
  const auto health = http_get(f.port, "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(HeadlessNode, StartsServesHealthAndKeepsItsFiles) {
  NodeFixture f;
  NodeProcess node(f.env(), f.work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running: device=", 20s)) << node.output();
  const std::string device_id = [&] {
    std::ifstream in(f.data / "device_id");
    std::string s;
    in >> s;
    return s;
  }();
  EXPECT_NE(node.output().find("[Sivo Server] Headless node running: device=" + device_id +
                               ", name=E2E Node, port=" + std::to_string(f.port)),
            std::string::npos)
      << node.output();

  // Anyone learns that the node is up, and nothing of the machine: its processes, ports, device
  // and models are in the report a credential reads.
  auto health = http_get(f.port, "/health");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(nlohmann::json::parse(health->body), nlohmann::json({{"ok", true}, {"status", "up"}}));
  auto open_report = http_get(f.port, "/api/health");
  ASSERT_TRUE(open_report.has_value());
  EXPECT_EQ(open_report->status, 401) << open_report->body;
  EXPECT_EQ(open_report->body.find(device_id), std::string::npos);
  auto api_health = http_request(f.port, "GET", "/api/health", {{"x-sivo-local-key", read_local_key(f.data)}});
  ASSERT_TRUE(api_health.has_value());
  EXPECT_EQ(api_health->status, 200);
  auto json = nlohmann::json::parse(api_health->body);
  EXPECT_EQ(json["ok"], true);
  EXPECT_EQ(json["status"], "healthy");
  EXPECT_EQ(json["device_id"], device_id);
  EXPECT_EQ(json["device_name"], "E2E Node");
  EXPECT_EQ(json["server_port"], f.port);
  EXPECT_EQ(json["database"]["ephemeral"], false);
  // Nor do the rows that name the lanes, their programs, the GPUs and the capabilities open
  // without a credential.
  for (const char* path : {"/api/gpu", "/api/gpu/lanes", "/swarm/status", "/api/swarm/status", "/swarm/gpus",
                           "/api/capabilities/audit", "/api/image/status"}) {
    auto open = http_get(f.port, path);
    ASSERT_TRUE(open.has_value()) << path;
    EXPECT_EQ(open->status, 401) << path << ": " << open->body.substr(0, 200);
  }

  EXPECT_EQ(mode_of(f.data), 0700u);
  for (const char* file : {"sivora.db", "device_id", "sivo.instance.lock"}) {
    EXPECT_TRUE(std::filesystem::exists(f.data / file)) << file;
    EXPECT_EQ(mode_of(f.data / file), 0600u) << file;
  }

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((f.data / "sivora.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT capabilities FROM devices WHERE device_id = ?1", -1, &st, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(st, 1, device_id.c_str(), -1, SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  auto caps = nlohmann::json::parse(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  EXPECT_EQ(caps["headless"], true);
  EXPECT_EQ(caps["hostname"], "E2E Node");
}

TEST(HeadlessNode, HealthResolvesTheActiveModel) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  NodeFixture f;
  std::filesystem::create_directories(f.data / "models");
  std::filesystem::copy_file(lanes::lane_assets::tiny_model_for_tests(),
                             f.data / "models" / "tiny-llama.gguf");
  NodeProcess node(f.env({{"SIVO_LLAMA_PORT", std::to_string(free_port())}}), f.work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 20s)) << node.output();
  auto health = http_request(f.port, "GET", "/api/health", {{"x-sivo-local-key", read_local_key(f.data)}});
  ASSERT_TRUE(health && health->status == 200);
  const auto json = nlohmann::json::parse(health->body);
  // No model was ever chosen: the report names the one the chat resolves, not an empty model, and
  // the operator follows it.
  const std::string model = json["runtime"]["chat"]["model"].get<std::string>();
  EXPECT_FALSE(model.empty()) << json.dump();
  EXPECT_EQ(json["runtime"]["operator"]["model"], model) << json.dump();
  EXPECT_EQ(json["engine_warming"], false);
}

// No model was ever chosen: the model routes name the chat model as the chat resolves it, as the
// health report does, not the empty stored setting.
TEST(HeadlessNode, ModelRoutesNameTheResolvedActiveModel) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  NodeFixture f;
  std::filesystem::create_directories(f.data / "models");
  std::filesystem::copy_file(lanes::lane_assets::tiny_model_for_tests(),
                             f.data / "models" / "tiny-llama.gguf");
  // The hub is an address where nothing listens: the store answers from this device alone.
  NodeProcess node(f.env({{"SIVO_LLAMA_PORT", std::to_string(free_port())},
                          {"SIVO_HUB_ORIGIN", "http://127.0.0.1:" + std::to_string(free_port())}}),
                   f.work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 20s)) << node.output();
  const std::vector<std::pair<std::string, std::string>> key = {{"x-sivo-local-key", read_local_key(f.data)}};
  const auto get = [&](const char* path) {
    auto reply = http_request(f.port, "GET", path, key);
    return reply && reply->status == 200 ? nlohmann::json::parse(reply->body, nullptr, false) : nlohmann::json();
  };
  // Asked before anything else resolved (and may have stored) the model.
  const nlohmann::json installed = get("/api/models/installed");
  const nlohmann::json listed = get("/api/models");
  const nlohmann::json lanes = get("/api/gpu/lanes").value("lanes", nlohmann::json::array());
  const nlohmann::json store = get("/api/models/store?device_class=phone&device_ram_gb=2&device_vram_gb=0");
  const std::string model = get("/api/health")["runtime"]["chat"]["model"].get<std::string>();
  ASSERT_FALSE(model.empty());
  EXPECT_EQ(installed["active_model"], model);
  // Nothing serves it: the list carries it as the configured chat model that does not answer.
  bool offline = false;
  for (const auto& entry : listed.value("models", nlohmann::json::array()))
    offline = offline || (entry.value("status", "") == "configured_offline" && entry.value("name", "") == model);
  EXPECT_TRUE(offline) << listed.dump();
  ASSERT_FALSE(lanes.empty());
  EXPECT_EQ(lanes[0]["configured_model"], model) << lanes.dump();
  // The store offers the phone's chat model only while the chat does not already use it.
  const auto names_it = [&](const nlohmann::json& list) {
    for (const auto& rec : list)
      if (rec.value("model_id", "") == "qwen3.5-0.8b") return true;
    return false;
  };
  ASSERT_TRUE(names_it(store["smart_defaults"].value("recommended_models", nlohmann::json::array())))
      << store["smart_defaults"].dump();
  EXPECT_FALSE(names_it(store.value("store_recommendations", nlohmann::json::array())))
      << store["store_recommendations"].dump();
}

// One GET /api/health (with the account's token) on a kept-alive connection: the chat model it
// reports, or "" when the answer did not come whole.
std::string chat_model_on(int fd, uint16_t port, const std::string& token) {
  const std::string request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return "";
  std::string got;
  size_t head_end = std::string::npos;
  size_t length = 0;
  char buffer[4096];
  while (head_end == std::string::npos || got.size() < head_end + 4 + length) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 5000) != 1) return "";
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return "";
    got.append(buffer, static_cast<size_t>(n));
    if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
      const size_t at = got.find("Content-Length: ");
      if (at == std::string::npos || at > head_end) return "";
      length = std::stoul(got.substr(at + 16));
    }
  }
  const auto body = nlohmann::json::parse(got.substr(head_end + 4, length), nullptr, false);
  return body.is_object() ? body["runtime"]["chat"]["model"].get<std::string>() : "";
}

// Every io thread keeps the model settings it last read for its reports; a choice saved through
// the API shows in the very next report on every kept-alive connection, whichever thread serves it.
TEST(HeadlessNode, EveryKeptAliveConnectionsNextHealthReportShowsANewModelChoice) {
  NodeFixture f;
  NodeProcess node(f.env(), f.work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 20s)) << node.output();
  const auto registered = http_send(f.port, "POST", "/auth/register", {{"Content-Type", "application/json"}},
                                    R"({"username":"alex","password":"owners long phrase"})");
  ASSERT_TRUE(registered && registered->status == 201) << node.output();
  const std::string token = nlohmann::json::parse(registered->body)["token"];
  const auto choose = [&](const std::string& model) {
    const auto saved = http_send(f.port, "POST", "/api/settings",
                                 {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                                 nlohmann::json{{"active_model", model}}.dump());
    return saved && saved->status == 200;
  };
  std::vector<int> connections;
  for (int i = 0; i < 8; ++i) connections.push_back(connect_loopback(f.port));
  for (const int fd : connections) ASSERT_GE(fd, 0);
  for (const std::string model : {"first.gguf", "second.gguf", "first.gguf"}) {
    ASSERT_TRUE(choose(model)) << node.output();
    for (int round = 0; round < 3; ++round)
      for (size_t i = 0; i < connections.size(); ++i)
        EXPECT_EQ(chat_model_on(connections[i], f.port, token), model) << "connection " << i << ", round " << round;
  }
  for (const int fd : connections) ::close(fd);
}

TEST(HeadlessNode, SecondNodeOnTheSameFolderIsRefused) {
  NodeFixture f;
  NodeProcess first(f.env(), f.work.path());
  ASSERT_TRUE(first.wait_for_line("Headless node running", 20s)) << first.output();
  NodeProcess second(f.env({{"SIVO_SERVER_PORT", std::to_string(free_port())}}), f.work.path());
  EXPECT_EQ(second.wait_exit(20s), 1) << second.output();
  EXPECT_NE(second.output().find("[Sivo] headless server failed: cannot open instance lock "),
            std::string::npos)
      << second.output();
  // The first node is untouched.
  auto health = http_get(f.port, "/health");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
}

TEST(HeadlessNode, UnopenableDatabaseExitsOne) {
  NodeFixture f;
  std::filesystem::create_directories(f.data / "sivora.db");  // a folder where the file should be
  NodeProcess node(f.env(), f.work.path());
  EXPECT_EQ(node.wait_exit(20s), 1) << node.output();
  EXPECT_NE(node.output().find("[Sivo] headless server failed: DB open error: "), std::string::npos)
      << node.output();
}

// The node's keys come after its identity: a key that cannot be read still fails the start, with
// the device's id and row already written.
TEST(HeadlessNode, AnUnreadableKeyFailsTheStartAfterTheDeviceIdentity) {
  NodeFixture f;
  // A folder that holds a file, where the key file should be: it can be neither read nor replaced.
  std::filesystem::create_directories(f.data / "jwt_secret");
  std::ofstream(f.data / "jwt_secret" / "x") << "x";
  NodeProcess node(f.env(), f.work.path());
  EXPECT_EQ(node.wait_exit(20s), 1) << node.output();
  EXPECT_NE(node.output().find("[Sivo] headless server failed: "), std::string::npos) << node.output();
  EXPECT_TRUE(std::filesystem::is_regular_file(f.data / "device_id")) << node.output();
}

TEST(HeadlessNode, UncreatableDataFolderExitsOne) {
  NodeFixture f;
  std::ofstream(f.work.path() / "blocker") << "x";
  NodeProcess node(f.env({{"SIVO_APP_DATA_DIR", (f.work.path() / "blocker" / "data").string()}}),
                   f.work.path());
  EXPECT_EQ(node.wait_exit(20s), 1) << node.output();
  EXPECT_NE(node.output().find("[Sivo] headless server failed: failed to create app data dir \""),
            std::string::npos)
      << node.output();
}

TEST(HeadlessNode, WithoutHeadlessSwitchSaysSoAndExits) {
  NodeFixture f;
  NodeProcess node(f.env({{"SIVO_HEADLESS", "enabled"}}), f.work.path());
  EXPECT_EQ(node.wait_exit(20s), 1) << node.output();
  EXPECT_NE(node.output().find("SIVO_HEADLESS=1"), std::string::npos) << node.output();
}

TEST(HeadlessNode, BusyPreferredPortFallsToTheNextOne) {
  NodeFixture f;
  // Find two adjacent free ports; hold the first.
  uint16_t preferred = 0;
  for (int i = 0; i < 50 && !preferred; ++i) {
    const uint16_t p = free_port();
    if (p < 65535) {
      PortHolder probe(static_cast<uint16_t>(p + 1));
      if (probe.ok()) preferred = p;
    }
  }
  ASSERT_NE(preferred, 0);
  PortHolder hold(preferred);
  ASSERT_TRUE(hold.ok());
  // The held port is waited for a fifth of a second, in place of eight.
  NodeProcess node(
      f.env({{"SIVO_SERVER_PORT", std::to_string(preferred)}, {"SIVO_PORT_BUSY_WAIT_MS", "200"}}),
      f.work.path());
  ASSERT_TRUE(node.wait_for_line("Headless node running", 30s)) << node.output();
  const std::string out = node.output();
  EXPECT_NE(out.find("[Sivo] Port " + std::to_string(preferred) + " busy"), std::string::npos) << out;
  // Normally the next port; another test running at the same time may have taken it meanwhile,
  // so any port of the fallback range is right as long as the lines agree.
  const auto at = out.find(", port=");
  ASSERT_NE(at, std::string::npos) << out;
  const int bound = std::stoi(out.substr(at + 7));
  EXPECT_GT(bound, preferred);
  EXPECT_LE(bound, preferred + 10);
  // The warning goes to the error stream, which may reach the test after the start's line.
  EXPECT_TRUE(node.wait_for_line("[Sivo] WARNING: canonical port " + std::to_string(preferred) +
                                     " never freed; bound " + std::to_string(bound) + " instead.",
                                 10s))
      << node.output();
  auto health = http_request(static_cast<uint16_t>(bound), "GET", "/api/health",
                             {{"x-sivo-local-key", read_local_key(f.data)}});
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(nlohmann::json::parse(health->body)["server_port"], bound);
}

TEST(HeadlessNode, ServesTheUiFolderThatSivoUiDirNames) {
  NodeFixture f;
  const auto ui = f.work.path() / "my-ui";
  std::filesystem::create_directories(ui / "sub");
  std::ofstream(ui / "page.html") << "from SIVO_UI_DIR";
  std::ofstream(ui / "sub" / "index.html") << "sub";
  // The binary sits in the source tree, whose server/ui folder exists: the variable still wins.
  NodeProcess node(f.env({{"SIVO_UI_DIR", ui.string()}}), f.work.path());
  ASSERT_TRUE(node.wait_for_line("Headless node running", 20s)) << node.output();

  auto page = http_get(f.port, "/page.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "from SIVO_UI_DIR");
  // A folder asked for with a doubled slash is redirected to a path on this site, not to a host.
  auto folder = http_get(f.port, "//sub");
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->status, 307);
  EXPECT_EQ(folder->headers["location"], "/sub/");
}

// The pages the program carries compiled in answer from the UI folder's file when there is one and
// from the built-in copy otherwise, the web UI's other files too; release files come from the UI
// folder only.
TEST(HeadlessNode, ServesCompiledInPagesOverridesAndReleaseFiles) {
  NodeFixture f;
  const auto ui = f.work.path() / "ui-with-overrides";
  std::filesystem::create_directories(ui);
  std::ofstream(ui / "manifest.json") << "{\"name\":\"override\"}";
  std::ofstream(ui / "CHECKSUMS.sha256") << "0123456789";
  NodeProcess node(f.env({{"SIVO_UI_DIR", ui.string()}}), f.work.path());
  ASSERT_TRUE(node.wait_for_line("Headless node running", 20s)) << node.output();

  auto manifest = http_get(f.port, "/manifest.json");
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->status, 200);
  EXPECT_EQ(manifest->body, "{\"name\":\"override\"}");
  EXPECT_TRUE(manifest->headers["etag"].starts_with("\"sivo-")) << manifest->headers["etag"];
  auto again = http_request(f.port, "GET", "/manifest.json", {{"If-None-Match", manifest->headers["etag"]}});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 304);

  // No override of the windowing script in this folder: the compiled-in copy of the source's file.
  auto script = http_get(f.port, "/app-windowing.js");
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->body, source_ui_file("app-windowing.js"));

  auto part = http_request(f.port, "GET", "/CHECKSUMS.sha256", {{"Range", "bytes=-4"}});
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "6789");
  EXPECT_EQ(part->headers["content-range"], "bytes 6-9/10");

  // The folder holds none of the UI's other files: each is the compiled-in copy of the source's.
  for (const char* name : {"dashboard.html", "main.js", "app.css", "notes.html"}) {
    auto page = http_get(f.port, std::string("/") + name);
    ASSERT_TRUE(page.has_value()) << name;
    EXPECT_EQ(page->status, 200) << name;
    EXPECT_EQ(page->body, source_ui_file(name)) << name;
  }
  auto missing_page = http_get(f.port, "/no-such-page.html");
  ASSERT_TRUE(missing_page.has_value());
  EXPECT_EQ(missing_page->status, 404);
  auto missing_release = http_get(f.port, "/sivora.apk");
  ASSERT_TRUE(missing_release.has_value());
  EXPECT_EQ(missing_release->status, 404);
  EXPECT_EQ(missing_release->body, "sivora.apk not found");
}

// A UI file is answered from its cached bytes and looked at again only once the recheck window
// has passed since the last look: a change on disk within the window is not seen (no system call
// per request), one after it is served with its new tag. Each node sets its window.
TEST(HeadlessNode, AChangedUiFileIsServedOnceTheRecheckWindowHasPassedAndHeldWithinIt) {
  struct Case {
    const char* window_ms;
    bool fresh;  // the changed file is served
  } cases[] = {{"100", true}, {"600000", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window_ms);
    NodeFixture f;
    const auto ui = f.work.path() / "ui";
    std::filesystem::create_directories(ui);
    std::ofstream(ui / "main.js") << "one();";
    NodeProcess node(f.env({{"SIVO_UI_DIR", ui.string()}, {"SIVO_UI_RECHECK_MS", c.window_ms}}), f.work.path());
    ASSERT_TRUE(node.wait_for_line("Headless node running", 20s)) << node.output();

    auto first = http_get(f.port, "/main.js");
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->body, "one();");
    const std::string first_tag = first->headers["etag"];
    std::ofstream(ui / "main.js", std::ios::trunc) << "two(); // changed on disk";
    // Past the short window since the last look; far inside the long one.
    std::this_thread::sleep_for(200ms);

    auto after = http_request(f.port, "GET", "/main.js", {{"If-None-Match", first_tag}});
    ASSERT_TRUE(after.has_value());
    if (c.fresh) {
      EXPECT_EQ(after->status, 200);
      EXPECT_EQ(after->body, "two(); // changed on disk");
      EXPECT_NE(after->headers["etag"], first_tag);
      EXPECT_EQ(after->headers["content-length"], "25");
    } else {
      EXPECT_EQ(after->status, 304);
      EXPECT_EQ(http_get(f.port, "/main.js")->body, "one();");
    }
  }
}

// A UI folder that others may write serves nothing: not the page, not the scripts and pages it
// loads, not its other files. Every file of the web UI is then the compiled-in copy.
TEST(HeadlessNode, AWorldWritableUiFolderServesNoFile) {
  NodeFixture f;
  const auto ui = f.work.path() / "open-ui";
  std::filesystem::create_directories(ui);
  for (const char* name : {"index.html", "main.js", "notes.html", "app.css", "page.html"})
    std::ofstream(ui / name) << "planted by another user";
  std::filesystem::permissions(ui, std::filesystem::perms::all);  // 0777
  NodeProcess node(f.env({{"SIVO_UI_DIR", ui.string()}}), f.work.path());
  ASSERT_TRUE(node.wait_for_line("Headless node running", 20s)) << node.output();

  const struct {
    const char* path;
    const char* source;  // the source tree's file it must be
  } files[] = {{"/", "index.html"},
               {"/main.js", "main.js"},
               {"/notes.html", "notes.html"},
               {"/app.css", "app.css"},
               {"/dashboard.html", "dashboard.html"}};
  for (const auto& file : files) {
    auto reply = http_get(f.port, file.path);
    ASSERT_TRUE(reply.has_value()) << file.path;
    EXPECT_EQ(reply->status, 200) << file.path;
    EXPECT_EQ(reply->body, source_ui_file(file.source)) << file.path;
  }
  auto other = http_get(f.port, "/page.html");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->status, 404) << other->body;
}

TEST(HeadlessNode, AClientThatSendsNothingIsClosedAfterTheHeaderTime) {
  NodeFixture f;
  NodeProcess node(f.env({{"SIVO_HTTP_HEADER_TIMEOUT_SECS", "1"}}), f.work.path());
  ASSERT_TRUE(node.wait_for_line("Headless node running", 20s)) << node.output();

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(f.port);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const auto start = std::chrono::steady_clock::now();
  pollfd p{fd, POLLIN, 0};
  const bool readable = ::poll(&p, 1, 5000) == 1;
  char byte = 0;
  const bool closed = readable && ::recv(fd, &byte, 1, 0) <= 0;
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_TRUE(closed) << "a silent connection stayed open";
  EXPECT_GE(waited, 900ms);

  auto health = http_get(f.port, "/health");  // a client that speaks is served as before
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
}

// Every local client is the one peer 127.0.0.1: connections that open and say nothing (or half a
// header) must not fill the places of those that speak, or the owner's own UI is locked out until
// they time out.
TEST(HeadlessNode, TwoHundredSilentConnectionsDoNotLockTheOwnerOut) {
  NodeFixture f;
  NodeProcess node(f.env(), f.work.path());
  ASSERT_TRUE(node.wait_for_line("Headless node running", 20s)) << node.output();
  std::vector<int> silent;
  for (int i = 0; i < 200; ++i) {
    const int fd = open_connection(f.port);
    ASSERT_GE(fd, 0) << i;
    if (i % 2 == 1) {
      const std::string half = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
      ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
    }
    silent.push_back(fd);
  }
  // Within the header time of all of them, the owner's page and an API call are answered.
  const std::string key = read_local_key(f.data);
  auto page = http_get(f.port, "/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200) << page->body;
  auto list = http_request(f.port, "GET", "/api/conversations", {{"x-sivo-local-key", key}});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->status, 200) << list->body;
  // The silent ones that made room were answered 503 and closed. The node closes them as it
  // accepts the connections behind them, on its own threads, so a close can still be on its way
  // when the owner's answers arrive: the count is taken until it is reached, for at most half of
  // the header time (10 s here), after which a close could be the header time-out's.
  std::vector<std::string> received(silent.size());
  std::vector<bool> ended(silent.size(), false);
  auto closed_by_node = [&] {
    size_t closed = 0;
    for (size_t i = 0; i < silent.size(); ++i) {
      char buffer[4096];
      ssize_t n = 0;
      while (!ended[i] && (n = ::recv(silent[i], buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
        received[i].append(buffer, static_cast<size_t>(n));
      if (n == 0) ended[i] = true;
      closed += ended[i] ? 1 : 0;
    }
    return closed;
  };
  size_t closed = 0;
  wait_until(
      [&] {
        closed = closed_by_node();
        return closed >= 100;
      },
      5s);
  for (const int fd : silent) ::close(fd);
  EXPECT_GE(closed, 100u);
  for (size_t i = 0; i < silent.size(); ++i) {
    if (ended[i]) {
      EXPECT_TRUE(is_capacity_refusal(received[i])) << "connection " << i << ": " << received[i];
    }
  }
}

// A kept-alive client connection from a chosen loopback address to the node.
class KeptAliveClient {
 public:
  KeptAliveClient(uint16_t port, const char* from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in node{};
    node.sin_family = AF_INET;
    node.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &node.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
          ::connect(fd_, reinterpret_cast<sockaddr*>(&node), sizeof node) == 0;
  }
  ~KeptAliveClient() { ::close(fd_); }
  KeptAliveClient(const KeptAliveClient&) = delete;
  KeptAliveClient& operator=(const KeptAliveClient&) = delete;

  // Sends GET `path` without a credential and reads the whole answer; its status line, or what
  // came before the connection closed or the time ran out.
  std::string get(const std::string& path) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (!ok_ ||
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return "not sent";
    std::string got;
    const auto end = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      if (const size_t head = got.find("\r\n\r\n"); head != std::string::npos) {
        const size_t field = got.find("\r\nContent-Length: ");
        const size_t length = field < head ? std::stoul(got.substr(field + 18)) : 0;
        if (got.size() >= head + 4 + length) return got.substr(0, got.find("\r\n"));
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      char buffer[4096];
      const ssize_t n = left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1
                            ? ::recv(fd_, buffer, sizeof buffer, 0)
                            : -1;
      if (n <= 0) return "no whole answer: " + got;
      got.append(buffer, static_cast<size_t>(n));
    }
  }
  // Whether the node has closed the connection (waiting up to `limit` for it).
  bool closed_by_node(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    char byte = 0;
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A client that opens many connections at once (a load tool, a page's parallel requests) and then
// sends a request on each: every one is answered, none is closed or refused to make room, though
// none had sent its header yet when the last one opened.
TEST(HeadlessNode, ABurstOfSixtyFourNewConnectionsIsServedWhole) {
  NodeFixture f;
  NodeProcess node(f.env(), f.work.path());
  ASSERT_TRUE(node.wait_for_line("Headless node running", 20s)) << node.output();
  std::vector<int> burst;
  for (int i = 0; i < 64; ++i) {
    burst.push_back(open_connection(f.port));
    ASSERT_GE(burst.back(), 0) << i;
  }
  // A request from another loopback address is accepted after all of them: once it is answered,
  // the node holds the sixty-four, none of which has sent a byte yet.
  KeptAliveClient probe(f.port, "127.0.0.2");
  ASSERT_TRUE(probe.get("/health").starts_with("HTTP/1.1 200"));
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (const int fd : burst)
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::vector<std::string> answers;
  for (const int fd : burst) answers.push_back(read_until_closed(fd, 10s));
  for (size_t i = 0; i < answers.size(); ++i)
    EXPECT_TRUE(answers[i].starts_with("HTTP/1.1 200"))
        << "connection " << i << ": " << answers[i].substr(0, 200);
}

// A burst from one address past the caps: each connection has its answer or a 503 that says when
// to come back, none is closed without a word, and those within the caps are served.
TEST(HeadlessNode, ABurstPastTheConnectionCapsIsAnsweredWhole) {
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    size_t connections;
    bool all_open_first;  // every connection is open before any sends its request
  } cases[] = {
      // Twice the waiting budget (2) may wait; the rest are displaced, oldest first, as the
      // later ones open.
      {"opened at once past the waiting budget",
       {{"SIVO_HTTP_MAX_WAITING_CONNECTIONS_PER_PEER", "2"}},
       24,
       true},
      // Connections from many threads, each sending its request as soon as it is open, meet the
      // waiting budget and the per-peer cap as they come.
      {"sent from many threads past both caps",
       {{"SIVO_HTTP_MAX_WAITING_CONNECTIONS_PER_PEER", "2"},
        {"SIVO_HTTP_MAX_CONNECTIONS_PER_PEER", "3"},
        {"SIVO_HTTP_WAITING_GRACE_MS", "0"}},
       96,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeFixture f;
    NodeProcess node(f.env(c.env), f.work.path());
    ASSERT_TRUE(node.wait_for_line("Headless node running", 20s)) << node.output();
    std::vector<std::string> answers(c.connections);
    if (c.all_open_first) {
      std::vector<int> burst;
      for (size_t i = 0; i < c.connections; ++i) {
        burst.push_back(open_connection(f.port));
        ASSERT_GE(burst.back(), 0) << i;
      }
      // Accepted after all of them: once it is answered, the node has admitted the whole burst.
      KeptAliveClient probe(f.port, "127.0.0.2");
      ASSERT_TRUE(probe.get("/health").starts_with("HTTP/1.1 200"));
      for (const int fd : burst) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      for (size_t i = 0; i < burst.size(); ++i) answers[i] = read_until_closed(burst[i], 10s);
    } else {
      std::vector<std::jthread> senders;
      for (size_t t = 0; t < 16; ++t)
        senders.emplace_back([&, t] {
          for (size_t i = t; i < c.connections; i += 16) {
            const int fd = open_connection(f.port);
            if (fd < 0) continue;
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            answers[i] = read_until_closed(fd, 10s);
          }
        });
      senders.clear();
    }
    size_t served = 0;
    size_t refused = 0;
    for (size_t i = 0; i < answers.size(); ++i) {
      if (answers[i].starts_with("HTTP/1.1 200 OK\r\n"))
        ++served;
      else if (is_capacity_refusal(answers[i]))
        ++refused;
      else
        ADD_FAILURE() << "connection " << i << " got neither its answer nor a refusal: \""
                      << answers[i].substr(0, 200) << "\"";
    }
    EXPECT_GE(served, 1u);
    if (c.all_open_first) {
      // The newest twice-the-budget waited within their places; every older one made room.
      EXPECT_EQ(served, 4u);
      EXPECT_EQ(refused, c.connections - 4);
    }
    // The node goes on serving.
    auto health = http_get(f.port, "/health");
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->status, 200);
  }
}

// Kept-alive connections that idle between requests never lock the other clients out: at a cap,
// the idle one least recently used is closed for a new connection, the peer's own at the per-peer cap (every
// local client is the peer 127.0.0.1) and any peer's at the overall cap.
TEST(HeadlessNode, IdleKeptAliveConnectionsLockNobodyOut) {
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    size_t held;
    std::vector<const char*> from;  // the held connections' addresses, in turn
    size_t cap;                     // the cap they meet
  } cases[] = {
      {"140 from 127.0.0.1 at the default cap per peer", {}, 140, {"127.0.0.1"}, 128},
      {"40 from four addresses at an overall cap of 16",
       {{"SIVO_HTTP_MAX_CONNECTIONS", "16"}},
       40,
       {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
       16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeFixture f;
    NodeProcess node(f.env(c.env), f.work.path());
    ASSERT_TRUE(node.wait_for_line("Headless node running", 20s)) << node.output();
    std::vector<std::unique_ptr<KeptAliveClient>> held;
    for (size_t i = 0; i < c.held; ++i) {
      held.push_back(std::make_unique<KeptAliveClient>(f.port, c.from[i % c.from.size()]));
      ASSERT_EQ(held.back()->get("/health"), "HTTP/1.1 200 OK") << i << "\n" << node.output();
    }
    // Another local client, with and without a credential, is served at once.
    auto health = http_get(f.port, "/health");
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->status, 200) << health->body;
    auto list =
        http_request(f.port, "GET", "/api/conversations", {{"x-sivo-local-key", read_local_key(f.data)}});
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->status, 200) << list->body;
    // The oldest made room and were closed; the newest are still open and served.
    size_t closed = 0;
    for (size_t i = 0; i < c.held - c.cap; ++i) closed += held[i]->closed_by_node(2s) ? 1 : 0;
    EXPECT_EQ(closed, c.held - c.cap);
    for (size_t i = c.held - c.cap / 2; i < c.held; ++i) {
      EXPECT_FALSE(held[i]->closed_by_node(0ms)) << i;
      EXPECT_EQ(held[i]->get("/health"), "HTTP/1.1 200 OK") << i;
    }
  }
}

// A standing job that the person spoke after is not picked up again at start: its row is emptied,
// the conversation is told why, and no loop runs for it.
TEST(HeadlessNode, AStoredMandateThePersonSpokeAfterIsDroppedWithAWordAtStart) {
  NodeFixture f;
  {
    NodeProcess first(f.env(), f.work.path());
    ASSERT_TRUE(first.wait_for_line("[Sivo Server] Headless node running: device=", 20s)) << first.output();
  }
  const auto db_file = f.data / "sivora.db";
  const std::string owner = "(SELECT id FROM users WHERE username = 'owner')";
  const std::string setup =
      "INSERT INTO conversations (id, user_id, title) VALUES (77, " + owner + ", 'standing job');"
      "INSERT INTO messages (id, conversation_id, role, content) VALUES (510, 77, 'user', 'keep improving it');"
      "INSERT INTO messages (id, conversation_id, role, content) VALUES (511, 77, 'user', 'actually stop');"
      "INSERT OR REPLACE INTO settings (user_id, key, value) VALUES (" + owner +
      ", 'continuous_mandate_77', '510|keep improving it');";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // The replication triggers ask the node's own function whether a write travels; these rows do,
  // as rows a turn wrote would.
  sqlite3_create_function(
      db, "sivo_sync_applying", 0, SQLITE_UTF8, nullptr,
      [](sqlite3_context* c, int, sqlite3_value**) { sqlite3_result_int(c, 0); }, nullptr, nullptr);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, setup.c_str(), nullptr, nullptr, &error);
  const std::string why = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << why;

  NodeProcess again(f.env(), f.work.path());
  ASSERT_TRUE(again.wait_for_line("[Continuous] conv 77 NOT resumed - the user spoke after the mandate", 30s))
      << again.output();
  EXPECT_EQ(again.output().find("resuming persisted mandate for conv 77"), std::string::npos) << again.output();
  EXPECT_EQ(read_node_column(db_file, "SELECT value FROM settings WHERE key = 'continuous_mandate_77'"),
            std::vector<std::string>{""});
  EXPECT_EQ(read_node_column(db_file, "SELECT content FROM messages WHERE conversation_id = 77 AND role = "
                                      "'assistant' ORDER BY id"),
            std::vector<std::string>{"The app restarted. I'm not restarting the continuous job because you sent a "
                                     "message after it began - say the mandate again if you want it back."});
}

}  // namespace
}  // namespace sivo::e2e
