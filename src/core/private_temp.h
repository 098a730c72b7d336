// The node's private temporary folder: `tmp` inside the data folder, 0700 and owned by the user
// the node runs as. Work folders of the node (worktrees, scratch copies, clips, build caches) go
// there rather than into the shared system temporary folder, where another local user could guess
// a name, plant a symbolic link or read what is written. Also the making of private folders
// elsewhere: created 0700 whatever the umask, or narrowed to it.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace sivo {

// The folder's name inside the data folder.
inline constexpr std::string_view kPrivateTempFolderName = "tmp";

// `<data_dir>/tmp`, created 0700 when missing. Refused (with the reason) when the data folder is
// not an existing folder, when `tmp` is a symbolic link or not a folder, or when either is owned by
// another user. A folder of ours with a looser mode is tightened to 0700.
Result<std::filesystem::path> ensure_private_temp_root(const std::filesystem::path& data_dir);

// A new, empty folder `<prefix><6 random characters>` under `root` (which ensure_private_temp_root
// gave), created 0700 with an unguessable name; the caller removes it when done.
Result<std::filesystem::path> make_private_temp_dir(const std::filesystem::path& root,
                                                    std::string_view prefix);

// Creates `folder` and its missing parents; each folder this call creates is 0700. Folders that
// already existed keep their modes. The error is the system's reason ("Not a directory").
Status create_private_folders(const std::filesystem::path& folder);

// Narrows the existing folder `folder` to 0700. Refused when it is a symbolic link, not a folder
// or another user's; the folder checked is the folder changed (through one descriptor).
Status make_folder_private(const std::filesystem::path& folder);

}  // namespace sivo
