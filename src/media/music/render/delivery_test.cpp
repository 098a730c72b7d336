#include "media/music/render/delivery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/testing/temp_dir.h"
#include "media/music/render/testing/render_fixtures.h"
#include "media/ops/media_files.h"
#include "media/ops/media_tool.h"

namespace sivo::media::music {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sivo::testing::TempDir;

TEST(Delivery, UrlAndPhonePreviewSize) {
  EXPECT_EQ(delivery_url("mv-1", "master.mp4"), "/media/music-projects/mv-1/delivery/master.mp4");
  EXPECT_EQ(delivery_url("mv-1", "my master~1.mp4"), "/media/music-projects/mv-1/delivery/my%20master~1.mp4");
  EXPECT_EQ(delivery_url("mv-1", ""), "");
  struct Case {
    uint32_t w, h, pw, ph;
  };
  const Case cases[] = {{1920, 1080, 960, 540}, {1080, 1920, 540, 960}, {640, 360, 640, 360},
                        {1000, 563, 960, 540},  {1000, 565, 960, 542},  {1, 1, 2, 2}};
  for (const Case& c : cases)
    EXPECT_EQ(phone_preview_size(c.w, c.h), std::make_pair(c.pw, c.ph)) << c.w << "x" << c.h;
}

TEST(Delivery, PhonePreviewIsEncodedBesideTheMaster) {
  TempDir dir;
  const fs::path delivery = dir.path() / "delivery";
  fs::create_directories(delivery);
  ASSERT_TRUE(testing::make_clip(delivery / "master.mp4", 1.0, "testsrc2", "640x360"));
  auto preview = encode_phone_preview(delivery, delivery / "master.mp4", 640, 360, "mv-7");
  ASSERT_TRUE(preview) << preview.error().message;
  EXPECT_EQ((*preview)["url"], "/media/music-projects/mv-7/delivery/phone-preview.mp4");
  EXPECT_EQ((*preview)["role"], "low_bandwidth_preview");
  EXPECT_GT((*preview)["size_bytes"].get<uint64_t>(), 0u);
  auto probe = probe_media_with_ffprobe(delivery / "phone-preview.mp4");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->width, 640u);
  EXPECT_EQ(probe->height, 360u);

  // A master that is no video gives the failure text; the caller turns it into a warning.
  std::ofstream(delivery / "broken.mp4") << "not a video";
  auto broken = encode_phone_preview(delivery, delivery / "broken.mp4", 640, 360, "mv-7");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("Phone preview encoding failed: "))
      << broken.error().message;
}

TEST(Delivery, ExportFileNames) {
  const std::pair<json, std::string> cases[] = {
      {{{"delivery_export_filename", "../../Final Cut (v2).MP4"}}, "Final Cut v2.MP4"},
      {{{"delivery_export_filename", "clip.mov"}, {"project_name", "Ünder the Sea!!"}},
       "nder-the-sea-verified-0123456789abcdef.mp4"},
      {{{"delivery_export_filename", "...mp4"}}, "music-video-verified-0123456789abcdef.mp4"},
      {{{"title", 5}}, "music-video-verified-0123456789abcdef.mp4"},
  };
  for (const auto& [request, name] : cases)
    EXPECT_EQ(shared_export_file_name(request, "0123456789abcdefXYZ"), name) << request.dump();
}

class SharedExport : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = dir_.path() / "shares";
    target_ = shared_ / "usb";
    fs::create_directories(target_);
    delivery_ = dir_.path() / "project" / "delivery";
    fs::create_directories(delivery_);
    master_ = delivery_ / "master.mp4";
    std::ofstream(master_) << std::string(200000, 'm');
    env_.set("SIVO_SHARED_MEDIA_ROOTS", " /nowhere/at/all : " + shared_.string());
  }
  Result<std::optional<json>> export_to(const json& request, json candidate = kPassed) {
    return export_verified_master(request, candidate, delivery_, master_, "mv-0123456789abcdef-1", clock_,
                                  env_);
  }
  static inline const json kPassed = {{"whole_video_review", {{"ship", true}}},
                                      {"proof", {{"frame_count", 8}}}};
  static size_t entries(const fs::path& folder) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }
  TempDir dir_;
  fs::path shared_, target_, delivery_, master_;
  MapEnv env_;
  ManualClock clock_;
};

