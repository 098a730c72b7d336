// The folders the program keeps for its user outside any project: the data folder, the user's
// per-user data folder, and the media folders under it (uploads, generated media, music-video
// projects), with the one check that turns a media reference into a local file inside them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/env.h"

namespace sivo {

// The reverse-domain application identifier the data folder is named after.
inline constexpr const char* kApplicationIdentifier = "app.sivora.desktop";

// The user's home folder: $HOME when set and not blank (the session's own statement of the
// user's profile folder, which tests and sandboxes replace), else the password database's entry
// for this user; nothing when both fail.
std::optional<std::filesystem::path> home_dir(const Env& env);
// The person's own folder, where a standalone build gets its titled folder under "Sivo":
// SIVO_PROFILE_DIR when set and not blank, else the home folder.
std::optional<std::filesystem::path> profile_dir(const Env& env);
// The folder of the person's folder that holds the titled standalone builds: `<profile>/Sivo`.
std::filesystem::path titled_builds_folder(const std::filesystem::path& profile);

// $XDG_DATA_HOME, else $HOME/.local/share; nothing when neither is set. Linux has one per-user
// data folder where other systems have a roaming and a local one.
std::optional<std::filesystem::path> user_data_folder(const Env& env);

// SIVO_APP_DATA_DIR (trimmed) when set and not blank; otherwise the user data folder joined with
// the application identifier; "." joined with it when that is unknown. Read anew on every call;
// nothing is created.
std::filesystem::path app_local_data_dir(const Env& env);

struct MediaFolderRoots {
  // The user data folder; the program's data folder stands in when it is unknown, never a shared
  // temporary folder.
  std::filesystem::path base;
  std::optional<std::filesystem::path> local_app_data;  // the user data folder, when known
};
MediaFolderRoots media_folder_roots(const Env& env);

inline constexpr std::string_view kUploadsUrlPrefix = "/api/uploads/";
inline constexpr std::string_view kMediaOutputsUrlPrefix = "/media/outputs/";
// What an account other than the owner makes is served to that account alone, under this prefix.
inline constexpr std::string_view kAccountMediaUrlPrefix = "/media/account/";

// base/<application identifier>/uploads, or the older base/sivora/uploads when only that exists.
std::filesystem::path uploads_dir(const MediaFolderRoots& roots);
// base/sivora/outputs.
std::filesystem::path media_outputs_dir(const MediaFolderRoots& roots);
// local/sivora/projects/music-videos; nothing when the local folder is unknown.
std::optional<std::filesystem::path> music_video_projects_dir(const MediaFolderRoots& roots);

// The canonical path of the regular file a reference names, when it lies inside the outputs,
// uploads or music-video folder (links followed; compared by whole components). A reference is
// "/api/uploads/<name>" or "/media/outputs/<name>" (only the last component counts) or a path.
std::optional<std::filesystem::path> resolve_media_file_path(std::string_view reference,
                                                             const MediaFolderRoots& roots);

// An account's own media folders: the owner's are the uploads and outputs folders themselves;
// every other account's are "accounts/<id>" inside them (where its uploads are stored).
std::filesystem::path account_uploads_dir(const MediaFolderRoots& roots, int64_t account);
std::filesystem::path account_outputs_dir(const MediaFolderRoots& roots, int64_t account);

// A media reference of `account`. The owner's resolves as `resolve_media_file_path` (and
// "/media/account/<name>" names the outputs folder). Another account's resolves only inside its
// own folders and the shared outputs folder's top, which is served to anyone: "/api/uploads/<name>"
// names its uploads folder, "/media/account/<name>" its outputs folder, and a path must lie in one
// of them, so no other account's upload or output is ever reached.
std::optional<std::filesystem::path> resolve_account_media_file_path(std::string_view reference,
                                                                     const MediaFolderRoots& roots,
                                                                     int64_t account);

}  // namespace sivo
