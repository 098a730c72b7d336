// The request dispatch of a build: the facts the later phases read (the named outputs and what
// they looked like before the run, whether the request edits them, makes a deliverable or is code
// work, and where the build may write), the build brief the run announces (op_spec), the HTML-complexity
// decision, and the fresh folder a standalone deliverable is built in. No model is asked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/result.h"
#include "operator/run/run_context.h"

namespace sivo::operator_ {

// Whether the path lies in a home folder (/home/...) or a temporary one (/tmp/..., the system's
// temporary folder), where a person's new folder may be made for them.
bool in_home_or_temp_folder(const std::filesystem::path& path);
// Where a named output goes. A relative name stays as written (the run resolves it in its own
// folder). An absolute path stays as written when its folder exists, except a name the reading put
// under a server route the request names ("the route '/health' declared in handlers.py"), which is
// the name below the route. A path in a home or temporary folder stays too, its folder made by the
// build. Any other path whose folder this machine lacks is no place the person pointed at: it
// becomes the part below the folder the request wrote, else below the deepest folder that exists,
// a relative name in the run's folder.
std::string place_named_output(std::string_view name, std::string_view core_request);
// The files the request asks for (libraries and addresses left out), each placed by
// `place_named_output`, once; `say` logs each name that moved into the run's folder.
std::vector<std::string> placed_requested_files(std::string_view core_request, std::string_view home = {},
                                                bool say = false);
// The placed files the request asks for; none when the pre-read says the task changes no files,
// whatever the text names. Every reader of a run's requested outputs asks here, with the run's
// read. `home` is what "~/" names (empty: left as written).
std::vector<std::string> requested_output_names(std::string_view core_request, const RequestRead& read,
                                                std::string_view home = {});

// Whether a file existed before the run touched it, with its time and size.
struct FileStamp {
  bool present = false;
  int64_t modified_ms = 0;
  uint64_t size = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp file_change_stamp(const std::filesystem::path& path);
// Adds to `changed` (normalised, once) each path whose file now differs from its stamp taken at the
// start (or had none then); how many changed. Paths not stamped or not on disk do not count.
size_t collect_changed_files(std::vector<std::string>& changed,
                             const std::map<std::string, FileStamp>& snapshot,
                             const std::vector<std::string>& paths);

// True when the request reads as work on code (a source file, a repository, a failing test).
bool request_looks_like_code_work(std::string_view core_request);
// SIVO_CLEAN_BUILD_LOOP unset, or anything but "0", "false", "off", "no" (any case).
bool clean_build_loop_flag(const Env& env);
// A deliverable built without the clean build loop: SIVO_CLEAN_BUILD_LOOP is set to an off value,
// and the request makes a deliverable that is no game and aims elsewhere than the node's own
// source.
bool deliverable_without_clean_loop(const Env& env, std::string_view request, const RequestRead& read);
// What the run's request read says it makes: a real-time 3D page or game; a real-time 3D game. A
// run without a read says neither.
bool wants_real_time_3d_artifact(const RequestRead& read);
bool wants_real_time_3d_game(const RequestRead& read);

// The size of a numbered range the request names ("chapters 3 to 7" is 5): the first of " through ",
// " to " and ".." whose numbers around it give 2 to 200 items; none otherwise.
std::optional<uint32_t> named_range_count(std::string_view core_request);

struct DispatchFacts {
  // The files of a numbered range the request names by its ends, as written.
  std::optional<std::vector<std::string>> page_list;
  std::vector<std::string> named_outputs;
  // The length of the page list, else the size of a numbered range the request gives.
  std::optional<uint32_t> named_range_count;
  bool coding_benchmark = false;
  bool single_python_output = false;
  bool single_text_output_write = false;
  bool multi_python_outputs = false;
  std::map<std::string, FileStamp> output_snapshots;
  bool edits_existing_output = false;
  bool makes_deliverable = false;
  bool code_task = false;
  bool names_its_outputs = false;
  std::filesystem::path build_workspace;
  // The output formats the request asks the run to produce, bare and lower-cased ("stl").
  std::vector<std::string> requested_extensions;
};

// The facts for the request: named outputs resolved against the caller's project folder when they
// exist there; the workspace is that folder, else the folder of an absolute named output, else the
// persisted project folder, else the current folder.
DispatchFacts compute_dispatch_facts(std::string_view core_request, const RequestRead& read,
                                     const std::vector<std::string>& requested_files,
                                     const std::optional<std::string>& project_dir,
                                     const std::optional<std::string>& persisted_project_dir);

// The brief of a build (goal, scope, non-goals, constraints, acceptance, questions,
// assumptions) as its op_spec event, over the run's request with its heading already stripped; none when the request takes no brief (code work, a plain
// deliverable on the whole-file path, a request that needs no tool work and names nothing).
// `pictures`: the things the pre-read found must each get a picture of their own; two or more
// become acceptance lines, one per picture.
std::optional<nlohmann::json> build_spec_event(std::string_view core_request, const RequestRead& read,
                                               const DispatchFacts& facts, bool clean_build_loop,
                                               bool has_conversation,
                                               const std::vector<std::string>& pictures);

// The build's goal and acceptance event (`build_spec_event`) as one operator debug line: "Auto-SPEC (<mode>):
// <goal> Acceptance: a; b", white space collapsed, the goal cut to 110 characters and each criterion to 80
// ("..." ends a cut text within its limit).
std::string spec_debug_line(const nlohmann::json& spec);

struct HtmlDispatch {
  std::string complexity;  // "trivial" or "complex"
  std::string reason;
  std::string builder_path;
};
struct HtmlDispatchInputs {
  bool clean_build_loop = true;
  bool edits_existing_output = false;
  bool studio_or_desktop = false;
  std::vector<std::string> named_outputs;
  RequestRead read;
  bool code_task = false;
  bool interactive_web_builder = false;
  bool studio_route = false;  // the run's studio-route decision names a studio
};
HtmlDispatch classify_html_dispatch(const HtmlDispatchInputs& inputs);
// The op_thinking event that reports the decision.
nlohmann::json html_dispatch_event(const HtmlDispatch& decision,
                                   const std::vector<std::string>& named_outputs, bool edits_existing_output);

// Up to 16 ASCII letters and digits of the text in their own case; from a fresh UUID when it has none.
std::string artifact_slug(std::string_view text);
// A new empty folder for a standalone deliverable under `<root>/sivo-artifacts`, named by the slug
// of the task text: the slug, else the slug with -1 to -99, else with a fresh UUID (8 tries);
// creating the folder itself is the claim, so two runs of one task never share a folder.
Result<std::filesystem::path> reserve_artifact_dir(const std::filesystem::path& root, std::string_view task);
// A folder with the build's title among the person's own folders, `<profile>/Sivo/<title>`: the
// first of the title, "<title> 2" … "<title> 50" that is missing or an empty folder, created with
// its parents. None when `Sivo` or the folder cannot be made or all 50 names hold files, so the
// build takes a reserved folder instead.
std::optional<std::filesystem::path> claim_titled_folder(const std::filesystem::path& profile,
                                                         std::string_view title);

}  // namespace sivo::operator_
