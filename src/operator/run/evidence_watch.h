// The evidence watch: for each running operator run, the handles it left that can be checked
// again without taking its word (files with their size and fingerprint, command exit codes, HTTP
// answers, fetched pages, passed checks). The final status decision refreshes the file handles and
// refuses "done" when none still holds. A new or changed handle is also written to the run notes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sivo::operator_ {

struct FileHandle {
  std::string path;
  uint64_t size = 0;
  std::string fingerprint;                // the first 16 hex digits of the SHA-256
  std::optional<uint64_t> hashed_prefix;  // set when only the first bytes were hashed
  bool empty_expected = false;
  bool operator==(const FileHandle&) const = default;
};
struct CommandExitHandle {
  std::string command;
  int32_t exit_code = 0;
  bool operator==(const CommandExitHandle&) const = default;
};
struct HttpStatusHandle {
  std::string url;
  uint16_t status = 0;
  bool operator==(const HttpStatusHandle&) const = default;
};
struct FetchedHandle {
  std::string url;
  uint64_t characters = 0;
  bool operator==(const FetchedHandle&) const = default;
};
struct CheckPassedHandle {
  std::string name;
  std::string detail;
  bool operator==(const CheckPassedHandle&) const = default;
};
using ArtifactHandle =
    std::variant<FileHandle, CommandExitHandle, HttpStatusHandle, FetchedHandle, CheckPassedHandle>;

// Files up to 4 MiB are hashed whole; larger ones over their first 4 MiB and their size.
inline constexpr uint64_t kHandleHashLimit = 4ull << 20;

// The file's handle: none for a missing path, a folder or link, an empty or unreadable file.
std::optional<FileHandle> build_file_handle(std::string_view path);
// "<path> exists, <size> bytes, sha256 <fp>[ over the first <n>]", "exit <code> from `<cmd>`", ...
std::string describe_artifact_handle(const ArtifactHandle& handle);

// What the re-check of a run found: empty `refusal` when some handle still holds.
// A run's evidence checked again: a line for each handle that still holds and for each that no
// longer does, and the reason to refuse a completion claim when none holds (empty when one does).
struct HandleRecheck {
  std::string refusal;
  std::vector<std::string> holding;
  std::vector<std::string> lapsed;
};

class EvidenceWatch {
 public:
  static constexpr size_t kSlots = 512;
  explicit EvidenceWatch(size_t slots = kSlots) : slots_(slots) {}

  // A fresh entry for the run; a sealed entry admitted earliest gives up its slot when all are
  // taken. False (with the refusal line logged) when every slot holds an unfinished run.
  bool admit(const std::string& run_id);
  void seal(const std::string& run_id);
  // Registers the handle for the run: nothing for an unknown or sealed run or an identical handle;
  // a file handle replaces the run's handles of the same path. The note text for the run notes
  // ("<description>" or "<path> is now <measure> (was <measure>)"), none when nothing was added.
  std::optional<std::string> refresh(const std::string& run_id, const ArtifactHandle& handle);
  // Nothing when the run has no unsealed entry; else whether any handle still holds.
  std::optional<HandleRecheck> recheck(const std::string& run_id) const;
  bool is_watched(const std::string& run_id) const;

 private:
  struct Entry {
    std::vector<ArtifactHandle> handles;
    uint64_t admission = 0;
    bool sealed = false;
  };
  size_t slots_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  uint64_t next_admission_ = 0;
};

// Measures the file again and registers it, writing a "handle" note to `notes` when the watch
// took something new.
void record_file_handle(EvidenceWatch& watch, const std::string& run_id, std::string_view path,
                        const std::optional<std::filesystem::path>& notes);
// Registers a handle the run produced (a passed check, an HTTP answer, ...), writing a "handle"
// note to `notes` when the watch took something new. Never fails.
void refresh_artifact_handle(EvidenceWatch& watch, const std::string& run_id, const ArtifactHandle& handle,
                             const std::optional<std::filesystem::path>& notes);

}  // namespace sivo::operator_
