// A headless node for the integrations' tests: its own data folder and home, and JSON calls with
// the local key (the owner's).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "node_harness.h"

namespace sivo::e2e {

struct IntegrationsNode {
  TempDir work;
  uint16_t port = free_port();
  std::unique_ptr<NodeProcess> node;
  std::string key;

  bool start(const std::map<std::string, std::string>& more) {
    std::filesystem::create_directories(work.path() / "home");
    auto env = headless_node_env(work.path() / "data", port, 0, more);
    env["HOME"] = (work.path() / "home").string();
    node = std::make_unique<NodeProcess>(env, work.path());
    if (!node->wait_for_line("[Sivo Server] Headless node running", std::chrono::seconds(30))) return false;
    key = read_local_key(work.path() / "data");
    return !key.empty();
  }
  // The answer's JSON, else its text ("no answer" when none came). The mail status route may take
  // its connection tests and a mailbox read in one call, hence the long wait.
  nlohmann::json call(const std::string& method, const std::string& path,
                      const nlohmann::json& body = nullptr) const {
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"},
                                                             {"x-sivo-local-key", key}};
    auto reply = body.is_null() ? http_request(port, method, path, headers, std::chrono::seconds(60))
                                : http_send(port, method, path, headers, body.dump(), std::chrono::seconds(60));
    if (!reply) return nlohmann::json("no answer");
    nlohmann::json parsed = nlohmann::json::parse(reply->body, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json(reply->body) : parsed;
  }
};

}  // namespace sivo::e2e
