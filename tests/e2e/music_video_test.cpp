// Music-video production through the built node. A native take rendered for a music-video project
// (the request names the project) publishes the runtime's partial renders into that project: the
// preview folder's rendering.webm and the project's generation_preview, for the account that asked,
// while the take itself is delivered as usual.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "node_harness.h"
#include "video_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace video_test;

const std::vector<std::string> kWanModels = {"Wan2.2-TI2V-5B-Q8_0.gguf", "umt5-xxl-encoder-F16.gguf",
                                             "wan2.2_vae.safetensors"};
constexpr const char* kProject = "media_0f1e2d3c4b5a69788796a5b4c3d2e1f0";

std::string sql(const VideoNode& n, const std::string& statement) {
  return command_output("sqlite3 -cmd '.timeout 5000' " + shell_quoted((n.data / "sivora.db").string()) +
                        " " + shell_quoted(statement));
}

json stored_project(const VideoNode& n, int account) {
  const std::string text = sql(n, "SELECT value FROM settings WHERE user_id = " + std::to_string(account) +
                                      " AND key = 'music_video_project_v1::" + kProject + "'");
  return json::parse(text, nullptr, false);
}

TEST(MusicVideo, NativeTakePublishesItsMovingPreviewIntoTheProject) {
  VideoNode n(kWanModels);
  // The project as the create route stores it (the owner's row), with its folder not yet made.
  sql(n, std::string(
             "INSERT INTO settings (user_id, key, value, updated_at) VALUES (1, 'music_video_project_v1::") +
             kProject + "', '{\"job_id\":\"" + kProject + "\",\"status\":\"generating\"}', datetime('now'))");
  ASSERT_EQ(stored_project(n, 1).value("status", ""), "generating");
  n.set_video_mode("preview");
  const json answer = n.video(json{{"prompt", "a neon street at night"},
                                   {"seconds", 1},
                                   {"fps", 8},
                                   {"progress_project_job_id", kProject},
                                   {"progress_shot_id", "shot_2"},
                                   {"progress_attempt", 3}});
  expect_checked_mp4(n, answer, 832, 480, 17.0 / 8.0);

  const fs::path folder = n.work.path() / "share/sivora/projects/music-videos" / kProject;
  const fs::path preview = folder / "preview/rendering.webm";
  ASSERT_TRUE(fs::is_regular_file(preview));
  const json probe = ffprobe(preview);
  EXPECT_NE(probe["format"]["format_name"].get<std::string>().find("webm"), std::string::npos)
      << probe.dump();
  for (const auto& entry : fs::directory_iterator(folder / "preview"))
    EXPECT_EQ(entry.path().filename(), "rendering.webm") << "no step file is left";
  const json project = stored_project(n, 1);
  ASSERT_TRUE(project.is_object());
  EXPECT_EQ(project["status"], "generating") << "the rest of the project is kept";
  const json& shown = project["generation_preview"];
  EXPECT_EQ(shown["path"], preview.string());
  EXPECT_EQ(shown["kind"], "latent_moving_video");
  EXPECT_EQ(shown["shot_id"], "shot_2");
  EXPECT_EQ(shown["attempt"], 3);
  EXPECT_GE(shown["step"].get<int>(), 2) << "the newest of several polls";
  EXPECT_EQ(shown["total_steps"], 8);
  EXPECT_EQ(shown["is_noisy"], true);
  // project.json beside it holds the same document, written whole.
  const json manifest = json::parse(read_file_bytes(folder / "project.json"), nullptr, false);
  EXPECT_EQ(manifest, project);
  // Another account's row of the same id was never written.
  EXPECT_TRUE(sql(n, std::string("SELECT count(*) FROM settings WHERE user_id <> 1 AND key LIKE "
                                 "'music_video_project_v1::%'"))
                  .starts_with("0"));
}

}  // namespace
}  // namespace sivo::e2e
