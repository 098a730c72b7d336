// The notes a run that reaches research, plan and execute takes besides its project's context:
// the brief of the build (the AUTO-SPEC note, always first), the root the run is attached to, and
// the Builder Preflight of a site or app build (the studio catalog, the workspaces and two
// read-only side agents' briefs, gathered at once).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/run/node_reach.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

struct RunContext;
class RunCalls;

// A piece after the notes ("\n\n---\n\n" between), or the piece alone when there are none.
void append_run_note(std::optional<std::string>& notes, std::string_view piece);
// A piece before the notes ("\n---\n\n" between), or the piece alone.
void prepend_run_note(std::optional<std::string>& notes, std::string_view piece);

// "AUTO-SPEC (Layer 1)" with the goal and each non-empty list of the build's op_spec event.
std::string auto_spec_note(const nlohmann::json& spec);

// Where the run works; with the isolation lines when it works in a worktree of `original`.
struct AttachedRoot {
  std::string root;
  std::optional<std::filesystem::path> original;  // set when worktree isolation is active
  std::filesystem::path worktree;
  std::string branch;
};
// "ATTACHED PROJECT ROOT" and its rules; empty when the trimmed root is empty.
std::string attached_root_note(const AttachedRoot& root);

// The side agents' tasks and tools.
std::string design_brief_task(std::string_view request);
std::string implementation_brief_task(std::string_view request);
const std::vector<std::string>& design_brief_tools();
const std::vector<std::string>& implementation_brief_tools();

// "## Builder Preflight" from the four texts, each collapsed to single spaces and cut (420, 320,
// 420 and 420 characters).
std::string builder_preflight_text(std::string_view catalog, std::string_view workspaces, std::string_view design,
                                   std::string_view implementation);

// The preflight of the run: the catalog and workspace tools and the two side agents (two turns
// each) run at once through the run's doors, each failure kept as its text.
boost::asio::awaitable<std::string> run_builder_preflight(std::shared_ptr<RunCalls> calls, NodeReach node,
                                                          std::shared_ptr<RunContext> run,
                                                          std::string request, std::string operator_model);

}  // namespace sivo::operator_
