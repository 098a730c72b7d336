// The media runtime an operator test's node makes its pictures with: the stand-in of
// fixtures/sd_server_standin.py copied into the test's folder as "bin/sd-server", a media model
// file in the node's data folder, and the environment that has the node launch the stand-in on a
// port and with a render lock of the test's own. The stand-in appends every render request to
// "bin/sd-server.requests.jsonl".
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "node_harness.h"

namespace sivo::e2e {

struct ImageRuntimeStandin {
  std::filesystem::path bin;
  std::map<std::string, std::string> env;
  std::filesystem::path requests() const { return bin / "sd-server.requests.jsonl"; }
};

// Installs the stand-in under `work` (the node's data folder `data`).
inline ImageRuntimeStandin install_image_runtime_standin(const std::filesystem::path& work,
                                                         const std::filesystem::path& data) {
  namespace fs = std::filesystem;
  ImageRuntimeStandin out{.bin = work / "bin", .env = {}};
  fs::create_directories(data / "models");
  { std::ofstream(data / "models" / "sd-turbo-q8.gguf") << "media weights"; }
  fs::resize_file(data / "models" / "sd-turbo-q8.gguf", 4096);
  fs::create_directories(out.bin);
  fs::copy_file(fs::path(SIVO_SOURCE_DIR) / "tests/e2e/fixtures/sd_server_standin.py", out.bin / "sd-server",
                fs::copy_options::overwrite_existing);
  ::chmod((out.bin / "sd-server").c_str(), 0700);
  out.env = {{"SIVO_SD_SERVER_BIN", (out.bin / "sd-server").string()},
             {"SIVO_MEDIA_RUNTIME_PORT", std::to_string(free_port())},
             {"SIVO_MEDIA_RENDER_LOCK", (work / "render.lock").string()}};
  return out;
}

// The node's environment when it has no media runtime at all: the runtime's program is missing.
inline std::map<std::string, std::string> no_image_runtime_env(const std::filesystem::path& work) {
  return {{"SIVO_SD_SERVER_BIN", (work / "no-sd-server").string()},
          {"SIVO_MEDIA_RUNTIME_PORT", std::to_string(free_port())},
          {"SIVO_MEDIA_RENDER_LOCK", (work / "render.lock").string()}};
}

}  // namespace sivo::e2e
