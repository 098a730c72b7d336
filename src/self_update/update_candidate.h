// Finding a newer build staged beside the running program (or in the owner's watch folders) and
// deciding whether it may be installed now: it differs from the running build, is large enough to
// be a real build, no operator work runs and nobody has used the program for the idle window.
// Fingerprints are one form throughout (server::file_fingerprint's), so a staged build equal to
// the running one is never installed again. Only files of ours that nobody else may write are
// candidates; the install verifies the signature of whatever it is handed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/env.h"

namespace sivo::self_update {

inline constexpr uint64_t kMinimumBuildBytes = 20971520;
// The program's own version, as the status answer names it.
inline constexpr std::string_view kAppVersion = "1.3.6";

struct CandidateBuild {
  std::filesystem::path path;
  std::string fingerprint;
  std::optional<std::string> commit;
  uint64_t size_bytes = 0;
};

// SIVO_SELF_UPDATE_IDLE_SECS: how long nobody must have used the program before a staged build
// installs itself.
uint64_t self_update_idle_window_secs(const Env& env);

struct SelfUpdateConditions {
  std::optional<std::string> running_fingerprint;
  uint64_t idle_seconds = UINT64_MAX;  // the largest value: nobody was seen
  uint64_t idle_window_secs = 600;
  bool someone_is_here = false;
  bool work_in_flight = false;
  bool enabled = false;
};

enum class HoldReason { no_candidate, already_running, running_build_unknown, candidate_too_small, work_in_flight,
                        someone_is_here, not_enabled };
// "NoCandidate", "AlreadyRunning", ...
std::string_view hold_reason_name(HoldReason reason);
// "no_candidate", "already_running", ...: the names the routes answer with.
std::string_view hold_reason_json(HoldReason reason);

using UpdateDecision = std::variant<CandidateBuild, HoldReason>;

// The "updates" folder beside the executable, then each piece of the watch-folder text (split at
// ";" and ",", trimmed, empty pieces skipped).
std::vector<std::filesystem::path> list_update_search_dirs(const std::filesystem::path& executable,
                                                           std::string_view watch_dirs);
// The newest file named `name` in the folders (the earlier folder wins a tie), with its commit
// side file ("<name without extension>.commit", at most 64 bytes); none when no usable file.
std::optional<CandidateBuild> find_update_candidate(const std::vector<std::filesystem::path>& folders,
                                                    const std::string& name);
UpdateDecision decide_self_update(const std::optional<CandidateBuild>& candidate, const SelfUpdateConditions& s);

// The file's fingerprint (server::file_fingerprint's form) through the process's cache of eight
// files: a file is hashed again only when its path, modification second or size changed. A file
// without a usable modification time is hashed without the cache; none when it cannot be read.
std::optional<std::string> cached_file_fingerprint(const std::filesystem::path& file);

// The owner's `self_update_enabled` value: on only for an explicit on word ("1", "true", "on",
// "yes"); unset or anything else is off.
bool self_update_switch_on(const std::optional<std::string>& value);

}  // namespace sivo::self_update
