// The live master against real ffmpeg and a real sox song: it grows as shots land, keeps one frame
// size when a clip of another size joins (re-encoded), keeps the earlier master when an update
// fails, and records what happened in the run record; and the accepted-shot entry and edit list.
#include "media/music/gates/live_master.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "media/music/gates/accepted_shot.h"
#include "media/ops/media_tool.h"

namespace sivo::media::music {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sivo::testing::TempDir;

MapEnv master_env() {
  const char* path = std::getenv("PATH");
  return MapEnv{{"PATH", path ? path : "/usr/bin:/bin"}};
}

void make_media(const std::string& program, const std::vector<std::string>& args) {
  auto run = run_command_with_timeout(program, args, std::chrono::seconds(60), master_env());
  ASSERT_TRUE(run && run->ok) << program << ": " << (run ? run->err : run.error().message);
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LiveMaster : public ::testing::Test {
 protected:
  void SetUp() override {
    roots.base = dir.path() / "user";
    roots.local_app_data = dir.path() / "local";
    outputs = media_outputs_dir(roots);
    fs::create_directories(outputs);
    project = *music_video_projects_dir(roots) / "mv_test";
    fs::create_directories(project / "clips");
    song = project / "sources" / "song.wav";
    fs::create_directories(song.parent_path());
    // A 6 s song with a click on every beat.
    make_media("sox", {"-n", "-r", "48000", "-c", "2", song.string(), "synth", "6", "sine", "220", "synth", "6", "square", "amod", "2"});
  }
  fs::path clip(const std::string& name, const std::string& size, const std::string& colour) {
    const fs::path file = project / "clips" / (name + ".mp4");
    make_media("ffmpeg", {"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "color=c=" + colour + ":size=" + size + ":rate=12", "-t", "2", "-pix_fmt", "yuv420p", "-c:v",
                    "libx264", file.string()});
    return file;
  }
  MediaGeometry probe(const fs::path& file) {
    auto geometry = probe_media_with_ffprobe(file, master_env());
    EXPECT_TRUE(geometry) << geometry.error().message;
    return geometry ? *geometry : MediaGeometry{};
  }

  TempDir dir;
  MediaFolderRoots roots;
  fs::path outputs, project, song;
};

TEST_F(LiveMaster, TheMasterGrowsAsShotsLandAndAClipOfAnotherSizeIsReencoded) {
  const MapEnv env = master_env();
  json record = json::object();
  json edit_list = json::array();
  const std::vector<std::tuple<std::string, std::string, std::string>> shots = {
      {"shot_001", "320x180", "red"}, {"shot_002", "320x180", "blue"}, {"shot_003", "160x120", "green"}};
  for (size_t i = 0; i < shots.size(); ++i) {
    const auto& [id, size, colour] = shots[i];
    SCOPED_TRACE(id);
    AcceptedShot accepted;
    accepted.shot_index = static_cast<uint32_t>(i);
    accepted.shot = json{{"shot_id", id}, {"transition", "hard_cut"}, {"duration", 1.5}};
    accepted.archived = clip(id, size, colour);
    accepted.clip = accepted.archived;
    record_accepted_shot(record, edit_list, accepted);
    record_live_master(record, build_live_master(project, edit_list, song, roots, env));
    ASSERT_TRUE(record.contains("live_preview")) << record.dump();
    ASSERT_FALSE(record.contains("live_preview_error")) << record.dump();
    const fs::path master = project / "preview" / "live-master.mp4";
    EXPECT_EQ(record["live_preview"]["path"], master.string());
    EXPECT_DOUBLE_EQ(record["live_preview"]["duration"].get<double>(), 1.5 * static_cast<double>(i + 1));
    EXPECT_EQ(record["live_preview"]["song_locked"], true);
    EXPECT_FALSE(fs::exists(project / "preview" / "live-master.next.mp4"));
    const MediaGeometry geometry = probe(master);
    // The master keeps the first clip's canvas even after the smaller clip joins.
    EXPECT_EQ(geometry.width, 320u);
    EXPECT_EQ(geometry.height, 180u);
    EXPECT_TRUE(geometry.has_audio);
    EXPECT_NEAR(geometry.duration_seconds, 1.5 * static_cast<double>(i + 1), 0.25);
  }
  EXPECT_EQ(record["accepted_clips"].size(), 3u);
  const std::string manifest = read_text(project / "preview" / "live-master.ffconcat");
  EXPECT_TRUE(manifest.starts_with("ffconcat version 1.0\nfile '")) << manifest;
  EXPECT_NE(manifest.find("shot_003.mp4'\noutpoint 1.500000\n"), std::string::npos) << manifest;
}

TEST_F(LiveMaster, AFailedUpdateKeepsTheEarlierMasterAndRecordsWhy) {
  const MapEnv env = master_env();
  log::Capture capture;
  json record = json::object();
  json edit_list = json::array({{{"path", clip("shot_001", "320x180", "red").string()}, {"duration", 1.0}}});
  record_live_master(record, build_live_master(project, edit_list, song, roots, env));
  ASSERT_TRUE(record.contains("live_preview")) << record.dump();
  const json first = record["live_preview"];
  const fs::path master = project / "preview" / "live-master.mp4";
  const auto before = fs::last_write_time(master);

  // A clip that is no video makes ffmpeg fail: the earlier master and its record stay.
  const fs::path broken = project / "clips" / "shot_002.mp4";
  std::ofstream(broken) << "not a video";
  edit_list.push_back({{"path", broken.string()}, {"duration", 1.0}});
  record_live_master(record, build_live_master(project, edit_list, song, roots, env));
  EXPECT_EQ(record["live_preview"], first);
  ASSERT_TRUE(record["live_preview_error"].is_string());
  EXPECT_TRUE(record["live_preview_error"].get<std::string>().starts_with("Could not publish the growing live master: "))
      << record["live_preview_error"];
  EXPECT_EQ(fs::last_write_time(master), before);
  EXPECT_TRUE(
      capture.contains(log::Stream::err, "[MusicVideo] live-master preview update failed: Could not publish"));

  // Without the song, or a segment outside the media folders, no ffmpeg runs.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { fs::remove(song); }, "The live master needs accepted footage and the source song"},
  };
  json outside = json::array({{{"path", "/etc/hostname"}, {"duration", 1.0}}});
  auto refused = build_live_master(project, outside, song, roots, env);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "An accepted live-master segment is unavailable");
  for (const auto& [change, message] : cases) {
    change();
    auto failed = build_live_master(project, edit_list, song, roots, env);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, message);
  }
  EXPECT_EQ(build_live_master(project, json::array(), song, roots, env).error().message,
            "The live master needs accepted footage and the source song");
  EXPECT_EQ(fs::last_write_time(master), before);
}

