// The model the main lane's autostart chooses: the sivo agent's model, else the active one, when a
// file of the model folders answers it; else the default pick over the folders (rank, then size,
// then name), leaving out small files and the one excluded build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/env.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "lanes/lane_supervisor.h"

namespace sivo::lanes {
namespace {

namespace fs = std::filesystem;

struct ModelFolder {
  testing::TempDir dir;
  MapEnv env;
  std::shared_ptr<db::Database> db;

  ModelFolder() {
    fs::create_directories(dir.path() / "models");
    db = *db::Database::open((dir.path() / "sivora.db").string());
  }
  // A file of `mib` MiB in the models folder (sparse: it takes no disk).
  void file(const std::string& name, uint64_t mib) {
    const fs::path p = dir.path() / "models" / name;
    { std::ofstream(p.string()).put('\0'); }
    fs::resize_file(p, mib * 1024 * 1024);
  }
  void remove(const std::string& name) { fs::remove(dir.path() / "models" / name); }
  void set(const char* key, const std::string& value) {
    ASSERT_TRUE(db::upsert_setting(*db, nullptr, kOwnerAccountId, key, value));
  }
  LaneConfig config() {
    LaneConfig c;
    c.data_dir = dir.path();
    c.database = db;
    c.env = &env;
    FolderContext f;
    f.data_dir = dir.path();
    c.folders = f;
    c.detect_gpus = [] { return std::vector<GpuInfo>{}; };
    return c;
  }
};

TEST(AutostartModelChoice, TheDefaultPickGoesByRankThenSizeThenName) {
  ModelFolder folder;
  LaneSupervisor lanes(folder.config());
  EXPECT_FALSE(lanes.pick_default_local_model().has_value()) << "an empty folder picks nothing";

  folder.file("tiny-qwen3.5-9b.gguf", 400);      // under 500 MiB: never picked
  folder.file("Qwen3.5-2B-noQ6K.gguf", 1500);    // the excluded build
  folder.file("notes.txt", 9000);                // not a model file
  EXPECT_FALSE(lanes.pick_default_local_model().has_value());

  folder.file("other-model.gguf", 800);          // rank 10
  folder.file("Qwen3.5-4B-Q4.gguf", 2500);       // rank 2
  folder.file("Qwen3.5-9B-Q8.gguf", 9000);       // rank 0
  folder.file("qwen3.5-9b-q4.gguf", 5500);       // rank 0, smaller
  EXPECT_EQ(lanes.pick_default_local_model(), "qwen3.5-9b-q4.gguf");
  folder.remove("qwen3.5-9b-q4.gguf");
  EXPECT_EQ(lanes.pick_default_local_model(), "Qwen3.5-9B-Q8.gguf");
  folder.remove("Qwen3.5-9B-Q8.gguf");
  EXPECT_EQ(lanes.pick_default_local_model(), "Qwen3.5-4B-Q4.gguf");
  folder.file("gemma-3-4b.gguf", 2500);  // rank 2 as well, same size: the name that sorts first
  EXPECT_EQ(lanes.pick_default_local_model(), "gemma-3-4b.gguf");
}

TEST(AutostartModelChoice, TheAgentsModelThenTheActiveOneWhenAFileAnswersIt) {
  ModelFolder folder;
  folder.file("Qwen3.5-9B-Q4.gguf", 5500);
  folder.file("chosen.gguf", 900);
  LaneSupervisor lanes(folder.config());
  EXPECT_EQ(lanes.choose_autostart_model(), "Qwen3.5-9B-Q4.gguf") << "nothing chosen: the default pick";

  folder.set("active_model", " chosen.gguf ");
  EXPECT_EQ(lanes.choose_autostart_model(), "chosen.gguf") << "the active model, trimmed";

  folder.set("agents", R"([{"id":"sivo","model":"AUTO"}])");
  EXPECT_EQ(lanes.choose_autostart_model(), "chosen.gguf") << "an agent model of auto is none";

  folder.set("agents", R"([{"id":"coder","model":"Qwen3.5-9B-Q4.gguf"},{"id":"sivo","model":"chosen.gguf"}])");
  folder.set("active_model", "Qwen3.5-9B-Q4.gguf");
  EXPECT_EQ(lanes.choose_autostart_model(), "chosen.gguf") << "the sivo agent's model comes first";

  folder.set("agents", R"([{"id":"sivo","model":"gone.gguf"}])");
  folder.set("active_model", "chosen.gguf");
  EXPECT_EQ(lanes.choose_autostart_model(), "Qwen3.5-9B-Q4.gguf")
      << "an agent model without a file does not fall back to the active model";
}

}  // namespace
}  // namespace sivo::lanes
