#include "media/music/project/music_project.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "db/settings_store.h"

namespace sivo::media::music {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sivo::testing::TempDir;

constexpr const char* kId = "media_0123456789abcdef0123456789abcdef";

struct StoreFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<db::Database> db = db::Database::open((dir.path() / "sivora.db").string()).value();
  MediaFolderRoots roots{dir.path() / "share", dir.path() / "local"};
  fs::path projects = dir.path() / "local" / "sivora" / "projects" / "music-videos";

  std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(StoreFixture, SaveWritesRowFolderSectionsAndSortedManifest) {
  const json doc{{"status", "queued"},
                 {"job_id", kId},
                 {"accepted_clips", json::array()},
                 {"plan", {{"shots", json::array({{{"shot_id", "shot_1"}}})}}}};
  save_music_video_project(*db, roots, 1, kId, doc);
  const fs::path folder = projects / kId;
  for (const char* section : {"sources", "takes", "clips", "preview", "review", "delivery"})
    EXPECT_TRUE(fs::is_directory(folder / section)) << section;
  EXPECT_EQ(load_music_video_project(*db, 1, kId), doc);
  const std::string manifest = read_file(folder / "project.json");
  // Pretty-printed, members in key order.
  EXPECT_NE(manifest.find("\n  \"accepted_clips\""), std::string::npos) << manifest;
  const size_t clips = manifest.find("\"accepted_clips\""), job = manifest.find("\"job_id\""),
               status = manifest.find("\"status\"");
  EXPECT_LT(clips, job);
  EXPECT_LT(job, status);
  // No temporary file is left beside the manifest.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 7u);
}

TEST_F(StoreFixture, IdsThatMayNotNameAFolderKeepOnlyTheRow) {
  struct Case {
    std::string id;
    bool folder;
  };
  const Case cases[] = {{kId, true},           {"media_abc-def", false}, {"", false},
                        {"../media_x", false}, {"media_ü", false},       {"A_b_9", true}};
  for (const Case& c : cases) {
    EXPECT_EQ(music_video_project_dir(roots, c.id).has_value(), c.folder) << c.id;
    if (c.id.empty()) continue;
    save_music_video_project(*db, roots, 1, c.id, json{{"job_id", c.id}});
    EXPECT_EQ(load_music_video_project(*db, 1, c.id), (json{{"job_id", c.id}})) << c.id;
  }
  EXPECT_FALSE(fs::exists(projects / "media_abc-def"));
  EXPECT_FALSE(fs::exists(dir.path() / "local" / "sivora" / "projects" / "media_x"));
  // Without a local data folder no project has a folder.
  EXPECT_FALSE(music_video_project_dir(MediaFolderRoots{dir.path(), std::nullopt}, kId));
}

TEST_F(StoreFixture, RowsAreTheCreatingAccountsAndInvalidJsonLoadsAsNothing) {
  save_music_video_project(*db, roots, 2, kId, json{{"owner", 2}});
  EXPECT_EQ(load_music_video_project(*db, 2, kId), (json{{"owner", 2}}));
  EXPECT_FALSE(load_music_video_project(*db, 3, kId));
  const std::string key = std::string(kMusicProjectKeyPrefix) + kId;
  for (const char* text : {"{", "{} x", "{\"a\":1}}"}) {
    ASSERT_TRUE(db::upsert_setting(*db, nullptr, 4, key, text));
    const MusicProjectRead read = read_music_video_project(*db, 4, kId);
    EXPECT_TRUE(read.unreadable()) << text;
    EXPECT_FALSE(load_music_video_project(*db, 4, kId)) << text;
  }
  EXPECT_FALSE(read_music_video_project(*db, 5, kId).row_present);
}

TEST_F(StoreFixture, ManifestWriteFailureIsLoggedAndTheRowStillWritten) {
  // A folder in place of project.json makes the replace fail.
  fs::create_directories(projects / kId / "project.json" / "x");
  log::Capture capture;
  save_music_video_project(*db, roots, 1, kId, json{{"v", 1}});
  EXPECT_EQ(load_music_video_project(*db, 1, kId), (json{{"v", 1}}));
  EXPECT_TRUE(capture.contains(log::Stream::err,
                               std::string("[MusicVideo] could not write project manifest ") + kId + ": "));
}

TEST_F(StoreFixture, UpdatesUnderTheLockLoseNothingAndNeverOverwriteAnUnreadableRow) {
  MusicProjectLocks locks;
  save_music_video_project(*db, roots, 1, kId, json{{"count", 0}});
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(update_music_video_project(*db, roots, locks, 1, kId, [](json& doc) {
          doc["count"] = doc.value("count", 0) + 1;
          return true;
        }));
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(load_music_video_project(*db, 1, kId)->value("count", 0), 40);
  EXPECT_NE(read_file(projects / kId / "project.json").find("\"count\": 40"), std::string::npos);

  const std::string key = std::string(kMusicProjectKeyPrefix) + kId;
  ASSERT_TRUE(db::upsert_setting(*db, nullptr, 1, key, "{"));
  auto refused = update_music_video_project(*db, roots, locks, 1, kId, [](json& doc) {
    doc["x"] = 1;
    return true;
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, std::string("music-video project ") + kId + " is unavailable");
  EXPECT_EQ(db::read_setting_row(*db, 1, key), "{");
}

TEST(MusicProjectShots, ShotsOfPlan) {
  EXPECT_FALSE(shots_of_plan(json{{"job_id", "x"}}));
  EXPECT_FALSE(shots_of_plan(json{{"plan", {{"duration_seconds", 6}}}}));
  EXPECT_FALSE(shots_of_plan(json{{"plan", "text"}}));
  EXPECT_FALSE(shots_of_plan(json{{"plan", {{"shots", {{"a", 1}}}}}}));
  EXPECT_EQ(shots_of_plan(json{{"plan", {{"shots", json::array()}}}}), json::array());
  const json shots = json::array({{{"shot_id", "shot_1"}}, {{"shot_id", "shot_2"}}});
  EXPECT_EQ(shots_of_plan(json{{"plan", {{"shots", shots}}}}), shots);
}

TEST(MusicProjectManifest, StorageManifestOfValidAndInvalidIds) {
  TempDir dir;
  const MediaFolderRoots roots{dir.path() / "data", dir.path() / "local"};
  const json manifest = media_project_storage_manifest(roots, kId);
  const std::string root = (dir.path() / "local" / "sivora" / "projects" / "music-videos" / kId).string();
  EXPECT_EQ(manifest["schema"], "sivo.media_project_storage.v1");
  EXPECT_EQ(manifest["root"], root);
  EXPECT_EQ(manifest["reusable_sections"], json::array({"sources", "clips"}));
  EXPECT_EQ(manifest["delete_scope"],
            "Delete this project root to remove this project without touching other projects.");
  EXPECT_EQ(manifest["publication_rule"],
            "Only delivery assets with a passed whole-video review are published or exported.");
  ASSERT_EQ(manifest["sections"].size(), 6u);
  const json& review = manifest["sections"][4];
  EXPECT_EQ(review, (json{{"name", "review"},
                          {"path", root + "/review"},
                          {"lifecycle", "audit"},
                          {"purpose", "whole-work proof and machine-readable critic receipts"}}));
  EXPECT_EQ(manifest["sections"][5]["lifecycle"], "published");

  const json invalid = media_project_storage_manifest(roots, "media-1");
  EXPECT_EQ(invalid["root"], "");
  std::vector<std::string> paths;
  for (const json& s : invalid["sections"]) paths.push_back(s["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"sources", "takes", "clips", "preview", "review", "delivery"}));
}

}  // namespace
}  // namespace sivo::media::music
