// Whether the files of a folder may be served as the program's own: the page overrides and the
// release downloads come from the web UI folder only when nobody but this user (or root) can have
// put them there.
#pragma once

#include <filesystem>

namespace sivo::api::pages {

// True for an existing directory (a symlink to one counts as the directory) owned by this
// process's user or by root, writable neither by its group nor by others.
bool is_trusted_ui_folder(const std::filesystem::path& folder);

}  // namespace sivo::api::pages
