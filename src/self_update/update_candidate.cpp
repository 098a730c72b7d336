#include "self_update/update_candidate.h"

#include <sys/stat.h>
#include <deque>
#include <mutex>
#include <unistd.h>

#include "core/text.h"
#include "core/whole_file.h"
#include "server/self_update_receipt.h"

namespace sivo::self_update {

namespace fs = std::filesystem;

uint64_t self_update_idle_window_secs(const Env& env) {
  return static_cast<uint64_t>(env::clamped_int(env, "SIVO_SELF_UPDATE_IDLE_SECS", 600, 1, 86400));
}

namespace {

// A plain file of ours that neither group nor others may write, seen without following a link.
bool ours_and_private(const fs::path& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string_view hold_reason_json(HoldReason reason) {
  switch (reason) {
    case HoldReason::no_candidate: return "no_candidate";
    case HoldReason::already_running: return "already_running";
    case HoldReason::running_build_unknown: return "running_build_unknown";
    case HoldReason::candidate_too_small: return "candidate_too_small";
    case HoldReason::work_in_flight: return "work_in_flight";
    case HoldReason::someone_is_here: return "someone_is_here";
    case HoldReason::not_enabled: return "not_enabled";
  }
  return "no_candidate";
}

std::string_view hold_reason_name(HoldReason reason) {
  switch (reason) {
    case HoldReason::no_candidate: return "NoCandidate";
    case HoldReason::already_running: return "AlreadyRunning";
    case HoldReason::running_build_unknown: return "RunningBuildUnknown";
    case HoldReason::candidate_too_small: return "CandidateTooSmall";
    case HoldReason::work_in_flight: return "WorkInFlight";
    case HoldReason::someone_is_here: return "SomeoneIsHere";
    case HoldReason::not_enabled: return "NotEnabled";
  }
  return "NoCandidate";
}

std::vector<fs::path> list_update_search_dirs(const fs::path& executable, std::string_view watch_dirs) {
  std::vector<fs::path> out;
  if (executable.has_parent_path()) out.push_back(executable.parent_path() / "updates");
  size_t start = 0;
  while (start <= watch_dirs.size()) {
    size_t end = watch_dirs.find_first_of(";,", start);
    if (end == std::string_view::npos) end = watch_dirs.size();
    const std::string_view piece = text::trim(watch_dirs.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(std::string(piece));
    start = end + 1;
  }
  return out;
}

std::optional<CandidateBuild> find_update_candidate(const std::vector<fs::path>& folders, const std::string& name) {
  std::optional<std::pair<fs::path, int64_t>> best;
  for (const fs::path& folder : folders) {
    const fs::path file = folder / name;
    struct stat st {};
    if (!ours_and_private(file, st)) continue;
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    if (!best || mtime > best->second) best = {file, mtime};
  }
  if (!best) return std::nullopt;
  struct stat st {};
  if (!ours_and_private(best->first, st)) return std::nullopt;
  CandidateBuild c;
  c.path = best->first;
  c.size_bytes = static_cast<uint64_t>(st.st_size);
  fs::path side = best->first;
  side.replace_extension("commit");
  // The sidecar is read as text: bytes that are not UTF-8 name no commit.
  if (auto text = read_whole_file(side); text && text::is_valid_utf8(*text)) {
    const std::string commit(text::trim(*text));
    if (!commit.empty() && commit.size() <= 64) c.commit = commit;
  }
  auto fingerprint = cached_file_fingerprint(c.path);
  if (!fingerprint) return std::nullopt;
  c.fingerprint = *fingerprint;
  return c;
}

UpdateDecision decide_self_update(const std::optional<CandidateBuild>& candidate, const SelfUpdateConditions& s) {
  if (!candidate) return HoldReason::no_candidate;
  if (!s.enabled) return HoldReason::not_enabled;
  if (candidate->size_bytes < kMinimumBuildBytes) return HoldReason::candidate_too_small;
  if (!s.running_fingerprint) return HoldReason::running_build_unknown;
  if (*s.running_fingerprint == candidate->fingerprint) return HoldReason::already_running;
  if (s.work_in_flight) return HoldReason::work_in_flight;
  if (!s.someone_is_here && s.idle_seconds >= s.idle_window_secs) return *candidate;
  return HoldReason::someone_is_here;
}

namespace {

struct FingerprintEntry {
  std::string path;
  int64_t mtime_s = 0;
  uint64_t size = 0;
  std::string fingerprint;
};

constexpr size_t kFingerprintCacheEntries = 8;
std::mutex g_fingerprints_mutex;
std::deque<FingerprintEntry> g_fingerprints;  // oldest first

}  // namespace

std::optional<std::string> cached_file_fingerprint(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  const int64_t mtime_s = static_cast<int64_t>(st.st_mtim.tv_sec);
  if (mtime_s < 0) return server::file_fingerprint(file);
  const std::string key = file.string();
  const auto size = static_cast<uint64_t>(st.st_size);
  {
    std::lock_guard lock(g_fingerprints_mutex);
    for (const FingerprintEntry& e : g_fingerprints)
      if (e.path == key && e.mtime_s == mtime_s && e.size == size) return e.fingerprint;
  }
  // Hashed outside the lock: a build of tens of megabytes must not hold up the other callers.
  std::optional<std::string> fingerprint = server::file_fingerprint(file);
  if (!fingerprint) return std::nullopt;
  std::lock_guard lock(g_fingerprints_mutex);
  std::erase_if(g_fingerprints, [&key](const FingerprintEntry& e) { return e.path == key; });
  if (g_fingerprints.size() >= kFingerprintCacheEntries) g_fingerprints.pop_front();
  g_fingerprints.push_back({key, mtime_s, size, *fingerprint});
  return fingerprint;
}

bool self_update_switch_on(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string v = text::ascii_lower(text::trim(*value));
  return v == "1" || v == "true" || v == "on" || v == "yes";
}

}  // namespace sivo::self_update
