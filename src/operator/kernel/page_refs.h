// The local files a page links to that do not exist yet, and the turn's nudge to create them: a
// page that links a stylesheet or a script nobody wrote renders half-built, and the model tends to
// rewrite the page instead of writing the missing file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sivo::operator_::kernel {

// The values of the page's quoted href= and src= attributes (all href= first, then all src=) that
// name a local .css, .js, .mjs, .html or .htm file not present beside the page: remote, absolute,
// data, anchor, mail, telephone and script values are skipped, each value is cut at its first "?"
// or "#", and each is listed once in the order found. Empty when the page cannot be read.
std::vector<std::string> missing_local_asset_refs(const std::filesystem::path& page);

struct MissingRefsNudge {
  std::string message;  // the user message for the model
  std::string listed;   // the missing references joined with ", ", for the log
};
// The nudge for an existing .html, .htm or .xhtml page whose linked files are missing, once per set
// of missing files: `nudged` keeps the last set ("|"-joined), so the same set is not nudged again
// and a changed set is.
std::optional<MissingRefsNudge> missing_refs_nudge(const std::filesystem::path& page, std::string& nudged);

}  // namespace sivo::operator_::kernel
