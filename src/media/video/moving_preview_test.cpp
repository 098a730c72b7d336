#include "media/video/moving_preview.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/base64.h"
#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sivo::testing::TempDir;

constexpr const char* kProject = "media_00112233445566778899aabbccddeeff";

struct PreviewFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<db::Database> db = db::Database::open((dir.path() / "sivora.db").string()).value();
  MediaFolderRoots roots{dir.path() / "share", dir.path() / "local"};
  music::MusicProjectLocks locks;
  MovingPreviewTarget target{*db, roots, locks, 2};
  fs::path preview_dir = dir.path() / "local/sivora/projects/music-videos" / kProject / "preview";

  PreviewFixture() {
    music::save_music_video_project(*db, roots, 2, kProject, json{{"status", "generating"}});
  }

  static json poll(json step, size_t bytes, char fill = 'a') {
    json preview{{"b64_json", "data:video/webm;base64," + base64_encode(std::string(bytes, fill))},
                 {"frame_count", 9},
                 {"fps", 16}};
    if (!step.is_null()) preview["step"] = step;
    return json{{"status", "running"}, {"preview", preview}};
  }
  json stored_preview() {
    return music::load_music_video_project(*db, 2, kProject)->value("generation_preview", json());
  }
  std::string published() {
    std::ifstream in(preview_dir / "rendering.webm", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(PreviewFixture, NewerStepsReplaceTheFileAndTheRecordOlderOnesDoNot) {
  const json request{{"progress_project_job_id", std::string(" ") + kProject + " "},
                     {"progress_shot_id", "shot_2"},
                     {"progress_attempt", 1},
                     {"steps", 30}};
  // No earlier preview: step 0 (here, an absent step) is taken.
  EXPECT_EQ(publish_native_moving_preview(target, request, poll(nullptr, 64), "job-1"), std::nullopt);
  json first = stored_preview();
  EXPECT_EQ(first["step"], 0);
  EXPECT_EQ(published(), std::string(64, 'a'));
  EXPECT_EQ(first["path"], (preview_dir / "rendering.webm").string());
  EXPECT_EQ(first["project_path"], first["path"]);
  EXPECT_EQ(first["kind"], "latent_moving_video");
  EXPECT_EQ(first["approved"], false);
  EXPECT_EQ(first["continuous"], true);
  EXPECT_EQ(first["shot_id"], "shot_2");
  EXPECT_EQ(first["attempt"], 1);
  EXPECT_EQ(first["total_steps"], 30) << "the request's steps win over the preview's";
  EXPECT_EQ(first["frame_count"], 9);
  EXPECT_EQ(first["is_noisy"], true);
  // The same step, or an older one, changes nothing.
  EXPECT_EQ(publish_native_moving_preview(target, request, poll(0, 80, 'b'), "job-1"), std::nullopt);
  EXPECT_EQ(published(), std::string(64, 'a'));
  EXPECT_EQ(stored_preview(), first);
  // A newer one replaces both; nothing else of the project is touched, and no step file is left.
  EXPECT_EQ(publish_native_moving_preview(target, request, poll(5, 70, 'c'), "job-1"), std::nullopt);
  EXPECT_EQ(published(), std::string(70, 'c'));
  EXPECT_EQ(stored_preview()["step"], 5);
  EXPECT_EQ(music::load_music_video_project(*db, 2, kProject)->value("status", ""), "generating");
  EXPECT_FALSE(fs::exists(preview_dir / ".rendering-step-5.webm"));
}

TEST_F(PreviewFixture, RefusalsAreLoggedAndLeaveTheProjectAlone) {
  const json request{{"progress_project_job_id", kProject}};
  struct Case {
    json request;
    json poll;
    std::string why;  // empty: silently nothing to do
  };
  const Case cases[] = {
      {json::object(), poll(1, 64), ""},
      {json{{"progress_project_job_id", "  "}}, poll(1, 64), ""},
      {request, json{{"status", "running"}}, ""},
      {request, json{{"preview", {{"step", 1}, {"b64_json", ""}}}}, ""},
      {request, poll(1, 63), "native moving preview contained only 63 bytes"},
      {request, json{{"preview", {{"step", 1}, {"b64_json", "!!!"}}}},
       "native moving preview was not valid base64: "},
      {json{{"progress_project_job_id", "media_missing"}}, poll(1, 64),
       "music-video project media_missing is unavailable"},
  };
  for (const Case& c : cases) {
    log::Capture capture;
    auto why = publish_native_moving_preview(target, c.request, c.poll, "job-7");
    if (c.why.empty()) {
      EXPECT_FALSE(why) << c.poll.dump();
      EXPECT_TRUE(capture.lines().empty());
    } else {
      ASSERT_TRUE(why) << c.why;
      EXPECT_TRUE(why->starts_with(c.why)) << *why;
      EXPECT_TRUE(capture.contains(
          log::Stream::err, "[MusicVideo] could not publish native moving preview for job-7: " + c.why));
    }
    EXPECT_TRUE(stored_preview().is_null());
  }
  EXPECT_FALSE(fs::exists(preview_dir / "rendering.webm"));
  // Another account's project of the same id is not this account's.
  MovingPreviewTarget other{*db, roots, locks, 3};
  EXPECT_TRUE(publish_native_moving_preview(other, request, poll(1, 64), "job-7"));
}

}  // namespace
}  // namespace sivo::media