// The manifest is written to a fresh private file renamed into place: a link planted at its name
// that leads out of the preview folder is refused, never written through, and a name that cannot
// be replaced says why in the system's words.
TEST_F(LiveMaster, TheManifestNeverWritesThroughALinkAndSaysWhyItCannotBeWritten) {
  const json edit_list =
      json::array({{{"path", clip("shot_001", "320x180", "red").string()}, {"duration", 1.0}}});
  const fs::path manifest = project / "preview" / "live-master.ffconcat";
  fs::create_directories(manifest.parent_path());
  const fs::path elsewhere = dir.path() / "elsewhere.txt";
  std::ofstream(elsewhere) << "kept";

  fs::create_symlink(elsewhere, manifest);
  auto outside = build_live_master(project, edit_list, song, roots, master_env());
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().message.starts_with("Could not write live-master manifest: "))
      << outside.error().message;
  EXPECT_EQ(read_text(elsewhere), "kept");

  fs::remove(manifest);
  auto built = build_live_master(project, edit_list, song, roots, master_env());
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_TRUE(read_text(manifest).starts_with("ffconcat version 1.0\n"));
  EXPECT_EQ(fs::status(manifest).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);

  fs::remove(manifest);
  fs::create_directories(manifest / "inside");
  auto refused = build_live_master(project, edit_list, song, roots, master_env());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Could not write live-master manifest: "))
      << refused.error().message;
  EXPECT_TRUE(refused.error().message.ends_with(std::strerror(EISDIR))) << refused.error().message;
}

TEST_F(LiveMaster, ZeroDurationsAddNoOutpointAndQuotesAreEscaped) {
  EXPECT_EQ(concat_list_line("/media/it's/a.mp4"), "file '/media/it'\\''s/a.mp4'\n");
  EXPECT_EQ(concat_list_line("C:\\clips\\a.mp4"), "file 'C:/clips/a.mp4'\n");
  // A folder named it's, inside the media folders, in a master of only zero-length entries.
  fs::create_directories(project / "it's");
  const fs::path quoted = project / "it's" / "a.mp4";
  fs::rename(clip("a", "320x180", "red"), quoted);
  const json edit_list = json::array({{{"path", quoted.string()}, {"duration", 0}}, {{"path", quoted.string()}}});
  auto built = build_live_master(project, edit_list, song, roots, master_env());
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ((*built)["duration"], 0.0);
  const std::string manifest = read_text(project / "preview" / "live-master.ffconcat");
  const std::string line = concat_list_line(fs::canonical(quoted));
  EXPECT_EQ(manifest, "ffconcat version 1.0\n" + line + line);
  EXPECT_NE(line.find("it'\\''s"), std::string::npos);
  // Cut at 0.05 s (a copied stream ends on a packet): far short of the two clips' 4 s.
  EXPECT_LT(probe(project / "preview" / "live-master.mp4").duration_seconds, 1.0);
}

