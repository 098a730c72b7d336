// The kernel's memory of what it read: a repeated read of a file that has not changed since is
// answered from memory (charged as no progress), and so is a read of the file the run just
// wrote. A file is "unchanged" while its identity (regular file, size, modification time and a
// fingerprint of its content) is: a rewrite within one timestamp tick that keeps the size still
// shows as a change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace sivo::operator_::kernel {

struct FileIdentity {
  uintmax_t size = 0;
  std::filesystem::file_time_type modified;
  std::string fingerprint;  // of the content; empty for a 0-byte file
  bool operator==(const FileIdentity&) const = default;
};
// None for a missing path, a folder, a symbolic link or a file that cannot be read.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// The part of a file a read asks for: the whole file, or a range of lines.
struct ReadView {
  bool ranged = false;
  uint64_t offset = 0;
  uint64_t limit = 0;
  auto operator<=>(const ReadView&) const = default;
};
// Ranged when offset or limit is given and not 0 (offset 1 and limit 400 when left out).
ReadView read_view_of(const nlohmann::json& args);

class ReadCache {
 public:
  // A read of `path` (as the call gives it) with the view: its answer when the read can be
  // answered from memory, counting the hit; otherwise the read goes ahead, and a stale entry is
  // dropped.
  std::optional<std::string> pre_answer(const std::string& path, const ReadView& view, std::string& log_line);
  // After the read ran: its observation is kept when the file was unchanged across the read.
  void store(const std::string& path, const ReadView& view, const std::optional<FileIdentity>& before,
             const std::string& observation);
  // After an executed call: a call that may change files (any but the read-only tools, and every
  // shell command) empties the cache; a successful
  // write_file becomes the just-written record, any other call but a look clears it.
  void after_call(std::string_view tool, const nlohmann::json& args, bool write_succeeded);
  void start_turn() { hits_this_turn_ = 0; }
  uint32_t hits_this_turn() const { return hits_this_turn_; }

 private:
  struct Entry {
    std::string observation;
    FileIdentity identity;
  };
  std::map<std::pair<std::string, ReadView>, Entry> entries_;
  std::optional<std::pair<std::string, std::optional<FileIdentity>>> last_write_;
  uint32_t hits_this_turn_ = 0;
};

}  // namespace sivo::operator_::kernel
