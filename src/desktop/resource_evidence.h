// What a desktop application says about its own commands in its installed files: the command ids
// of its menus and toolbars with their labels, its creation controls and ready-made assets, its
// automation panels and the file formats its translators read and write. A Python script the node
// carries finds the process behind the window, the folders it runs from and reads them; the
// answer is kept for 15 minutes per window title and class in the node's private temporary root.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "core/time.h"
#include "desktop/desktop_control.h"
#include "desktop/window_tree.h"

namespace sivo::desktop {

// The script's text (run as python3 -c SCRIPT TITLE CLASS).
std::string_view resource_evidence_script();

// "desktop_resource_evidence_<16 hex digits>.json" under `temp_root`: the digits are the 64-bit
// FNV-1a hash of the title, a line feed and the class.
std::filesystem::path resource_evidence_cache_path(const std::filesystem::path& temp_root,
                                                   std::string_view title, std::string_view klass);

// The resource evidence of the window's application: the cached answer when it is at most 900 s
// old (by `clock`) and parses, else the script's output (24 s, 25000 characters; a cut or
// non-JSON answer is none), which is then cached. Lines of it that look like secrets (a command
// line with a password, say) are redacted. None without a private temporary root, python3 or an
// answer.
std::optional<nlohmann::json> resource_evidence_for_window(DesktopControl& desktop,
                                                           const DesktopWindow& window, const Clock& clock);

}  // namespace sivo::desktop