TEST_F(SharedExport, TheVerifiedMasterIsPublishedWholeUnderItsName) {
  // A file already of that name is replaced.
  std::ofstream(target_ / "Final.mp4") << "old";
  auto exported =
      export_to({{"delivery_export_dir", target_.string()}, {"delivery_export_filename", "Final.mp4"}});
  ASSERT_TRUE(exported) << exported.error().message;
  ASSERT_TRUE(*exported);
  const json& record = **exported;
  EXPECT_EQ(record["path"], (target_ / "Final.mp4").string());
  EXPECT_EQ(record["sha256"], *hash_media_artifact_file(master_));
  EXPECT_EQ(*hash_media_artifact_file(target_ / "Final.mp4"), *hash_media_artifact_file(master_));
  EXPECT_EQ(record["size_bytes"], 200000);
  EXPECT_EQ(record["role"], "verified_shared_master");
  EXPECT_EQ(record["source_project_id"], "mv-0123456789abcdef-1");
  EXPECT_EQ(record["published_atomically"], true);
  EXPECT_EQ(record["exported_at"], utc_now_rfc3339(clock_.system_now()));
  // Only the published file is left: no part file stays behind.
  EXPECT_EQ(entries(target_), 1u);

  // The environment names the folder when the request does not.
  env_.set("SIVO_VERIFIED_MEDIA_EXPORT_DIR", target_.string());
  auto by_env = export_to(json::object());
  ASSERT_TRUE(by_env && *by_env) << (by_env ? "none" : by_env.error().message);
  EXPECT_EQ((**by_env)["filename"], "music-video-verified-mv-0123456789abc.mp4");
}

TEST_F(SharedExport, NoFolderNamedMeansNoExport) {
  auto none = export_to(json::object());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto blank = export_to({{"delivery_export_dir", "  "}, {"shared_delivery_dir", target_.string()}});
  ASSERT_TRUE(blank);
  EXPECT_FALSE(*blank);
}

TEST_F(SharedExport, RefusalsLeaveTheFolderUntouched) {
  const fs::path outside = dir_.path() / "home-folder";
  fs::create_directories(outside);
  const fs::path link = shared_ / "link-out";
  fs::create_directory_symlink(outside, link);
  const fs::path link_in = shared_ / "link-in";
  fs::create_directory_symlink(target_, link_in);
  std::ofstream(dir_.path() / "other.mp4") << "other";
  std::ofstream(shared_ / "file.mp4") << "x";
  struct Case {
    json request;
    json candidate;
    std::string error;
  };
  const json dir = {{"delivery_export_dir", target_.string()}};
  const Case cases[] = {
      {dir,
       {{"whole_video_review", {{"ship", false}}}, {"proof", {{"frame_count", 8}}}},
       "Shared delivery requires a passing whole-video review and complete eight-frame proof"},
      {dir,
       {{"whole_video_review", {{"ship", true}}}, {"proof", {{"frame_count", "8"}}}},
       "Shared delivery requires a passing whole-video review and complete eight-frame proof"},
      {{{"delivery_export_dir", outside.string()}},
       kPassed,
       "Shared delivery is restricted to mounted media roots; '" + outside.string() + "' is outside them"},
      // A link is refused whether it leads out of the roots or stays inside them.
      {{{"delivery_export_dir", link.string()}},
       kPassed,
       "The requested shared delivery folder '" + link.string() + "' is a symbolic link"},
      {{{"delivery_export_dir", link_in.string()}},
       kPassed,
       "The requested shared delivery folder '" + link_in.string() + "' is a symbolic link"},
      {{{"delivery_export_dir", (shared_ / "file.mp4").string()}},
       kPassed,
       "The requested shared delivery path '" + (shared_ / "file.mp4").string() + "' is not a folder"},
  };
  for (const Case& c : cases) {
    auto refused = export_to(c.request, c.candidate);
    ASSERT_FALSE(refused) << c.request.dump();
    EXPECT_EQ(refused.error().message, c.error);
  }
  auto missing = export_to({{"delivery_export_dir", (shared_ / "gone").string()}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("The requested shared delivery folder '" +
                                                  (shared_ / "gone").string() + "' is unavailable: "));
  // Only the project's own delivery master may leave.
  auto foreign =
      export_verified_master(dir, kPassed, delivery_, dir_.path() / "other.mp4", "mv-1", clock_, env_);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message,
            "Only this project's archived delivery master may be exported to shared storage");
  EXPECT_EQ(entries(target_), 0u);
  EXPECT_EQ(entries(outside), 0u);
}

}  // namespace
}  // namespace sivo::media::music
