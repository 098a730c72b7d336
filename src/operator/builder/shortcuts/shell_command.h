// The route of "run this exact shell command: ...": the command is screened, run once through
// the run's bash tool (its access rules and consent apply), its output reported, and then what it
// was meant to produce is proven: files of the export formats the request names are checked by
// their format rules, source files it changed are compile- or syntax-checked. Only the owner's
// own requests take this route. The panel and the operator's learning get the output with its
// secret-looking lines hidden; the learning keeps the command and how it ended, never the output.
// An output counts only when the request or the command names it, or it appeared in a folder
// they name (or the run's project folder) while the command ran.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/builder/shortcuts/shortcut_kit.h"

namespace sivo::operator_::shortcuts {

inline constexpr std::string_view kExactShellRoute = "shortcut_exact_shell_command";

// The paths the request and command name as outputs before the command runs, absolute, once each:
// the request's first path, the paths after "=" of the command's words, its redirection targets.
std::vector<std::string> named_output_paths(std::string_view core, std::string_view command,
                                            std::string_view home);
// The source extensions the request's kind words ask for ("python script" gives "py"), only when
// it asks to create, write, edit, update, modify, fix, generate, save or output.
std::vector<std::string> requested_source_extensions(std::string_view lower);
// The relative targets of the command's redirections, joined to the folder it runs in.
std::vector<std::string> relative_redirect_paths(std::string_view command, const std::filesystem::path& folder);
// Whether the command's output reads as a failure ("exit code -1" and "blocked" included).
bool shell_output_failed(std::string_view output);

bool exact_shell_trigger(const ShortcutRequest& r);
boost::asio::awaitable<std::optional<OperatorResult>> run_exact_shell(ShortcutScope scope);

}  // namespace sivo::operator_::shortcuts
