// What the shell tools do around a command of a code task that works in an isolated git worktree:
// refuse a command that names the original repository instead of the worktree, send a `cd` into a
// stale copy of the tree to the same folder inside the worktree, and give cargo builds one target
// cache per repository in the node's private temporary root. Also the pieces of a command or its
// output these decisions read: the leading `cd` folder and the image files an image route wrote.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_ {

// The folder of a leading `cd`: after "cd " up to the first "&&" (else the first ";", else the
// end), trimmed, with surrounding quotes removed. Nothing when there is no leading `cd` or the
// folder is empty.
std::optional<std::string> leading_cd_target(std::string_view command);

// The refusal for a command or snippet that names `source_root` (as given, with backslashes as
// slashes, and for a root under `home` also as "~/", "$HOME/" or "${HOME}/" and the rest) without
// naming `isolated_root`. Nothing when the text is fine or `source_root` is empty.
std::optional<std::string> code_task_root_guard(std::string_view text,
                                                const std::filesystem::path& source_root,
                                                const std::filesystem::path& isolated_root,
                                                std::string_view home);

struct RedirectedCd {
  std::string command;  // the command with its `cd` pointed into the worktree
  std::string note;     // what the model is told, ahead of the output
};

// A leading `cd` to an absolute folder outside `isolated_root` is sent to the longest tail of that
// folder that exists inside the worktree. Nothing when the `cd` needs no change or no tail exists.
std::optional<RedirectedCd> redirect_stale_cd(std::string_view command,
                                              const std::filesystem::path& isolated_root);

// The cargo target folder shared by every run on `repo_root`:
// `<temp_root>/sivo-operator-target-cache/<folder name, characters other than A-Z a-z 0-9 - as _>`.
std::filesystem::path operator_target_cache_dir(const std::filesystem::path& temp_root,
                                                const std::filesystem::path& repo_root);

// The environment switch that tells this program's own build to leave out the desktop window.
inline constexpr std::string_view kSkipDesktopBuildVariable = "SIVO_SKIP_DESKTOP_BUILD";
// The folder of the operator's isolated code worktrees: what builds under it leaves the desktop
// window out.
inline constexpr std::string_view kOperatorWorktreeMarker = "sivo-operator-code-worktrees";

// The image files (.png, .jpg, .jpeg, .webp) an output names with a folder part, each once, in
// the order they appear; "~/" is expanded with `home`.
std::vector<std::string> generated_image_paths(std::string_view output, std::string_view home);

// The non-empty pieces of `bytes` between NUL bytes, invalid UTF-8 replaced.
std::vector<std::string> split_nul_separated(std::string_view bytes);

}  // namespace sivo::operator_
