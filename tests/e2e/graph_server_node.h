// A headless image node beside the stand-in of fixtures/node_graph_standin.py for the node-graph
// image server (no GPU engine runs here): the stand-in refuses a graph with an unknown node class
// or a dangling link, writes a real PNG into the node's media outputs folder after a few polls and
// records every request. The server's model files are sparse files in the install the node finds
// in its home folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/child_process.h"
#include "image_node.h"
#include "node_harness.h"

namespace sivo::e2e {

struct GraphServerNode : ImageNode {
  uint16_t graph_port = free_port();
  std::filesystem::path home = work.path() / "home";
  std::filesystem::path models = home / "ComfyUI" / "models";
  std::filesystem::path record = work.path() / "graph.requests.jsonl";
  std::unique_ptr<ChildProcess> server;

  // `more` adds to or replaces the node's environment; `prepare` runs before the node starts.
  explicit GraphServerNode(std::map<std::string, std::string> more = {},
                           const std::function<void(const GraphServerNode&)>& prepare = {}) {
    std::filesystem::create_directories(outputs);
    auto spawned = ChildProcess::spawn(ChildSpec{
        .program = "/usr/bin/python3",
        .args = {(std::filesystem::path(SIVO_SOURCE_DIR) / "tests/e2e/fixtures/node_graph_standin.py").string(),
                 "--port", std::to_string(graph_port), "--outputs", outputs.string(), "--record", record.string()},
        .stderr_file = work.path() / "graph.stderr"});
    EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error().message);
    if (spawned) server = std::move(*spawned);
    EXPECT_TRUE(
        wait_until([&] { return http_get(graph_port, "/history/none").has_value(); }, std::chrono::seconds(10)))
        << read_file_bytes(work.path() / "graph.stderr");
    const std::string base = "http://127.0.0.1:" + std::to_string(graph_port);
    std::map<std::string, std::string> env{{"HOME", home.string()},
                                           {"SIVO_COMFYUI_HOST", base},
                                           {"SIVO_QWEN_COMFYUI_HOST", base + "/"},
                                           {"SIVO_LLAMA_SERVER_BIN", (work.path() / "no-engine").string()}};
    for (auto& [key, value] : more) env[key] = std::move(value);
    if (prepare) prepare(*this);
    start(env);
  }
  void install(const std::string& subfolder, const std::string& name,
               uint64_t bytes = uint64_t{1} << 30) const {
    std::filesystem::create_directories(models / subfolder);
    { std::ofstream(models / subfolder / name) << "weights"; }
    std::filesystem::resize_file(models / subfolder / name, bytes);
  }
  std::vector<nlohmann::json> requests(const std::string& path) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
      nlohmann::json entry = nlohmann::json::parse(line);
      if (entry["path"] == path) out.push_back(std::move(entry["body"]));
    }
    return out;
  }
};

}  // namespace sivo::e2e
