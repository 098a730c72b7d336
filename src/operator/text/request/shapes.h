// The shape of a request and counts of the files a run touched: does it ask for an empty file, is
// the requested output there, which symbol names does it give, is it a small change to existing
// files, and how many of a list of paths exist or are present. They read the request text and the
// file system's metadata only; path lists hold each path once in its normalised absolute form.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/text/path_forms.h"

namespace sivo::operator_ {

// "/tmp/bench_", "python", "pytest" and "app benchmark" or "coding benchmark", all present.
bool is_coding_benchmark_request(std::string_view request);
// A landing page, website, web page, homepage, web app, single-page app, html page, ...
bool mentions_web_page(std::string_view request);
// A site word together with a server word (backend, api, server, contact form, database, ...).
bool is_fullstack_site_request(std::string_view request);
bool is_task_board_request(std::string_view request);
// At most 320 bytes, a creation verb, and a file word or a path.
bool is_short_file_creation_request(std::string_view request);

// An app-control tool named, or a control verb with a setting, the model or a place of the app,
// and no build work or path.
bool request_is_app_control_request(std::string_view request);
// Starter words, or a build verb with a site or app noun, once quoted spans and named texts
// ("titled ...", "that reads ...") are taken out: work the support model builds.
bool request_wants_support_model_build(std::string_view request);
// "edit", "update", "modify", "revise", "improve", "tweak", "refine", "adjust", "fix", "change",
// "add ", "replace", "rename".
bool mentions_edit_verb(std::string_view text);
// A word of the text (a run of ASCII letters and digits, lower-cased) names behaviour a page must
// have: a button, a click, a timer, a form, a game, a quiz, a counter, a chart, a search, ...
bool mentions_interactive_behaviour(std::string_view text);
bool mentions_self_improvement_work(std::string_view text);

bool asks_for_empty_file(std::string_view request);
// The path (a leading "~/" in the home folder) is a regular file, not empty unless an empty file
// was asked for.
bool requested_file_present(std::string_view request, std::string_view path, std::string_view home);
// The names after "function called ", "class named ", "a method ", "function `", ..., sorted, once.
std::vector<std::string> extract_named_symbols(std::string_view request);
// A request naming no path but a file kind is none; otherwise the pre-read decides (it changes
// files and is small).
bool request_is_small_file_change(std::string_view request, bool read_changes_files, bool read_small);

// The first requested .html/.htm file, else the first such path of the list.
std::optional<std::string> first_html_target(std::string_view request, const std::vector<std::string>& paths);
// Appends to `out`, with "/" separators, the files below the folder (at most 7 levels) whose
// extension is one of `extensions` (case ignored); links are not followed.
void collect_files_with_extensions(const std::filesystem::path& folder,
                                   const std::vector<std::string>& extensions, std::vector<std::string>& out,
                                   int depth = 0);
// Adds the path's lower-cased absolute form to the list; false when it was there already.
bool remember_normalized_path(std::vector<std::string>& seen, std::string_view path);

}  // namespace sivo::operator_
