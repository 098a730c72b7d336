// What the operator's e2e tests share: the request they hand over, a node whose operator lane is a
// test's stand-in (the decision and tagger lanes point at ports nothing serves, so the reads that
// would use them fail fast), and calls of its routes with a bearer token.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "node_harness.h"

namespace sivo::e2e {

inline constexpr const char* kPageTask = "make a small web page index.html with a button that counts clicks";

struct OperatorNode {
  uint16_t port;
  std::pair<int, nlohmann::json> call(const std::string& method, const std::string& path,
                                      const std::string& token, const std::string& body = "") const {
    std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + token}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto reply = http_send(port, method, path, headers, body, std::chrono::seconds(10));
    return reply ? std::pair{reply->status, nlohmann::json::parse(reply->body, nullptr, false)}
                 : std::pair{0, nlohmann::json()};
  }
};

inline std::map<std::string, std::string> operator_node_env(const std::filesystem::path& data, uint16_t port,
                                                            uint16_t lane) {
  return headless_node_env(data, port, lane,
                           {{"SIVO_OPERATOR_LLAMA_PORT", std::to_string(lane)},
                            {"SIVO_DECISION_LANE_PORT", std::to_string(free_port())},
                            {"SIVO_TAGGER_PORT", std::to_string(free_port())}});
}

}  // namespace sivo::e2e
