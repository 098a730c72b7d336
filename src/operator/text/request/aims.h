// The questions every stage of an operator run asks of the request text: what the person wrote
// (without the caller's preamble and appended context blocks), whether the work is on this
// program's own source, whether it makes a deliverable or a game, which existing folders it names. Pure functions of the text, the
// run's request read and a few file-system probes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "operator/text/request/read.h"
#include "operator/text/request/words.h"

namespace sivo::operator_ {

// The file whose presence below a folder marks that folder as a checkout of this program's source.
inline constexpr std::string_view kOwnSourceMarker = "src/operator/tools/tool_executor.cpp";

// True when `folder` holds the marker: a checkout of this program's source, whoever's it is.
bool is_app_source_root(const std::filesystem::path& folder);
// This node's own source tree: SIVO_SOURCE_ROOT when it is set and not blank, else the source
// folder recorded at build time when it still holds the marker; nothing otherwise. Never a folder
// found among the ancestors of the working folder or the executable: a checkout planted there (a
// test's, a person's project that happens to be a copy of this program) would pass for the node's
// own depending on how deep each lies.
std::optional<std::filesystem::path> find_app_source_root(const Env& env);
// The same from the process environment.
std::optional<std::filesystem::path> find_app_source_root();
// The verified edit targets for integrating a skill into the app itself: the source root ("."
// when none was found) and five files under it, one line each.
std::string format_skill_integration_source_map(const std::optional<std::filesystem::path>& source_root);

// True when the request names a path at or below this program's source checkout, or (naming none)
// the run's read says it changes its own program and does not say it changes no files.
bool request_aims_at_own_source(std::string_view request, const RequestRead& read);
// True when a word of the request (after the heading) is a file path: absolute or a drive path, or
// a relative path whose last part has a known file extension.
bool request_names_file_path(std::string_view request);
bool request_makes_deliverable(std::string_view request, const RequestRead& read);
bool request_makes_game(std::string_view request, const RequestRead& read);
// The existing folders the request names, as absolute, lower-cased paths without repeats, in the
// order they appear: words with a path separator, and the values after a "[Desktop context]" mark.
std::vector<std::string> request_named_folders(std::string_view request);

// The request aims at this program's own source, or (unless the read says it changes no files)
// it uses a source-edit phrase or a self-reference and change word.
bool is_own_source_repo_task(std::string_view request, const RequestRead& read);


}  // namespace sivo::operator_
