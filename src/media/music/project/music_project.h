// The music-video project store: one JSON document per project (the project id is the id of the
// media job that produces it), kept as the settings row "music_video_project_v1::<id>" of the
// account that made it (the copy that is read back) and as a pretty-printed `project.json` in the
// project's own folder beside its six media sections. Objects are written with their keys in
// ascending order (nlohmann::json sorts them). `project.json` is replaced through a temporary file
// and a rename, so a reader never sees half a document. Writers that change a stored project
// while a production run may be saving it too take the project's write lock
// (`update_music_video_project`), so neither undoes the other.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/keyed_locks.h"
#include "core/result.h"
#include "core/user_folders.h"

namespace sivo::db {
class Database;
}

namespace sivo::media::music {

inline constexpr std::string_view kMusicProjectKeyPrefix = "music_video_project_v1::";
inline constexpr std::string_view kMusicProjectRunSchema = "sivo.music_video_project.run.v1";
inline constexpr std::string_view kMusicProjectPlanSchema = "sivo.music_video_project.v1";

// The six folders of a project, in the order they are made.
inline constexpr std::array<std::string_view, 6> kMusicProjectSections{"sources", "takes",  "clips",
                                                                       "preview", "review", "delivery"};

// One write lock per project id, held (on a blocking thread) while a stored project is read,
// changed and written back. The node's media state owns the one table.
using MusicProjectLocks = KeyedLocks<std::string>;

// True for an id that may name a folder: not empty, ASCII letters, digits and underscores only.
bool is_valid_music_project_folder_name(std::string_view id);

// <local data>/sivora/projects/music-videos/<id>; nothing for an id that may not name a folder or
// when the local data folder is unknown. Touches no file.
std::optional<std::filesystem::path> music_video_project_dir(const MediaFolderRoots& roots, std::string_view id);

// Makes the project folder (with its parents) and its six sections; the folder, or why not.
Result<std::filesystem::path> ensure_music_video_project_dirs(const MediaFolderRoots& roots, std::string_view id);

// What the settings row of a project holds: nothing stored, a document, or a row that is not
// one JSON value.
struct MusicProjectRead {
  bool row_present = false;
  std::optional<nlohmann::json> document;  // none: no row, or a row that does not parse
  bool unreadable() const { return row_present && !document; }
};
MusicProjectRead read_music_video_project(db::Database& db, int64_t account_id, std::string_view id);

// The stored document of the account's project; nothing when there is no row or it is not JSON.
std::optional<nlohmann::json> load_music_video_project(db::Database& db, int64_t account_id, std::string_view id);

// Writes the settings row, then (for an id with a folder) the sections and `project.json`.
// Failures are logged ("[MusicVideo] could not persist project ..." / "... project manifest ...")
// and never reach the caller; the settings row is the copy that counts. Blocking.
void save_music_video_project(db::Database& db, const MediaFolderRoots& roots, int64_t account_id,
                              std::string_view id, const nlohmann::json& doc);

// Under the project's write lock: loads the stored document (an object; none stored gives an
// empty object), lets `change` edit it and saves it when `change` returns true. An unreadable row
// is never overwritten: the error says so. Blocking.
Status update_music_video_project(db::Database& db, const MediaFolderRoots& roots, MusicProjectLocks& locks,
                                  int64_t account_id, std::string_view id,
                                  const std::function<bool(nlohmann::json&)>& change);

// The shot list at "/plan/shots" (an array), or nothing when the document has none.
std::optional<nlohmann::json> shots_of_plan(const nlohmann::json& doc);

// The project storage manifest ("sivo.media_project_storage.v1"): the root, the six sections with
// their lifecycle and purpose, and the rules for deleting and publishing. An id without a folder
// gives the empty root and bare section names as paths.
nlohmann::json media_project_storage_manifest(const MediaFolderRoots& roots, std::string_view id);

}  // namespace sivo::media::music
