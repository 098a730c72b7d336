// The folders the person has open: when a request refers to a folder on their screen ("this
// folder", "the folder I have open"), the entry asks the desktop's file manager which folders its
// windows show and adds that list to the request, so the run does not have to guess. Where the
// file manager cannot be asked (the probe's program is missing, fails or takes too long) the
// request goes on unchanged.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"

namespace sivo::operator_ {

// The lower-cased request holds one of the phrases that point at a folder on screen.
bool mentions_open_folder(std::string_view core_request);

// The folders of the probe's output: each line that starts with "file:///", percent-decoded, read
// as UTF-8 (ill-formed bytes replaced), "/" turned into "\", each folder once.
std::vector<std::string> open_folder_paths(std::string_view probe_output);
// The note the request is given for those folders (or for none).
std::string open_folder_note(const std::vector<std::string>& folders);
// The text the note joins the request with: "\n\n[Desktop context] " and the note, the marker the
// request's folder readers look for.
std::string desktop_context_addition(std::string_view note);

// The file manager's windows asked through PowerShell, waiting at most `limit`; none when the
// probe could not run or did not finish in time. `env` is where the program is looked up (PATH).
std::optional<std::string> probe_open_folders(const Env& env,
                                              std::chrono::milliseconds limit = std::chrono::seconds(8));

}  // namespace sivo::operator_
