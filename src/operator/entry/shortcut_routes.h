// The shortcut builds of a run: request shapes the run answers at once, before its model phases,
// with a deterministic builder that proves what it made. The dispatcher tests its gates and routes
// in a fixed order; the first route whose trigger holds does the whole job and its outcome ends
// the run (with status "error" when the route acted and failed). A request that names more than
// one file, or names an operator tool, goes to the general run; so does one no route takes.
//
// The routes, in their order (each in operator/builder/shortcuts/ but the static page): a
// follow-up question about what this conversation's last run built (tried before the tool-name
// gate), one spelled-out tool call, the largest files of a folder, a Markdown report or JSON object from a
// marker, a private Rust function with its test, one exact shell command, the static page build (a
// small plain web page at one named path written by the single-file website writer and read back),
// a check that a file holds a text, several or one file with exact contents, a one-page research
// PDF; then the one-action desktop routes (operator/entry/desktop_shortcuts.h). A route whose
// deeper checks fail before it acts passes the request on to the next.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/run/operator_result.h"
#include "operator/run/operator_services.h"
#include "operator/run/run_context.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

// A word of the request (the runs of ASCII letters and digits of its lower-cased text) is one a
// person interacts with: a button, a timer, a game, a form, a chart, ...
bool request_wants_interactivity(std::string_view request);

// The request names one of the operator tools that only the general run answers.
bool names_general_run_tool(std::string_view core_request);

inline constexpr std::string_view kStaticPageRoute = "shortcut_static_page_build";

// The route a request takes and the file it works on, as the request names it.
struct ShortcutPick {
  std::string route;  // the route's label
  std::string target;
};
// The first route whose trigger holds for the full request and the run's read; none when a gate
// sends the request on or no route applies. `home` expands a leading "~/" of a named file.
std::optional<ShortcutPick> pick_shortcut_route(std::string_view full_request, const RequestRead& read,
                                                std::string_view home = {});

// The label of the first route whose trigger holds (the dispatcher's decision without acting);
// none when a gate sends the request on or no route's trigger holds.
std::optional<std::string> decide_shortcut_route(std::string_view full_request, const RequestRead& read,
                                                 std::string_view home = {});

// What a page the static route wrote must look like when read back: more than 512 bytes holding
// "<html".
bool looks_like_complete_page(std::string_view page);

// What the dispatcher is handed of the run.
struct ShortcutRun {
  std::shared_ptr<RunContext> run;
  std::string full_request;
  std::string model;  // the exit gate's repair model; may be empty
  uint16_t model_port = 0;
  uint16_t server_port = 0;  // the node's own port, for the undo snapshot of a page replaced
  // The project folder the run was given: a relative named file is placed there.
  std::optional<std::filesystem::path> project_dir;
  // The node's data folder: without a project folder, a relative named file is placed in a fresh
  // standalone folder reserved in the private temporary folder under it.
  std::filesystem::path data_dir;
};

// Runs the route the request takes: its finished result, or none when no route takes it (nothing
// is sent then). The route's events go to the run's panel, its outcome to the operator's learning.
boost::asio::awaitable<std::optional<OperatorResult>> run_shortcut_builds(server::AppState& state,
                                                                          const OperatorServices& services,
                                                                          ShortcutRun in);

}  // namespace sivo::operator_
