#include "media/music/revise/project_audit.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::media::music {
namespace {

using nlohmann::json;

json proven_final(const std::string& path, const std::string& master) {
  return json{{"final",
               {{"whole_video_review", {{"ship", true}}},
                {"proof", {{"frame_count", 8}}},
                {"all_quality_gates_passed", true},
                {"path", path},
                {"project_master_path", master}}}};
}

TEST(ProjectAudit, ACompletionStandsOnlyWithTheWholeProofAndItsFile) {
  sivo::testing::TempDir dir;
  const std::string final_file = (dir.path() / "final.mp4").string();
  const std::string master = (dir.path() / "master.mp4").string();
  std::ofstream(final_file) << "mp4";
  std::ofstream(master) << "mp4";

  EXPECT_EQ(completion_verdict(proven_final(final_file, master)), std::nullopt);
  const std::string unproven =
      "Project was marked completed without a passing whole-video review and complete eight-frame proof; it is an "
      "unverified candidate, not a deliverable";
  const struct {
    const char* name;
    const char* where;
    json value;
  } broken[] = {
      {"seven frames", "/final/proof/frame_count", 7},
      {"nine frames", "/final/proof/frame_count", 9},
      {"eight as a float", "/final/proof/frame_count", 8.0},
      {"eight as text", "/final/proof/frame_count", "8"},
      {"no ship", "/final/whole_video_review/ship", false},
      {"ship as text", "/final/whole_video_review/ship", "true"},
      {"a gate failed", "/final/all_quality_gates_passed", false},
  };
  for (const auto& c : broken) {
    json project = proven_final(final_file, master);
    project[json::json_pointer(c.where)] = c.value;
    EXPECT_EQ(completion_verdict(project), unproven) << c.name;
  }
  EXPECT_EQ(completion_verdict(json()), unproven);

  std::filesystem::remove(final_file);
  EXPECT_EQ(completion_verdict(proven_final(final_file, " " + master + " ")),
            "Project was marked completed, but its published final is missing. The archived master remains "
            "recoverable at " +
                master);
  std::filesystem::remove(master);
  EXPECT_EQ(completion_verdict(proven_final(final_file, master)),
            "Project was marked completed, but neither its published final nor archived master exists");
}

TEST(ProjectAudit, AFailedCompletionTakesTheArtifactAndFailsTheProject) {
  MediaJobRecord job;
  job.status = MediaJobStatus::completed;
  job.artifact = MediaArtifact{.filename = "x.mp4"};
  json project;  // no document at all
  fail_unproven_completion(job, project, "gone", 42);
  EXPECT_EQ(job.status, MediaJobStatus::failed);
  EXPECT_EQ(job.phase, "Published artifact is no longer available");
  EXPECT_EQ(job.error, "gone");
  EXPECT_EQ(job.progress, 1.0);
  EXPECT_FALSE(job.artifact.has_value());
  EXPECT_EQ(job.updated_at_ms, 42);
  EXPECT_EQ(project, (json{{"phase", "gone"}, {"status", "failed"}}));

  MediaJobRecord open;
  open.status = MediaJobStatus::generating;
  json claimed{{"status", "completed"}, {"plan", json::object()}};
  EXPECT_TRUE(claims_completion(open, claimed));
  fail_unproven_completion(open, claimed, "unproven", 42);
  EXPECT_EQ(open.status, MediaJobStatus::failed);
  EXPECT_EQ(open.phase, "Generation failed");
  EXPECT_TRUE(claimed.contains("plan"));
  EXPECT_EQ(claimed["status"], "failed");
}

TEST(ProjectAudit, AProductionIsStaleOnlyPastTheWindowWhileItsJobIsOpen) {
  const int64_t window = 7'200'000, now = 10'000'000'000;
  MediaJobRecord job;
  job.status = MediaJobStatus::generating;
  job.updated_at_ms = now - window;
  const json running{{"status", "generating"}};
  EXPECT_FALSE(production_looks_stale(job, running, now, window));  // exactly the window: not yet
  job.updated_at_ms = now - window - 1;
  EXPECT_TRUE(production_looks_stale(job, running, now, window));
  EXPECT_TRUE(production_looks_stale(job, json(), now, window));
  for (const char* ended : {"stopped", "failed", "completed"})
    EXPECT_FALSE(production_looks_stale(job, json{{"status", ended}}, now, window)) << ended;
  job.status = MediaJobStatus::cancelled;
  EXPECT_FALSE(production_looks_stale(job, running, now, window));
  job.status = MediaJobStatus::verifying;
  job.updated_at_ms = now + 5;  // an update in the future counts as now
  EXPECT_FALSE(production_looks_stale(job, running, now, 0));
}

TEST(ProjectAudit, RecoveryKeepsTheAcceptedClipsAndHoldsProgressInItsBand) {
  const struct {
    double before, after;
  } cases[] = {{0.01, 0.06}, {0.995, 0.99}, {0.5, 0.5}};
  for (const auto& c : cases) {
    MediaJobRecord job;
    job.status = MediaJobStatus::generating;
    job.progress = c.before;
    job.error = "old";
    json project{{"status", "generating"}, {"accepted_clips", {{{"shot_index", 0}}, {{"shot_index", 1}}}}};
    mark_production_recovered(job, project, 77);
    EXPECT_EQ(job.progress, c.after);
    EXPECT_EQ(job.status, MediaJobStatus::preparing);
    EXPECT_EQ(job.phase, "Resuming interrupted full-song production from 2 approved clips");
    EXPECT_FALSE(job.error.has_value());
    EXPECT_EQ(project["status"], "queued");
    EXPECT_EQ(project["phase"], "Sivo recovered the interrupted production and is resuming after 2 approved clips");
    EXPECT_EQ(project["recovery"],
              (json{{"accepted_clips_preserved", 2}, {"recovered_at_ms", 77}, {"resumed_automatically", true}}));
    EXPECT_EQ(project["accepted_clips"].size(), 2u);
  }
}

}  // namespace
}  // namespace sivo::media::music
