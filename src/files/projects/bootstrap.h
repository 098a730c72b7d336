// Starter projects of the workbench: a website, a three-dimensional scene (Three.js copied into
// the project from the node's own vendor folder, never a CDN) or a full-stack application with a
// small Express server, written into a new folder of the projects root. The display name goes into
// the pages HTML-escaped and into server.js as a JSON string literal, so no name can become markup
// or code. A name already used gets a suffixed folder, so a second bootstrap never overwrites edits.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/result.h"

namespace sivo::files {

// ASCII letters (lowered) and digits kept, every run of anything else one "-", trimmed of "-".
std::string bootstrap_slug(std::string_view text);
// A text made safe inside a page and inside a double-quoted attribute.
std::string html_escape(std::string_view text);

struct StarterFile {
  std::string path;  // relative to the project folder
  std::string content;
};

// The files of a kind ("fullstack_app", "three_d_game", anything else a website) for a name.
// `three_folder` holds three.module.js and OrbitControls.js for the scene.
Result<std::vector<StarterFile>> starter_files(std::string_view kind, std::string_view display_name,
                                               const std::filesystem::path& three_folder);

}  // namespace sivo::files