TEST(AcceptedShot, TheEntryCarriesTheEvidenceProvenanceAndThePlansDuration) {
  AcceptedShot a;
  a.shot_index = 2;
  a.shot = json{{"shot_id", "shot_003"}, {"transition", "continuous"}, {"duration", 7.25}, {"lyric", "hold on"}};
  a.clip = "/p/takes/enh_take.mp4";
  a.archived = "/p/clips/shot_003.mp4";
  a.result = json{{"engine", "standin"}, {"path", "/p/takes/take.mp4"}};
  a.motion = json{{"ok", true}};
  a.identity = json{{"ok", true}, {"required", false}};
  a.semantic = json{{"ok", true}, {"visual_match", 0.9}};
  a.score = 0.81;
  a.candidate_target = 2;
  a.project_id = "mv_1";
  a.attempts = json::array({{{"attempt", 1}}, {{"attempt", 2}}});
  const json entry = accepted_clip_entry(a);
  EXPECT_EQ(entry["path"], "/p/takes/enh_take.mp4");
  EXPECT_EQ(entry["project_path"], "/p/clips/shot_003.mp4");
  // A 7.25 s shot stays 7.25 s: the edit is locked to the song, not to a clip-length range.
  EXPECT_EQ(entry["duration"], 7.25);
  EXPECT_TRUE(entry["url"].is_null());
  EXPECT_EQ(entry["engine"], "standin");
  EXPECT_EQ(entry["test_asset"], false);
  EXPECT_EQ(entry["all_quality_gates_passed"], true);
  EXPECT_EQ(entry["provenance"], "sivo_music_video_project");
  EXPECT_EQ(entry["asset_role"], "approved_production_clip");
  EXPECT_EQ(entry["quality_gate_version"], "music-video-mandatory-v2");
  EXPECT_EQ(entry["source_project_id"], "mv_1");
  EXPECT_EQ(entry["attempts"].size(), 2u);
  EXPECT_EQ(entry["lyric"], "hold on");
  EXPECT_TRUE(entry["visual_direction"].is_null());
  EXPECT_EQ(edit_list_entry(a), (json{{"path", "/p/clips/shot_003.mp4"}, {"source_in", 0.0}, {"duration", 7.25}}));

  // A record without the list gets one (else no accepted shot would ever be counted); the per-take
  // keys are cleared.
  json record{{"active_clip_candidate", {{"status", "passed_review"}}}, {"current_clip_attempts", {1, 2}}};
  json edit_list;
  record_accepted_shot(record, edit_list, a);
  record_accepted_shot(record, edit_list, a);
  EXPECT_EQ(record["accepted_clips"].size(), 2u);
  EXPECT_EQ(record["accepted_clips"][1], entry);
  EXPECT_EQ(edit_list.size(), 2u);
  EXPECT_TRUE(record["active_clip_candidate"].is_null());
  EXPECT_EQ(record["current_clip_attempts"], json::array());
  EXPECT_TRUE(record["active_attempt"].is_null());

  // A revision redoes shot 2 of three: the kept clips of shots 1 and 3 are in the list, and the
  // new clip of shot 2 goes between them.
  json revised{{"accepted_clips", {{{"shot_index", 0}}, {{"shot_index", 2}}}}};
  json kept = json::array({{{"path", "/p/clips/shot_001.mp4"}}, {{"path", "/p/clips/shot_003.mp4"}}});
  AcceptedShot redone = a;
  redone.shot_index = 1;
  redone.archived = "/p/clips/shot_002.mp4";
  record_accepted_shot(revised, kept, redone);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0]["path"], "/p/clips/shot_001.mp4");
  EXPECT_EQ(kept[1]["path"], "/p/clips/shot_002.mp4");
  EXPECT_EQ(kept[2]["path"], "/p/clips/shot_003.mp4");
}

}  // namespace
}  // namespace sivo::media::music
