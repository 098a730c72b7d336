// Carry-over: files an earlier run of the same chat produced in one of the node's scratch folders,
// brought into a code task's folder when the request names them and the folder lacks them, so a
// follow-up ("now fix the scoring in game.py") works on what the last run made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace sivo::operator_ {

inline constexpr size_t kCarryOverNames = 8;
inline constexpr size_t kCarryOverFiles = 5;
inline constexpr uintmax_t kCarryOverMaxBytes = 1'000'000;

// The file names the request names that carry-over may bring (at most kCarryOverNames, first
// appearance kept): 3 to 64 bytes, no folder, a known extension after a stem of ASCII letters,
// digits, '-', '.' and '_'.
std::vector<std::string> carry_over_names(std::string_view core_request);

// The folders an earlier run writes in, as text prefixes of the paths its events list: the
// code-task scratch folders and the artifact folders of the node's private temporary folder.
std::vector<std::string> carry_over_roots(const std::filesystem::path& private_temp_root);

// The newest file the events (oldest first, each with its "payload") list as changed that is named
// `name` (ASCII case ignored), lies under one of `roots` (no "." or ".." step), is a regular file
// and no link, and holds at most kCarryOverMaxBytes.
std::optional<std::filesystem::path> earlier_run_file(const nlohmann::json& events, std::string_view name,
                                                      const std::vector<std::string>& roots);

// Copies, for each name of the request that `build_dir` lacks (at most kCarryOverFiles), the file
// of that name an earlier run of the conversation listed into `build_dir`, with a line for each;
// the names brought. Blocking (the database and the files).
std::vector<std::string> seed_from_earlier_runs(db::Database& db, int64_t conversation_id,
                                                std::string_view core_request,
                                                const std::filesystem::path& build_dir,
                                                const std::vector<std::string>& roots);

}  // namespace sivo::operator_
