// The project asset archive: every file a music-video project keeps for reuse (its song, the
// performer photographs, user keyframes, takes, accepted clips, masters) is copied into a section
// folder of the project's own folder under a sanitized name, so later runs and revisions never
// depend on the upload folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace sivo::media::music {

// ASCII letters, digits and "-" of a section name, in order.
std::string sanitize_archive_section(std::string_view section);
// ASCII letters, digits, "_" and "-" of a stem, in order.
std::string sanitize_archive_stem(std::string_view stem);
// The source's extension reduced to its letters and digits, at most 12, case kept; "bin" when
// nothing is left.
std::string archive_extension(const std::filesystem::path& source);

// Copies `source` to `<project_dir>/<section>/<stem>.<ext>` (the folder made with its parents)
// and gives the destination. Blocking: run it as blocking work.
Result<std::filesystem::path> archive_asset_into(const std::filesystem::path& project_dir,
                                                 const std::filesystem::path& source,
                                                 std::string_view section, std::string_view stem);

}  // namespace sivo::media::music
