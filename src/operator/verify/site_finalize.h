// The checks an operator task ran on its site's pages: one small record per completed check
// (render check, page check, play-test), keyed by the task, so that the end of a run can tell
// which files went through which check, whether it ran at all, and whether a file changed after.
// The store is owned by whoever owns the operator's process-wide state and handed in by reference.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::verify {

inline constexpr std::string_view kBrowserCheck = "browser check";
inline constexpr std::string_view kPageCheck = "page check";
inline constexpr std::string_view kPlayTest = "play-test";

// Nanoseconds since 1970 do not fit 64 bits for all times a file system can hold.
__extension__ typedef unsigned __int128 StampNanos;

struct FileStamp {
  uint64_t size = 0;
  StampNanos modified_nanos = 0;  // since 1970; 0 before 1970 or when unknown
  bool operator==(const FileStamp&) const = default;
};

struct SiteFinalizeRecord {
  std::optional<FileStamp> stamp;  // absent when the file's metadata could not be read
  std::string kind;
  std::string path_key;
  bool ran = false;  // the check gave a verdict (pass or fail)
};

// Back-slashes to slashes, trimmed, ASCII-lower-cased: one key for one file written two ways.
std::string normalized_path_key(std::string_view path);
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
// The store's key of an operator run: its run id folded to 64 bits (FNV-1a), never 0, which stands
// for "outside an operator task".
uint64_t site_finalize_task_key(std::string_view run_id);

class SiteFinalizeStore {
 public:
  static constexpr size_t kRecordsPerTask = 200;
  // Appends one record for the task (0 outside an operator task); a task keeps its newest 200.
  void record(uint64_t task_key, std::string_view kind, const std::filesystem::path& path, bool ran);
  // A copy of the task's records in the order written.
  std::vector<SiteFinalizeRecord> records_for_task(uint64_t task_key) const;
  // Forgets the task's records: its run has ended, and nothing reads them after.
  void drop_task(uint64_t task_key);

 private:
  mutable std::mutex mutex_;
  std::map<uint64_t, std::vector<SiteFinalizeRecord>> records_;
};

// Records for the run `run_id` that `kind` checked `page` as it is now (ran: the check gave a
// verdict); the entry every check of a run's pages records through once the run id is known. A
// node without a store records nothing.
void record_site_finalize_event(SiteFinalizeStore* store, std::string_view run_id, std::string_view kind,
                                const std::filesystem::path& page, bool ran);

}  // namespace sivo::operator_::verify
