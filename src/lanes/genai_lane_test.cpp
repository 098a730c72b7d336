// Where the GenAI lane's server and model folder come from: the environment's names when they
// point at a regular executable and a folder holding genai_config.json, else the places next to
// the program and in the models folder; the switch that turns the path off.
#include "lanes/genai_lane.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/env.h"
#include "core/testing/temp_dir.h"

namespace sivo::lanes {
namespace {

namespace fs = std::filesystem;

fs::path genai_executable(const testing::TempDir& dir, const std::string& relative) {
  const fs::path p = dir.write(relative, "#!/bin/sh\nexit 0\n");
  ::chmod(p.c_str(), 0700);
  return p;
}

TEST(GenaiLaunchSearch, EnvironmentThenTheUsualPlaces) {
  testing::TempDir dir;
  const fs::path named = genai_executable(dir, "elsewhere/genai");
  const fs::path beside = genai_executable(dir, "app/binaries/sivo-genai-server");
  dir.write("own-model/genai_config.json", "{}");
  dir.write("data/models/genai/genai_config.json", "{}");
  dir.write("no-config/weights.bin", "x");
  dir.write("not-executable", "x");
  FolderContext folders;
  folders.data_dir = dir.path() / "data";
  folders.executable = dir.path() / "app" / "sivora";

  struct Case {
    std::map<std::string, std::string> env;
    std::optional<fs::path> server;
    std::optional<fs::path> model;
  };
  const Case cases[] = {
      {{}, beside, dir.path() / "data/models/genai"},
      {{{"SIVO_GENAI_SERVER", named.string()}, {"SIVO_GENAI_MODEL", (dir.path() / "own-model").string()}},
       named, dir.path() / "own-model"},
      // A missing file, a folder or a file we may not run is never started.
      {{{"SIVO_GENAI_SERVER", (dir.path() / "missing").string()}}, beside, dir.path() / "data/models/genai"},
      {{{"SIVO_GENAI_SERVER", (dir.path() / "elsewhere").string()}}, beside, dir.path() / "data/models/genai"},
      {{{"SIVO_GENAI_SERVER", (dir.path() / "not-executable").string()}}, beside, dir.path() / "data/models/genai"},
      {{{"SIVO_GENAI_MODEL", (dir.path() / "no-config").string()}}, beside, dir.path() / "data/models/genai"},
      {{{"SIVO_DISABLE_GENAI", ""}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    MapEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    const auto found = find_genai_launch(env, folders);
    ASSERT_EQ(found.has_value(), c.server.has_value()) << (c.env.empty() ? "" : c.env.begin()->first);
    if (!found) continue;
    EXPECT_EQ(found->server, *c.server);
    EXPECT_EQ(found->model_dir, *c.model);
    EXPECT_EQ(found->args(18097), (std::vector<std::string>{c.model->string(), "18097"}));
  }

  // A server but no model folder: nothing to start.
  fs::remove_all(dir.path() / "data/models/genai");
  MapEnv env;
  EXPECT_FALSE(find_genai_launch(env, folders));
}

}  // namespace
}  // namespace sivo::lanes
