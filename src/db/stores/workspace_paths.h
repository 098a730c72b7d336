// Path texts of the workspace model: the normal form of a path a run reported, the key that
// decides whether two paths are the same place, parents and leaf names, and the two places the
// model knows by name: the system's temporary folder and the projects folder ("Sivo" in the
// user's home folder).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"

namespace sivo::db {

// The folders that the workspace model treats specially, resolved once from the environment.
struct WorkspacePlaces {
  std::optional<std::filesystem::path> projects_dir;  // none when the home folder is unknown
  std::filesystem::path temp_dir;
};

// projects_dir = $HOME/Sivo (when HOME is an absolute path); temp_dir = $TMPDIR when absolute,
// else /tmp.
WorkspacePlaces workspace_places(const Env& env);

// Trimmed, '\' turned into '/', trailing '/' removed; a text that would become empty or end in
// ':' keeps its trailing slashes ("/" stays "/").
std::string normalize_path_text(std::string_view path);

// The normal form, canonicalised when the path exists, then fully lower-cased: two paths are the
// same place when their keys are equal.
std::string path_key(std::string_view path);

// The normal form up to its last '/': "/" when that is the first character; nothing when there
// is no '/' or the part before it is empty or ends in ':'.
std::optional<std::string> parent_dir_text(std::string_view path);

// The normal form after its last '/' (all of it when there is none), trimmed; nothing when blank.
std::optional<std::string> folder_leaf_name(std::string_view path);

// The path is the temporary folder or lies below it.
bool is_temp_dir_path(std::string_view path, const WorkspacePlaces& places);

// The path's parent is the projects folder.
bool is_in_sivo_projects_dir(std::string_view path, const WorkspacePlaces& places);

}  // namespace sivo::db
