// Small decisions the tool executor and its neighbours share, each made in one place: how one
// browser step's reply is read, which path a tool's path argument names, which tools are the
// Blender tools, whether patch lines fit a file loosely, and how optional argument texts are
// picked.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_ {

// The outcome of one browser_click, browser_type, browser_select or browser_upload step.
struct BrowserStepOutcome {
  enum class Kind {
    done,        // the step ran and every check its reply carries passed
    unverified,  // the step ran but a check failed (`message` says which)
    failed,      // the step did not run (`message` says why)
    held,        // held back for safety, or the reply is not a step reply
  };
  Kind kind = Kind::held;
  std::string message;
};

// Reads the browser helper's reply: "held_for_safety" true or no "op" is held; "ok" true is done
// unless the first present check flag ("text_landed", "all_files_attached", "appeared",
// "changed", in that order) is false; otherwise failed with the reply's "error".
BrowserStepOutcome classify_browser_step_reply(const nlohmann::json& reply);

// The path a tool argument names: the base (`base`, else the current folder, else ".") when the
// trimmed argument is missing, empty or "."; an absolute argument unchanged; otherwise the base
// joined with it.
std::filesystem::path resolve_tool_path_arg(const std::optional<std::filesystem::path>& base,
                                            const std::optional<std::string>& arg);

// True for "blender_setup" and "blender_run".
bool is_blender_tool(std::string_view name);

// True when every patch line equals the file line at the same offset from `start`, both trimmed
// at both ends; false when the patch would run past the end of the file.
bool lines_match_trimmed(const std::vector<std::string_view>& file_lines, size_t start,
                         const std::vector<std::string_view>& patch_lines);

// The first text trimmed when it is not empty, else the second trimmed (possibly empty).
std::string first_nonempty_text(const std::optional<std::string>& first,
                                const std::optional<std::string>& second);

// The trimmed text, or nothing when it is blank.
std::optional<std::string> optional_trimmed_text(std::string_view value);

// The text key of a record with two optional text fields: the first when present, else the
// second, else empty.
std::string locator_candidate_text_key(const std::optional<std::string>& first,
                                       const std::optional<std::string>& second);

}  // namespace sivo::operator_
