// The staged build's search and the install decision on real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "server/self_update_receipt.h"
#include "self_update/update_candidate.h"

namespace sivo::self_update {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text, int mode = 0755, time_t mtime = 1000) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
  const struct utimbuf times{mtime, mtime};
  ::utime(p.c_str(), &times);
}

TEST(UpdateCandidate, TheNewestPrivateFileOfTheNameWinsAndTheEarlierFolderWinsATie) {
  sivo::testing::TempDir dir;
  const fs::path exe = dir.path() / "bin" / "sivora";
  EXPECT_EQ(list_update_search_dirs(exe, " /a/b; ,/c "),
            (std::vector<fs::path>{dir.path() / "bin" / "updates", "/a/b", "/c"}));
  const fs::path updates = dir.path() / "bin" / "updates", drop = dir.path() / "drop";
  const std::vector<fs::path> folders = {updates, drop};
  EXPECT_FALSE(find_update_candidate(folders, "sivora"));
  write(updates / "sivora", "one", 0755, 1000);
  write(drop / "sivora", "two", 0755, 1000);
  EXPECT_EQ(find_update_candidate(folders, "sivora")->path, updates / "sivora");
  write(drop / "sivora", "two", 0755, 2000);
  auto newer = find_update_candidate(folders, "sivora");
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->path, drop / "sivora");
  EXPECT_EQ(newer->fingerprint, server::file_fingerprint(drop / "sivora").value());
  EXPECT_EQ(newer->size_bytes, 3u);
  write(drop / "sivora.commit", std::string(65, 'c'));
  EXPECT_FALSE(find_update_candidate(folders, "sivora")->commit);
  write(drop / "sivora.commit", " " + std::string(64, 'c') + "\n");
  EXPECT_EQ(find_update_candidate(folders, "sivora")->commit, std::string(64, 'c'));
  write(drop / "sivora.commit", "ab\xff\xfe" "cd");
  EXPECT_FALSE(find_update_candidate(folders, "sivora")->commit) << "a sidecar that is not text names no commit";
  // A file others may write is nobody's build to install.
  ::chmod((drop / "sivora").c_str(), 0777);
  EXPECT_EQ(find_update_candidate(folders, "sivora")->path, updates / "sivora");
}

TEST(UpdateCandidate, TheDecisionHoldsForTheFirstReasonThatApplies) {
  const CandidateBuild build{"/u/sivora", "aaaa", std::nullopt, kMinimumBuildBytes};
  SelfUpdateConditions ready{.running_fingerprint = "bbbb", .enabled = true};
  struct Case {
    const char* name;
    std::optional<CandidateBuild> candidate;
    SelfUpdateConditions s;
    std::optional<HoldReason> hold;  // none: ready
  };
  CandidateBuild small = build;
  small.size_bytes = kMinimumBuildBytes - 1;
  auto with = [&](auto change) {
    SelfUpdateConditions s = ready;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"nothing staged", std::nullopt, ready, HoldReason::no_candidate},
      {"switched off", build, with([](auto& s) { s.enabled = false; }), HoldReason::not_enabled},
      {"too small", small, ready, HoldReason::candidate_too_small},
      {"running unknown", build, with([](auto& s) { s.running_fingerprint.reset(); }), HoldReason::running_build_unknown},
      {"already running", build, with([](auto& s) { s.running_fingerprint = "aaaa"; }), HoldReason::already_running},
      {"work in flight", build, with([](auto& s) { s.work_in_flight = true; }), HoldReason::work_in_flight},
      {"idle 599 s", build, with([](auto& s) { s.idle_seconds = 599; }), HoldReason::someone_is_here},
      {"present", build, with([](auto& s) { s.someone_is_here = true; }), HoldReason::someone_is_here},
      {"idle 600 s", build, with([](auto& s) { s.idle_seconds = 600; }), std::nullopt},
  };
  for (const Case& c : cases) {
    const UpdateDecision d = decide_self_update(c.candidate, c.s);
    if (c.hold) {
      ASSERT_TRUE(std::holds_alternative<HoldReason>(d)) << c.name;
      EXPECT_EQ(std::get<HoldReason>(d), *c.hold) << c.name;
    } else {
      EXPECT_TRUE(std::holds_alternative<CandidateBuild>(d)) << c.name;
    }
  }
  EXPECT_EQ(hold_reason_name(HoldReason::work_in_flight), "WorkInFlight");
  EXPECT_EQ(hold_reason_json(HoldReason::work_in_flight), "work_in_flight");
  EXPECT_EQ(hold_reason_json(HoldReason::candidate_too_small), "candidate_too_small");
}

TEST(UpdateCandidate, TheSwitchIsOnOnlyWhenTheOwnerSaidSo) {
  EXPECT_FALSE(self_update_switch_on(std::nullopt));
  for (const char* on : {"1", " ON ", "true", "yes"}) EXPECT_TRUE(self_update_switch_on(std::string(on))) << on;
  for (const char* off : {"", "0", "off", "disabled", "no"}) EXPECT_FALSE(self_update_switch_on(std::string(off))) << off;
}

TEST(UpdateCandidate, TheFingerprintCacheHashesAFileAgainOnlyWhenItChanged) {
  sivo::testing::TempDir dir;
  const fs::path file = dir.path() / "sivora";
  write(file, "first build", 0755, 5000);
  const std::string first = cached_file_fingerprint(file).value();
  EXPECT_EQ(first, server::file_fingerprint(file).value());
  EXPECT_EQ(first.size(), 16u) << "one fingerprint form: the 16-digit prefix";
  // Same size and second: the cached value stands (the bytes changed behind the cache's back).
  write(file, "other build", 0755, 5000);
  EXPECT_EQ(cached_file_fingerprint(file), first);
  // A new second, or a new size, is a new file to hash.
  write(file, "other build", 0755, 5001);
  const std::string second = cached_file_fingerprint(file).value();
  EXPECT_NE(second, first);
  EXPECT_EQ(second, server::file_fingerprint(file).value());
  write(file, "other build!", 0755, 5001);
  EXPECT_EQ(cached_file_fingerprint(file), server::file_fingerprint(file));
  // Eight other files push this one out: its stale bytes are then read afresh.
  write(file, "third build!", 0755, 5001);
  for (int i = 0; i < 8; ++i) {
    const fs::path other = dir.path() / ("f" + std::to_string(i));
    write(other, "file " + std::to_string(i));
    EXPECT_EQ(cached_file_fingerprint(other), server::file_fingerprint(other));
  }
  EXPECT_EQ(cached_file_fingerprint(file), server::file_fingerprint(file));
  EXPECT_FALSE(cached_file_fingerprint(dir.path() / "missing"));
}

}  // namespace
}  // namespace sivo::self_update
