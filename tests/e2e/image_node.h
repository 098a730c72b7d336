// A headless node for the image tests: the media runtime is the stand-in of
// fixtures/sd_server_standin.py (no GPU engine runs here), copied into the test's folder as
// "sd-server" and launched by the node itself from SIVO_SD_SERVER_BIN on a port of the test's own,
// with a render lock file of the test's own. The stand-in writes what it was given beside itself.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "node_harness.h"

namespace sivo::e2e {

struct ImageNode {
  TempDir work;
  std::filesystem::path data = work.path() / "data";
  std::filesystem::path bin = work.path() / "bin";
  std::filesystem::path lock = work.path() / "render.lock";
  std::filesystem::path outputs = work.path() / "share" / "sivora" / "outputs";
  uint16_t port = free_port();
  uint16_t media_port = free_port();
  std::unique_ptr<NodeProcess> node;
  std::string key;

  // Installs the media model `model` (a file of `model_bytes` bytes, sparse) and the stand-in;
  // `more` adds to or replaces the node's environment.
  void prepare(const std::string& model, uint64_t model_bytes) {
    namespace fs = std::filesystem;
    fs::create_directories(data / "models");
    { std::ofstream(data / "models" / model) << "media weights"; }
    fs::resize_file(data / "models" / model, model_bytes);
    fs::create_directories(bin);
    fs::copy_file(fs::path(SIVO_SOURCE_DIR) / "tests/e2e/fixtures/sd_server_standin.py", bin / "sd-server",
                  fs::copy_options::overwrite_existing);
    ::chmod((bin / "sd-server").c_str(), 0700);
  }
  std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) const {
    std::map<std::string, std::string> extra{{"SIVO_SD_SERVER_BIN", (bin / "sd-server").string()},
                                             {"SIVO_MEDIA_RUNTIME_PORT", std::to_string(media_port)},
                                             {"SIVO_MEDIA_RENDER_LOCK", lock.string()}};
    for (auto& [k, v] : more) extra[k] = v;
    return headless_node_env(data, port, 0, extra);
  }
  // The node's own command line (empty: the built binary), e.g. behind taskset.
  std::vector<std::string> command;

  void start(const std::map<std::string, std::string>& more = {}) {
    node = command.empty() ? std::make_unique<NodeProcess>(env(more), work.path())
                           : std::make_unique<NodeProcess>(env(more), work.path(), command);
    EXPECT_TRUE(node->wait_for_line("Headless node running", std::chrono::seconds(30))) << node->output();
    key = read_local_key(data);
  }
  ~ImageNode() {
    node.reset();
    kill_runtime();
  }

  void set_mode(const std::string& mode) const { std::ofstream(bin / "sd-server.mode") << mode; }
  std::vector<nlohmann::json> lines_of(const std::string& suffix) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(bin / ("sd-server" + suffix));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  nlohmann::json generate(const nlohmann::json& body,
                          std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto reply = post_json_with_local_key(port, key, "/api/generate/image", body.dump(), limit);
    if (!reply) return nlohmann::json{{"transport", "failed"}};
    EXPECT_EQ(reply->status, 200) << reply->body;
    return nlohmann::json::parse(reply->body);
  }
  nlohmann::json job(const std::string& id) const {
    auto reply = http_request(port, "GET", "/api/media/jobs/" + id, {{"x-sivo-local-key", key}});
    if (!reply || reply->status != 200) return nlohmann::json();
    return nlohmann::json::parse(reply->body);
  }
  // The stand-in processes of this test (found by their own script path in /proc).
  std::vector<pid_t> runtime_pids() const {
    const std::string script = (bin / "sd-server").string();
    std::vector<pid_t> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string pid = it->path().filename().string();
      if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
      if (read_file_bytes(it->path() / "cmdline").find(script + '\0') != std::string::npos)
        out.push_back(static_cast<pid_t>(std::stoi(pid)));
    }
    return out;
  }
  // A stand-in left by a node that did not stop cleanly ends with the test.
  void kill_runtime() const {
    for (pid_t pid : runtime_pids()) ::kill(pid, SIGKILL);
  }
};

}  // namespace sivo::e2e
