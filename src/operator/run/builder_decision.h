// Which files a build request names as its project, and how a page request is built: as one web
// file in one pass or step by step, with the label the panel shows for each.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/run/run_context.h"

namespace sivo::operator_ {

// Relative names joined to the folder (its canonical form when it exists, else its absolute form);
// absolute names as they are.
std::vector<std::string> resolve_files_in_folder(const std::vector<std::string>& names,
                                                 const std::filesystem::path& folder);

// A Node server the request names by its files: the request speaks of a server ("express",
// "http server", ".listen", "get /", ...), the files hold a package.json and a .js file, and every
// file is .js or .json.
bool is_node_server_project(std::string_view core_request, const std::vector<std::string>& files);

// The project files a build request names (`core_request`: the run's request with its heading
// already stripped; the file tokens of its own text, less the data files
// the program is to keep and the files it forbids), each inside the build folder, sorted and each
// once: only for a request with a build verb that the read does not say changes no files, that
// announces how many files it wants ("three files", "2 separate files"), with no "../" or "..\" in
// it, naming 2 to 30 files and exactly the announced number. A named path outside the folder (also
// through a link inside it) is no project of the folder, and with a package.json every file lies
// under its folder: otherwise none.
std::optional<std::vector<std::string>> explicit_project_file_list(std::string_view core_request,
                                                                   const std::filesystem::path& folder,
                                                                   const RequestRead& read);

// The read makes a web page or a game that is interactive or real-time 3D.
bool request_is_interactive_artifact(const RequestRead& read);

// A page the run builds on its own: no studio app, no desktop, no edit of existing output, and an
// interactive artifact, or a deliverable the message alone does not answer that is an .html file
// or a web page.
// `desktop_verdict`: the run's desktop-route verdict, when it has one.
bool wants_standalone_web_artifact(std::string_view core_request, bool edits_existing_output,
                                   const RequestRead& read,
                                   std::optional<bool> desktop_verdict = std::nullopt);

// One interactive page or game built as a single web file: one named .html or .htm output of a
// request that is no code task; never one other named file with an extension, several files none of
// them a page, or a counted set of files that is a Node server project; else a standalone web
// artifact, or (the clean build loop on, no edit) any deliverable.
bool wants_interactive_web_builder(std::string_view core_request, bool edits_existing_output, bool code_task,
                                   const std::vector<std::string>& named_outputs, const RequestRead& read,
                                   bool clean_build_loop);

// Whether a page is written whole in one pass: never for an edit, nor for a request without a build
// verb on a page that already holds markup; else for an .html or .htm target of a visual
// deliverable, a game or an interactive artifact.
bool wants_full_file_page_build(std::string_view core_request, const std::filesystem::path& target,
                                bool edits_existing_output, const RequestRead& read);

// How the interactive build goes: whole with the clean build loop on, or with it off when
// `whole_page` (the run's `wants_full_file_page_build`); else step by step. The label the panel
// shows, and the label its outcome is remembered under.
struct InteractiveBuildMode {
  bool full_file = true;
  std::string label;
  std::string outcome_label;
};
InteractiveBuildMode interactive_build_mode(const RequestRead& read, bool clean_build_loop,
                                            bool whole_page = false);

// The page an interactive build writes: the first named index.html, else the first named .html or
// .htm file (any case), else index.html; a relative one inside the build folder. An absolute one
// outside the home, temporary and build folders is built in the build folder: under its name when
// that ends in ".html" or ".htm" as written, else as index.html.
std::filesystem::path interactive_target_path(const std::vector<std::string>& named_outputs,
                                              const std::filesystem::path& build_dir);

}  // namespace sivo::operator_
